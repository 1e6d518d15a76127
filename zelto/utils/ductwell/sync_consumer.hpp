// The consumer of a SyncDispatcher: the loop that hands queued messages to
// the callback on a native thread, and everything that loop reads.
//
// A consumer never reads its dispatcher's memory, so a detached consumer may
// outlive the dispatcher and a collector clearing the dispatcher's fields
// pulls nothing from under it. It owns, from attach() to the end of run():
//   - a strong reference to the queue, taken and dropped with the GIL held;
//   - its own reference to the callback (the dispatcher's field at set-up;
//     later changes of the field are not seen);
//   - its own duplicate of the wake-up socket, for the receive, so that the
//     receive never runs on a descriptor number that close() has closed and
//     the system may have handed out again;
//   - a share of the dispatcher's life (lifecycle.hpp), which it looks at
//     before every callback.
// The dispatcher keeps a share of the consumer, to tell whether it still
// runs and to report the callback reference to the cycle collector (the
// dispatcher decides when the consumer stops, so a cycle through a running
// dispatcher and its callback is still garbage).
#pragma once

#include <Python.h>

#include <zelto/ductwell.hpp>

#include "lifecycle.hpp"

#include <atomic>
#include <chrono>
#include <memory>

namespace ductwell {

class InterpreterAccess;

// The four consumer loops of the method table, by how they wait: the try_
// loops poll the queue and sleep in a receive on the wake-up socket, the
// others wait inside the queue.
enum class ConsumerLoop { try_pop, try_pop_var, pop, pop_var };

// The description the loop's unraisable reports carry, e.g.
// "zelto.utils.ductwell.ductwell.SyncDispatcher._SyncDispatcher__try_pop".
const char* consumer_description(ConsumerLoop loop) noexcept;

// Has atexit keep consumers out of Python from then on (they take the GIL
// through a gate, and atexit waits for those inside to leave); and a forked
// child forget the parent's. With the GIL, once, at module set-up.
void close_consumer_gate_at_exit();

// Who runs a consumer: the dispatcher's own thread, or a native caller of a
// consume entry of the table, who may get an exception back (see run()).
enum class ConsumerThread { dispatcher, caller };

// A duplicate of a socket handle, closed with its owner.
class ReceiveSocket {
public:
    ReceiveSocket() noexcept = default;
    ~ReceiveSocket() { close(); }
    ReceiveSocket(const ReceiveSocket&) = delete;
    ReceiveSocket& operator=(const ReceiveSocket&) = delete;

    // Duplicates `handle`; throws PythonError (OSError) when it cannot.
    void duplicate(zelto::SocketHandle handle);
    void close() noexcept;

    // Blocks until a datagram arrives and takes one byte of it; errors are
    // ignored (the caller simply looks at the queue again).
    void receive_one() const noexcept;

private:
    zelto::SocketHandle handle_ = zelto::no_socket;
};

class Consumer {
public:
    Consumer(ConsumerLoop loop, ConsumerThread thread, std::shared_ptr<LifeState> life) noexcept;
    // Touches no Python object: the references are dropped by run() or
    // abandon(), with the GIL held.
    ~Consumer() = default;
    Consumer(const Consumer&) = delete;
    Consumer& operator=(const Consumer&) = delete;

    // With the GIL: takes the queue and the callback, and for the try_ loops
    // duplicates the wake-up socket. Throws PythonError.
    void attach(PyObject* queue, PyObject* callback, zelto::SocketHandle wake_socket);

    // With the GIL, for a consumer whose run() will never come: drops what
    // attach() took and stops counting as active.
    void abandon();

    // The loop, on the calling thread, with or without the GIL held; it
    // returns once the life has ended, the callback has failed, the
    // dispatcher's collector let go of the callback, or the interpreter is
    // at exit. What it leaves in the queue it counts as discarded.
    // Deliberately not noexcept (see the .cpp).
    //
    // A failed callback ends the dispatcher's life (producers get Closed
    // from then on) before the error is reported, once, to the unraisable
    // hook. Only a KeyboardInterrupt or
    // SystemExit on a caller's thread that has a Python thread state of its
    // own (the main thread always has) is not reported: run() returns with it
    // set, for the caller to raise.
    void run();

    // Until run() leaves its loop (or abandon()).
    bool active() const noexcept { return active_.load(std::memory_order_acquire); }
    // Without the GIL: returns once inactive, or after about `limit`.
    void wait_until_inactive(std::chrono::steady_clock::duration limit) const noexcept;

    // With the GIL, for the dispatcher's tp_traverse and tp_clear.
    int traverse(visitproc visit, void* arg) const noexcept;
    void forget_callback();

private:
    enum class Ending { with_gil, interpreter_finalising };
    enum class Batch { delivered, failed, no_callback };
    struct Message {
        const char* data = nullptr;
        std::size_t len = 0;
    };

    bool running() const noexcept { return life_->stage.load(std::memory_order_seq_cst) != Stage::closed; }
    Ending consume(InterpreterAccess& python);
    Batch deliver_batch(Message message);
    void fail();
    void release_references();

    const ConsumerLoop loop_;
    const ConsumerThread thread_;
    const std::shared_ptr<LifeState> life_;
    bool caller_keeps_thread_state_ = false;  // set by run(): see fail()
    std::atomic<bool> active_{true};
    std::chrono::steady_clock::duration hold_limit_{};  // of the GIL, per batch
    zelto::SPSCQueueObject* queue_ = nullptr;           // owned; kept until run() ends
    PyObject* callback_ = nullptr;                      // owned; null once let go of
    ReceiveSocket receive_socket_;
};

}  // namespace ductwell
