// The life of the bridge's dispatchers, written once for every class.
//
//   fresh --setup()--> starting --(set-up done)--> running
//     |                  |  (set-up failed: back to fresh)  |
//     +------------------+----------------------------------+--> closed
//
// Every way a dispatcher ends is the one transition into `closed`, made by
// Life::end(): close() from any thread, destruction, a collected cycle, a
// consumer that ended (its callback raised, its task was cancelled, its loop
// stopped or closed), interpreter exit and, in a child made by fork(), the
// inherited copy of every dispatcher the parent had (its consumer thread or
// event loop did not come along). end() marks the life closed and closes the
// queue, so that from then on producers get Closed and nothing is stored;
// what else a class stops (a thread, a task, a socket) it does after.
//
// Consumers look at the life before every callback, with the GIL held, so
// that no callback starts once close() has returned: close() ends the life
// with the GIL held too.
//
// The rules around it:
//   - An object is initialised once. A second __init__ would replace the
//     queue that producers push into without the GIL (freeing it under
//     them) and strand what the old queue held, so it is refused.
//   - setup() runs once: a second one, on an open or a closed dispatcher,
//     raises RuntimeError, and so does one in a forked child.
//   - Messages a consumer finds left in the queue when the life ends are
//     counted (discard), so that a dispatcher's stored messages are always
//     its delivered ones, plus those overwrite dropped, plus those discarded.
#pragma once

#include <Python.h>

#include <zelto/ductwell.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

namespace ductwell {

// RuntimeError "<Class>.__init__(): ..." when `initialised`.
void refuse_second_init(bool initialised, const char* class_name);

// Which process an object was made in: compare with current_fork_generation().
using ForkGeneration = std::uint64_t;

// Bumped in every child made by fork(), once the module is imported. Needs
// no GIL.
ForkGeneration current_fork_generation() noexcept;

enum class Stage : std::uint32_t { fresh, starting, running, closed };

// What a life shares with the threads that consume for it: they may outlive
// the dispatcher object.
struct LifeState {
    std::atomic<Stage> stage{Stage::fresh};
    std::atomic<std::uint64_t> discarded{0};
};

class Life {
public:
    // With the GIL, in tp_new; throws PythonError (MemoryError).
    void init();
    // In tp_dealloc.
    void destroy() noexcept;

    // __init__ of a dispatcher closed before it was initialised (a queue made
    // now would store pushes for nobody): RuntimeError "<Class> is closed".
    void refuse_init_once_ended(const char* class_name) const;

    // With the GIL, in __init__ once the queue is made: a forked child will
    // end this life before any of its code runs. Throws PythonError.
    void watch(PyObject* self);
    void unwatch(PyObject* self) noexcept;

    // setup(): fresh -> starting, or RuntimeError "<Class>.setup(): ..." for
    // one set up already, closed, or inherited from a parent process.
    void begin_setup(const char* class_name);
    // starting -> running, unless the life ended meanwhile (the set-up ran
    // Python code, which may have closed it): its consumer then leaves at
    // once.
    void finish_setup() noexcept;
    // A set-up that failed: starting -> fresh, unless the life ended meanwhile.
    void abandon_setup() noexcept;

    // The one transition into closed: marks the life, then closes `queue`
    // (an SPSCQueue or None) without the GIL. Returns whether this call made
    // the transition. With the GIL, or in a forked child.
    bool end(PyObject* queue);
    // The same, for a caller without the GIL or one that may not release it.
    bool end_now(PyObject* queue) noexcept;

    Stage stage() const noexcept { return state_->stage.load(std::memory_order_seq_cst); }
    bool open() const noexcept { return stage() != Stage::closed; }
    bool closed() const noexcept { return !open(); }
    // Made in a parent process: its thread or loop is not this process's.
    bool inherited() const noexcept { return made_in_ != current_fork_generation(); }

    const std::shared_ptr<LifeState>& share() const noexcept { return state_; }

    // Messages overwrite dropped from `queue`, plus those found left when the
    // life ended. Once the life has ended and nobody consumes any more
    // (`may_drain`), what is in the queue now is counted too: a push that
    // was under way when the life ended may have stored after the consumer
    // looked. With the GIL; throws PythonError.
    std::uint64_t dropped(PyObject* queue, bool may_drain, bool variable) const;

private:
    std::shared_ptr<LifeState> state_;
    ForkGeneration made_in_;
};

// Life::end_now() for a state shared with a consumer; no GIL needed.
bool end_life(LifeState& life, PyObject* queue) noexcept;

// Counts what is left in `queue` once its life has ended (the queue is
// closed, so it drains): the consumer's side, on the consumer's own thread.
// Needs no GIL. `variable` picks the family.
void discard_rest(LifeState& life, zelto::SPSCQueueObject* queue, bool variable) noexcept;

// With the GIL, at import: installs the process's at-fork handlers, and has
// atexit end every dispatcher's life before the interpreter finalises.
// Throws PythonError.
void watch_process_events();

}  // namespace ductwell
