#include "reentrant_lock.hpp"

#include <chrono>
#include <climits>
#include <cmath>
#include <optional>
#include <utility>

#include <pyext/args.hpp>
#include <pyext/convert.hpp>
#include <pyext/error.hpp>
#include <pyext/gil.hpp>
#include <pyext/repr.hpp>

namespace scribalt::py {

// A thread waiting for the lock, in the lock's queue. On the heap: when
// taking the GIL back ends the thread at the interpreter's end, the sleeper
// stays in the queue, and a release may still hand the lock to it.
struct Sleeper {
    unsigned long thread;
    PyThread_type_lock wakeup;  // held until the lock is handed over
    bool handed_over = false;   // the lock is this thread's now
    // Running Python signal handlers, which may wait for the lock themselves
    // or let the GIL go and raise: a release then passes it over.
    bool running_signal_handlers = false;
    Sleeper* next = nullptr;
};

namespace {

using pyext::Ref;
using Clock = std::chrono::steady_clock;

ReentrantLock& as_lock(PyObject* self) noexcept { return *reinterpret_cast<ReentrantLock*>(self); }

PyThread_type_lock new_wakeup()
{
    PyThread_type_lock wakeup = PyThread_allocate_lock();
    if (!wakeup)
        pyext::raise(PyExc_MemoryError, "cannot allocate lock");
    PyThread_acquire_lock(wakeup, WAIT_LOCK);  // a fresh lock: taken at once
    return wakeup;
}

// Takes the lock if it is free or the thread's own. With the GIL.
bool take(ReentrantLock& lock, unsigned long thread)
{
    if (lock.count == 0) {
        lock.owner = thread;
        lock.count = 1;
        return true;
    }
    if (lock.owner != thread)
        return false;
    if (lock.count == ULONG_MAX)
        pyext::raise(PyExc_OverflowError, "Internal lock count overflowed");
    ++lock.count;
    return true;
}

void enqueue(ReentrantLock& lock, Sleeper& sleeper) noexcept
{
    (lock.last_sleeper ? lock.last_sleeper->next : lock.first_sleeper) = &sleeper;
    lock.last_sleeper = &sleeper;
}

void dequeue(ReentrantLock& lock, Sleeper& sleeper) noexcept
{
    Sleeper* before = nullptr;
    for (Sleeper* each = lock.first_sleeper; each != &sleeper; each = each->next)
        before = each;
    (before ? before->next : lock.first_sleeper) = sleeper.next;
    if (lock.last_sleeper == &sleeper)
        lock.last_sleeper = before;
}

// The lock, just given up entirely, goes to the first sleeper, if any, and
// that sleeper is woken; otherwise it is free. A sleeper that is running
// signal handlers is passed over: it could neither take the lock up nor, if
// a handler raises, give it back. Handing it over, rather than
// leaving it free for whichever thread tries first, keeps a thread that
// releases it and takes it again before it next lets the GIL go (as one
// logging in a loop does) from taking it ahead of every sleeper, each time.
// With the GIL.
void hand_over(ReentrantLock& lock) noexcept
{
    Sleeper* first = lock.first_sleeper;
    while (first && first->running_signal_handlers)
        first = first->next;
    if (!first) {
        lock.count = 0;
        return;
    }
    dequeue(lock, *first);
    lock.owner = first->thread;
    lock.count = 1;
    first->handed_over = true;
    PyThread_release_lock(first->wakeup);
}

// How a wait for another thread's release meets signals.
enum class Interruptions { run_signal_handlers, ignored };

// The microseconds left until `deadline` (none: for ever) for
// PyThread_acquire_lock_timed(), which waits for ever when given -1.
PY_TIMEOUT_T microseconds_until(const std::optional<Clock::time_point>& deadline)
{
    if (!deadline)
        return -1;
    const auto left = std::chrono::ceil<std::chrono::microseconds>(*deadline - Clock::now());
    return left.count() > 0 ? static_cast<PY_TIMEOUT_T>(left.count()) : 0;
}

// Sleeps without the GIL, in turn after the threads that came before, until
// a release hands the lock over or until `deadline`. With the GIL on entry
// and on return.
bool wait_for(ReentrantLock& lock, unsigned long thread, std::optional<Clock::time_point> deadline,
              Interruptions interruptions)
{
    auto* sleeper = new Sleeper{thread, new_wakeup()};
    const auto leave = [&] {
        if (!sleeper->handed_over)
            dequeue(lock, *sleeper);
        PyThread_free_lock(sleeper->wakeup);
        delete sleeper;
    };
    enqueue(lock, *sleeper);
    const int interruptible = interruptions == Interruptions::run_signal_handlers;
    for (;;) {
        PyLockStatus status;
        {
            const pyext::WithoutGil unlocked;
            status = PyThread_acquire_lock_timed(sleeper->wakeup, microseconds_until(deadline), interruptible);
        }
        // Handed over while it woke for another reason too: the lock is
        // this thread's, and the signal handlers run at the next chance.
        if (sleeper->handed_over) {
            leave();
            return true;
        }
        if (status == PY_LOCK_INTR) {
            sleeper->running_signal_handlers = true;
            const int raised = PyErr_CheckSignals();
            sleeper->running_signal_handlers = false;
            if (raised < 0) {
                leave();
                pyext::throw_python_error();
            }
            // Passed over meanwhile by the release that left it free.
            if (lock.count == 0) {
                leave();
                lock.owner = thread;
                lock.count = 1;
                return true;
            }
        }
        if (status == PY_LOCK_FAILURE && microseconds_until(deadline) == 0) {
            leave();
            return false;
        }
    }
}

bool acquire(ReentrantLock& lock, std::optional<Clock::time_point> deadline, bool blocking,
             Interruptions interruptions = Interruptions::run_signal_handlers)
{
    const unsigned long thread = PyThread_get_thread_ident();
    if (take(lock, thread))
        return true;
    if (!blocking)
        return false;
    return wait_for(lock, thread, deadline, interruptions);
}

bool owned_by_caller(const ReentrantLock& lock) noexcept
{
    return lock.count > 0 && lock.owner == PyThread_get_thread_ident();
}

// ---- the Python methods, as threading.RLock has them ----------------------------

#if PY_VERSION_HEX >= 0x030D0000
constexpr const char* negative_timeout_message = "timeout value must be a non-negative number";
#else
constexpr const char* negative_timeout_message = "timeout value must be positive";
#endif

// A timeout in seconds: a float, or an integer (operator.index()).
double seconds_of(PyObject* timeout)
{
    if (PyFloat_Check(timeout)) {
        const double seconds = PyFloat_AS_DOUBLE(timeout);
        if (std::isnan(seconds))
            pyext::raise(PyExc_ValueError, "Invalid value NaN (not a number)");
        return seconds;
    }
    const double seconds = PyLong_AsDouble(pyext::integer_value(timeout).get());
    if (seconds == -1.0 && PyErr_Occurred())
        pyext::throw_python_error();
    return seconds;
}

// acquire()'s deadline for `timeout` seconds (-1: none), as RLock checks it.
std::optional<Clock::time_point> deadline_of(PyObject* timeout_object, bool blocking)
{
    if (!timeout_object)
        return std::nullopt;
    const double timeout = seconds_of(timeout_object);
    if (timeout == -1.0)
        return std::nullopt;
    if (!blocking)
        pyext::raise(PyExc_ValueError, "can't specify a timeout for a non-blocking call");
    if (timeout < 0)
        pyext::raise(PyExc_ValueError, negative_timeout_message);
    if (timeout * 1e6 > static_cast<double>(PY_TIMEOUT_MAX))
        pyext::raise(PyExc_OverflowError, "timeout value is too large");
    // threading.TIMEOUT_MAX and its like reach beyond the clock's range:
    // such a wait lasts for ever.
    const auto now = Clock::now();
    const std::chrono::duration<double> wait(timeout);
    if (wait >= Clock::time_point::max() - now)
        return std::nullopt;
    return now + std::chrono::duration_cast<Clock::duration>(wait);
}

PyObject* lock_acquire(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    return pyext::guarded_object([&] {
        static constexpr pyext::Signature<2> signature{"acquire", {"blocking", "timeout"}, 0};
        const auto [blocking_object, timeout_object] = pyext::parse(signature, args, nargs, kwnames);
        const bool blocking = !blocking_object || pyext::to_bool(blocking_object);
        const bool acquired = acquire(as_lock(self), deadline_of(timeout_object, blocking), blocking);
        return Ref::borrow(acquired ? Py_True : Py_False);
    });
}

PyObject* lock_release(PyObject* self, PyObject*)
{
    return pyext::guarded_object([&] {
        release_reentrant_lock(as_lock(self));
        return Ref::none();
    });
}

PyObject* lock_exit(PyObject* self, PyObject* const*, Py_ssize_t) { return lock_release(self, nullptr); }

PyObject* lock_is_owned(PyObject* self, PyObject*) { return PyBool_FromLong(owned_by_caller(as_lock(self))); }

// For threading.Condition: gives the lock up entirely, returning what
// _acquire_restore() takes back.
PyObject* lock_release_save(PyObject* self, PyObject*)
{
    return pyext::guarded_object([&] {
        ReentrantLock& lock = as_lock(self);
        if (lock.count == 0)
            pyext::raise(PyExc_RuntimeError, "cannot release un-acquired lock");
        Ref state = pyext::require(Py_BuildValue("(kk)", lock.count, lock.owner));
        hand_over(lock);
        return state;
    });
}

PyObject* lock_acquire_restore(PyObject* self, PyObject* state)
{
    return pyext::guarded_object([&] {
        unsigned long count = 0;
        unsigned long owner = 0;
        if (!PyArg_ParseTuple(state, "kk:_acquire_restore", &count, &owner))
            pyext::throw_python_error();
        ReentrantLock& lock = as_lock(self);
        // As an RLock's: waits for ever, whatever signals arrive.
        acquire(lock, std::nullopt, true, Interruptions::ignored);
        lock.owner = owner;
        lock.count = count;
        return Ref::none();
    });
}

// In the child of a fork(), where only the forking thread lives on: the lock
// is free, and nothing sleeps on it. The sleepers of the parent's threads
// are left as they are.
PyObject* lock_at_fork_reinit(PyObject* self, PyObject*)
{
    ReentrantLock& lock = as_lock(self);
    lock.count = 0;
    lock.owner = 0;
    lock.first_sleeper = lock.last_sleeper = nullptr;
    Py_RETURN_NONE;
}

PyObject* lock_repr(PyObject* self)
{
    return pyext::guarded_object([&] {
        const ReentrantLock& lock = as_lock(self);
        pyext::Repr repr(self);
        repr.word(lock.count > 0 ? "locked" : "unlocked");
        repr.number("owner", lock.count > 0 ? lock.owner : 0UL).number("count", lock.count);
        return repr.finish();
    });
}

PyObject* new_lock(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    return pyext::guarded_object([&] {
        static constexpr pyext::Signature<0> signature{"HandlerLock", {}, 0};
        pyext::parse(signature, args, kwargs);
        return pyext::require(type->tp_alloc(type, 0));
    });
}

void dealloc_lock(PyObject* self)
{
    // Nothing sleeps on it: a sleeping thread holds a reference to the lock.
    if (as_lock(self).weak_references)
        PyObject_ClearWeakRefs(self);
    Py_TYPE(self)->tp_free(self);
}

PyMethodDef lock_methods[] = {
    {"acquire", pyext::as_cfunction(lock_acquire), METH_FASTCALL | METH_KEYWORDS,
     "acquire(blocking=True, timeout=-1) -> bool\n\nTakes the lock, as threading.RLock.acquire() does."},
    {"release", lock_release, METH_NOARGS, "release() -> None\n\nGives up one hold of the lock."},
    {"__enter__", pyext::as_cfunction(lock_acquire), METH_FASTCALL | METH_KEYWORDS, "Takes the lock."},
    {"__exit__", pyext::as_cfunction(lock_exit), METH_FASTCALL, "Gives up one hold of the lock."},
    {"_is_owned", lock_is_owned, METH_NOARGS, nullptr},
    {"_release_save", lock_release_save, METH_NOARGS, nullptr},
    {"_acquire_restore", lock_acquire_restore, METH_O, nullptr},
    {"_at_fork_reinit", lock_at_fork_reinit, METH_NOARGS, nullptr},
    {},
};

}  // namespace

PyTypeObject reentrant_lock_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "zelto.scribalt.scribalt.HandlerLock",
    .tp_basicsize = sizeof(ReentrantLock),
    .tp_dealloc = dealloc_lock,
    .tp_repr = lock_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "HandlerLock()\n\nThe reentrant lock of a LoggingHandler: what threading.RLock() is, for the "
              "handler's emit() and for any code that holds the handler's lock.",
    .tp_weaklistoffset = offsetof(ReentrantLock, weak_references),
    .tp_methods = lock_methods,
    .tp_new = new_lock,
};

void prepare_reentrant_lock() { pyext::require_status(PyType_Ready(&reentrant_lock_type)); }

Ref new_reentrant_lock()
{
    return pyext::require(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&reentrant_lock_type)));
}

void acquire_reentrant_lock(ReentrantLock& lock) { acquire(lock, std::nullopt, true); }

void release_reentrant_lock(ReentrantLock& lock)
{
    if (!owned_by_caller(lock))
        pyext::raise(PyExc_RuntimeError, "cannot release un-acquired lock");
    if (lock.count == 1)
        hand_over(lock);
    else
        --lock.count;
}

}  // namespace scribalt::py
