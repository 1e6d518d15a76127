#include "lifecycle.hpp"

#include <pyext/convert.hpp>
#include <pyext/error.hpp>
#include <pyext/gil.hpp>
#include <pyext/ref.hpp>

#include "queue_binding.hpp"

#ifndef _WIN32
#include <pthread.h>
#endif

#include <cerrno>
#include <mutex>
#include <new>
#include <unordered_map>

namespace ductwell {

void refuse_second_init(bool initialised, const char* class_name)
{
    if (initialised)
        pyext::raise(PyExc_RuntimeError,
                     "%s.__init__(): this object is initialised already, and its queue may be in use; "
                     "make a new %s instead",
                     class_name, class_name);
}

namespace {

std::atomic<ForkGeneration> fork_generation{0};

[[noreturn]] void refuse_setup(const char* class_name, const char* why)
{
    pyext::raise(PyExc_RuntimeError, "%s.setup(): %s; make a new %s", class_name, why, class_name);
}

// Every dispatcher whose __init__ has run, until it is freed. The lock is
// held across fork() (taken in the prepare handler), so the child finds the
// table whole and uses it without locking: it is the only thread left. Its
// holders call no Python and need no GIL, so it may be taken with the GIL.
struct Registry {
    std::mutex lock;
    std::unordered_map<PyObject*, LifeState*> lives;
};

Registry& registry()
{
    static Registry* const instance = new Registry;  // never destroyed: at-fork handlers outlive exit
    return *instance;
}

zelto::DispatcherHead& head_of(PyObject* dispatcher) { return *reinterpret_cast<zelto::DispatcherHead*>(dispatcher); }

void close_queue(PyObject* queue) noexcept
{
    if (zelto::SPSCQueueObject* queue_object = queue_in(queue))
        queue_object->native_table->close(queue_object);
}

#ifndef _WIN32
void before_fork() noexcept { registry().lock.lock(); }

void after_fork_in_parent() noexcept { registry().lock.unlock(); }

// In the child, before anything of it runs. The consumers did not come
// along, so nothing would deliver: pushes get Closed, and no datagram goes to
// a socket shared with the parent. A sender that was in flight in the parent
// never finishes here.
void after_fork_in_child() noexcept
{
    fork_generation.fetch_add(1, std::memory_order_seq_cst);
    Registry& table = registry();
    for (const auto& [object, life] : table.lives) {
        zelto::DispatcherHead& head = head_of(object);
        end_life(*life, head.queue);
        head.wake.fd.store(zelto::no_socket);
        head.wake.senders_in_flight.store(0);
    }
    table.lock.unlock();
}
#endif

// atexit: from here on no dispatcher stores or delivers. Consumers still
// running (native threads, loops in daemon threads) see their life closed
// at their next message and leave Python alone.
PyObject* end_all_at_exit(PyObject*, PyObject*)
{
    Registry& table = registry();
    std::lock_guard guard(table.lock);
    for (const auto& [object, life] : table.lives)
        end_life(*life, head_of(object).queue);
    Py_RETURN_NONE;
}

}  // namespace

ForkGeneration current_fork_generation() noexcept { return fork_generation.load(std::memory_order_acquire); }

void watch_process_events()
{
#ifndef _WIN32
    if (const int failed = pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child)) {
        errno = failed;
        PyErr_SetFromErrno(PyExc_OSError);
        pyext::throw_python_error();
    }
#endif
    static PyMethodDef end_all{"_end_dispatchers_at_exit", end_all_at_exit, METH_NOARGS, nullptr};
    pyext::Ref callback = pyext::require(PyCFunction_New(&end_all, nullptr));
    pyext::Ref atexit = pyext::require(PyImport_ImportModule("atexit"));
    pyext::require(PyObject_CallMethod(atexit.get(), "register", "O", callback.get()));
}

// ---------------------------------------------------------------------------
// Life

void Life::init()
{
    try {
        new (&state_) std::shared_ptr<LifeState>(std::make_shared<LifeState>());
    } catch (const std::bad_alloc&) {
        new (&state_) std::shared_ptr<LifeState>();
        PyErr_NoMemory();
        pyext::throw_python_error();
    }
    made_in_ = current_fork_generation();
}

void Life::destroy() noexcept { state_.~shared_ptr(); }

void Life::refuse_init_once_ended(const char* class_name) const
{
    if (closed())
        pyext::raise(PyExc_RuntimeError, "%s is closed", class_name);
}

void Life::watch(PyObject* self)
{
    Registry& table = registry();
    try {
        std::lock_guard guard(table.lock);
        table.lives.insert_or_assign(self, state_.get());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        pyext::throw_python_error();
    }
    made_in_ = current_fork_generation();
}

void Life::unwatch(PyObject* self) noexcept
{
    Registry& table = registry();
    std::lock_guard guard(table.lock);
    table.lives.erase(self);
}

void Life::begin_setup(const char* class_name)
{
    if (inherited())
        pyext::raise(PyExc_RuntimeError,
                     "%s.setup(): the dispatcher was made in the parent process and is closed in this child of "
                     "fork(); make a new %s here",
                     class_name, class_name);
    Stage expected = Stage::fresh;
    if (state_->stage.compare_exchange_strong(expected, Stage::starting, std::memory_order_seq_cst))
        return;
    if (expected == Stage::closed)
        refuse_setup(class_name, "the dispatcher is closed");
    refuse_setup(class_name, "the dispatcher is set up already");
}

void Life::finish_setup() noexcept
{
    Stage expected = Stage::starting;
    state_->stage.compare_exchange_strong(expected, Stage::running, std::memory_order_seq_cst);
}

void Life::abandon_setup() noexcept
{
    Stage expected = Stage::starting;
    state_->stage.compare_exchange_strong(expected, Stage::fresh, std::memory_order_seq_cst);
}

bool end_life(LifeState& life, PyObject* queue) noexcept
{
    const bool ended = life.stage.exchange(Stage::closed, std::memory_order_seq_cst) != Stage::closed;
    close_queue(queue);
    return ended;
}

bool Life::end_now(PyObject* queue) noexcept { return end_life(*state_, queue); }

// The queue's close may wait for a producer inside it: without the GIL. The
// queue is held meanwhile, so that nothing can free it.
bool Life::end(PyObject* queue_field)
{
    const bool ended = state_->stage.exchange(Stage::closed, std::memory_order_seq_cst) != Stage::closed;
    pyext::Ref queue = pyext::Ref::borrow(queue_field);
    if (queue_in(queue.get())) {
        pyext::WithoutGil unlocked;
        close_queue(queue.get());
    }
    return ended;
}

std::uint64_t Life::dropped(PyObject* queue_field, bool may_drain, bool variable) const
{
    if (!queue_in(queue_field))
        return state_->discarded.load(std::memory_order_acquire);
    pyext::Ref queue = pyext::Ref::borrow(queue_field);
    if (may_drain && closed())
        discard_rest(*state_, queue_in(queue.get()), variable);
    const std::uint64_t count = state_->discarded.load(std::memory_order_acquire);
    pyext::Ref overwritten = pyext::require(PyObject_GetAttrString(queue.get(), "dropped"));
    const unsigned long long value = PyLong_AsUnsignedLongLong(overwritten.get());
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred())
        pyext::throw_python_error();
    return count + value;
}

void discard_rest(LifeState& life, zelto::SPSCQueueObject* queue, bool variable) noexcept
{
    if (!queue)
        return;
    const auto pop = variable ? queue->native_table->try_pop_var : queue->native_table->try_pop;
    std::uint64_t found = 0;
    const char* data = nullptr;
    std::size_t len = 0;
    while (pop(queue, &data, &len) == zelto::Stored)
        ++found;
    queue->native_table->release(queue);
    if (found)
        life.discarded.fetch_add(found, std::memory_order_acq_rel);
}

}  // namespace ductwell
