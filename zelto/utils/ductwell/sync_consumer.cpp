#include "sync_consumer.hpp"

#include <pyext/error.hpp>
#include <pyext/interpreter_gate.hpp>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <thread>
#include <utility>

namespace ductwell {

// Consumers take the GIL through this gate, closed at exit (see
// interpreter_gate.hpp). Never destroyed: a detached consumer may still be
// leaving when the process ends.
pyext::InterpreterGate& consumer_gate()
{
    static pyext::InterpreterGate* const gate = new pyext::InterpreterGate;
    return *gate;
}

// The consumer's interpreter thread state: made on the thread's first use of
// the GIL and kept until the loop ends. A fresh one per acquisition costs
// far more than the acquisition (on 3.11 its frame stack is mapped and
// unmapped each time), and a callback's threading.local data would vanish
// between messages.
//
// Once the interpreter is at exit, enter() and lock() refuse (the gate
// above), and atexit waits for a consumer that holds the GIL, or runs its
// callback, to give it up; the consumer then leaves without touching Python
// and leaves its references behind. A thread that passed may still be ended by CPython while
// it finalises (on Linux pthread_exit unwinds its stack), so nothing on a
// consumer's stack is noexcept (an unwind meeting a noexcept frame calls
// std::terminate), holds a native lock, or needs the GIL to be destroyed:
// the thread then ends the way one of CPython's own daemon threads does.
class InterpreterAccess {
public:
    // Takes the GIL, with a thread state of this thread's own if it had none.
    bool enter()
    {
        return consumer_gate().enter([this] { gil_state_ = PyGILState_Ensure(); });
    }

    void unlock()
    {
        consumer_gate().leave([this] { thread_state_ = PyEval_SaveThread(); });
    }

    bool lock()
    {
        return consumer_gate().enter([this] { PyEval_RestoreThread(thread_state_); });
    }

    // For a caller that held the GIL when it called: it gets it back even
    // at exit, as its own Python code would (see the gate).
    void lock_for_caller()
    {
        consumer_gate().enter_regardless([this] { PyEval_RestoreThread(thread_state_); });
    }

    // With the GIL: gives it back as enter() found it, deleting the thread
    // state that enter() made.
    void leave()
    {
        consumer_gate().leave([this] { PyGILState_Release(gil_state_); });
    }

private:
    PyGILState_STATE gil_state_{};
    PyThreadState* thread_state_ = nullptr;
};

namespace {

using PopEntry = int (*zelto::SPSCQueueTable::*)(zelto::SPSCQueueObject*, const char**, std::size_t*);

struct LoopEntries {
    PopEntry pop;           // the loop's own: waits (pop, pop_var) or not (try_ forms)
    PopEntry pop_at_once;   // never waits: the rest of a batch, taken with the GIL held
    bool sleeps_on_socket;  // an empty pop is followed by a receive
    bool releases;          // the fixed-size waiting pop hands out until release()
    bool variable;          // the variable-size family
    const char* description;
};

using Table = zelto::SPSCQueueTable;

constexpr LoopEntries loop_entries[] = {
    {&Table::try_pop, &Table::try_pop, true, false, false,
     "zelto.utils.ductwell.ductwell.SyncDispatcher._SyncDispatcher__try_pop"},
    {&Table::try_pop_var, &Table::try_pop_var, true, false, true,
     "zelto.utils.ductwell.ductwell.SyncDispatcher._SyncDispatcher__try_pop_var"},
    {&Table::pop, &Table::try_pop, false, true, false,
     "zelto.utils.ductwell.ductwell.SyncDispatcher._SyncDispatcher__pop"},
    {&Table::pop_var, &Table::try_pop_var, false, false, true,
     "zelto.utils.ductwell.ductwell.SyncDispatcher._SyncDispatcher__pop_var"},
};

const LoopEntries& entries_of(ConsumerLoop loop) noexcept { return loop_entries[static_cast<int>(loop)]; }

// Once the consumer holds the GIL, it delivers what is queued already
// without giving the GIL back in between, for up to the interpreter's switch
// interval (the time after which a waiting thread asks for the GIL). While
// the main thread runs Python, each voluntary release hands the GIL over and
// costs a whole switch interval to get back: per message, or per short batch,
// that throttles delivery to a trickle. A Python callback still gives the GIL
// up sooner when another thread asks for it, as any Python code does.
// The clock is read every this many messages.
constexpr unsigned messages_per_clock_check = 32;

std::chrono::steady_clock::duration switch_interval()
{
    PyObject* get_interval = pyext::require_borrowed(PySys_GetObject("getswitchinterval"));
    pyext::Ref seconds = pyext::require(PyObject_CallNoArgs(get_interval));
    const double value = PyFloat_AsDouble(seconds.get());
    if (value == -1.0 && PyErr_Occurred())
        pyext::throw_python_error();
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(value));
}

// collections.abc.Coroutine, looked up by the first consumer's attach()
// and kept for the process.
PyObject* coroutine_class = nullptr;

void load_coroutine_class()
{
    if (coroutine_class)
        return;
    pyext::Ref abc = pyext::require(PyImport_ImportModule("collections.abc"));
    coroutine_class = pyext::require(PyObject_GetAttrString(abc.get(), "Coroutine")).release();
}

// A callback that hands each message on to a coroutine function behind a
// plain one, which the constructor cannot see through, returns coroutines
// that nothing here would await: every message would be lost in silence.
// The first such result is closed unawaited and fails the call (TypeError),
// which ends the dispatcher. An awaitable that runs by itself (a task, a
// future) is no loss. With the GIL; false with an exception set.
bool refuse_coroutine(PyObject* result)
{
    const PyAsyncMethods* as_async = Py_TYPE(result)->tp_as_async;
    if (result == Py_None || !as_async || !as_async->am_await)
        return true;
    const int is_coroutine = PyObject_IsInstance(result, coroutine_class);
    if (is_coroutine <= 0)
        return is_coroutine == 0;
    PyObject* closed = PyObject_CallMethod(result, "close", nullptr);
    if (!closed)
        return false;
    Py_DECREF(closed);
    PyErr_Format(PyExc_TypeError,
                 "SyncDispatcher: the callback returned a coroutine (%.200s), which nothing would await; use an "
                 "AsyncDispatcher or a BatchDispatcher for it",
                 Py_TYPE(result)->tp_name);
    return false;
}

// callback(bytes copy of the message); the copy is made before anything
// else runs. Plain pointers rather than Refs, on purpose: should the
// interpreter end this thread inside the call (see InterpreterAccess), no
// destructor may drop a reference without the GIL.
bool call_with_copy(PyObject* callback, const char* data, std::size_t len)
{
    PyObject* message = PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(len));
    if (!message)
        return false;
    PyObject* result = PyObject_CallOneArg(callback, message);
    Py_DECREF(message);
    if (!result)
        return false;
    const bool accepted = refuse_coroutine(result);
    Py_DECREF(result);
    return accepted;
}

}  // namespace

const char* consumer_description(ConsumerLoop loop) noexcept { return entries_of(loop).description; }

void close_consumer_gate_at_exit()
{
    consumer_gate().close_at_exit();
#ifndef _WIN32
    static const int installed = pthread_atfork(nullptr, nullptr, [] { consumer_gate().forget_threads_after_fork(); });
    if (installed != 0) {
        errno = installed;
        PyErr_SetFromErrno(PyExc_OSError);
        pyext::throw_python_error();
    }
#endif
}

// ---------------------------------------------------------------------------
// ReceiveSocket

void ReceiveSocket::duplicate(zelto::SocketHandle handle)
{
    close();
    if (handle == zelto::no_socket)
        pyext::raise_message(PyExc_RuntimeError, "the dispatcher has no wake-up socket");
#ifdef _WIN32
    WSAPROTOCOL_INFOW info;
    SOCKET copy = INVALID_SOCKET;
    if (WSADuplicateSocketW(handle, GetCurrentProcessId(), &info) == 0)
        copy = WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                          WSA_FLAG_NO_HANDLE_INHERIT);
    if (copy == INVALID_SOCKET) {
        PyErr_SetExcFromWindowsErr(PyExc_OSError, WSAGetLastError());
        pyext::throw_python_error();
    }
    handle_ = copy;
#else
    const int copy = fcntl(handle, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        pyext::throw_python_error();
    }
    handle_ = copy;
#endif
}

void ReceiveSocket::close() noexcept
{
    const zelto::SocketHandle handle = std::exchange(handle_, zelto::no_socket);
    if (handle == zelto::no_socket)
        return;
#ifdef _WIN32
    closesocket(handle);
#else
    ::close(handle);
#endif
}

void ReceiveSocket::receive_one() const noexcept
{
    char scratch;
    recv(handle_, &scratch, 1, 0);
}

// ---------------------------------------------------------------------------
// Consumer

Consumer::Consumer(ConsumerLoop loop, ConsumerThread thread, std::shared_ptr<LifeState> life) noexcept
    : loop_(loop),
      thread_(thread),
      life_(std::move(life))
{
}

void Consumer::attach(PyObject* queue, PyObject* callback, zelto::SocketHandle wake_socket)
{
    hold_limit_ = switch_interval();
    load_coroutine_class();
    if (entries_of(loop_).sleeps_on_socket)
        receive_socket_.duplicate(wake_socket);
    queue_ = reinterpret_cast<zelto::SPSCQueueObject*>(Py_NewRef(queue));
    callback_ = Py_NewRef(callback);
}

void Consumer::abandon()
{
    release_references();
    receive_socket_.close();
    active_.store(false, std::memory_order_release);
}

void Consumer::release_references()
{
    Py_CLEAR(callback_);
    Py_XDECREF(reinterpret_cast<PyObject*>(std::exchange(queue_, nullptr)));
}

void Consumer::wait_until_inactive(std::chrono::steady_clock::duration limit) const noexcept
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (active() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int Consumer::traverse(visitproc visit, void* arg) const noexcept
{
    Py_VISIT(callback_);
    return 0;
}

void Consumer::forget_callback() { Py_CLEAR(callback_); }

void Consumer::run()
try {
    // A thread state made by enter() goes with leave(), and an exception
    // with it: only a caller's own thread state can hand one back.
    caller_keeps_thread_state_ = thread_ == ConsumerThread::caller && PyGILState_GetThisThreadState();
    const bool caller_holds_gil = thread_ == ConsumerThread::caller && PyGILState_Check();
    InterpreterAccess python;
    if (!python.enter()) {
        active_.store(false, std::memory_order_release);
        return;
    }
    python.unlock();
    const Ending ending = consume(python);
    if (!running())  // ended for good: what is left will never be delivered
        discard_rest(*life_, queue_, entries_of(loop_).variable);
    active_.store(false, std::memory_order_release);
    receive_socket_.close();
    if (ending == Ending::interpreter_finalising) {
        if (!caller_holds_gil)
            return;
        python.lock_for_caller();
    }
    {
        pyext::SavedError for_the_caller;  // see fail()
        release_references();
    }
    python.leave();
} catch (...) {
    // Only the interpreter ending this thread unwinds to here (see
    // InterpreterAccess), through frames that have nothing to tell the
    // address sanitizer so.
    pyext::forget_stack_poison();
    throw;
}

// Pops and waits without the GIL; takes it only to deliver. Returns with
// the GIL held, unless the interpreter is finalising.
Consumer::Ending Consumer::consume(InterpreterAccess& python)
{
    const LoopEntries& entries = entries_of(loop_);
    const Table& queue = *queue_->native_table;
    while (running()) {
        Message message;
        if ((queue.*entries.pop)(queue_, &message.data, &message.len) != zelto::Stored) {
            if (!entries.sleeps_on_socket)
                break;  // a waiting pop comes back empty only for good: closed, or the other family
            receive_socket_.receive_one();
            continue;
        }
        if (!python.lock())
            return Ending::interpreter_finalising;
        if (deliver_batch(message) != Batch::delivered)
            return Ending::with_gil;
        python.unlock();
    }
    return python.lock() ? Ending::with_gil : Ending::interpreter_finalising;
}

// With the GIL: delivers `message`, then what is queued already, one call per
// message and in order, until the queue is empty, the hold limit has passed
// or the life ends. The life is looked at before every call, with the GIL
// held, so that no callback starts once close() has returned; a message
// popped for a call that does not come is discarded.
Consumer::Batch Consumer::deliver_batch(Message message)
{
    const auto deadline = std::chrono::steady_clock::now() + hold_limit_;
    const LoopEntries& entries = entries_of(loop_);
    const Table& queue = *queue_->native_table;
    PyObject* callback = callback_;
    if (!callback)
        return Batch::no_callback;
    Py_INCREF(callback);  // a call may make the collector let go of callback_
    Batch outcome = Batch::delivered;
    for (unsigned delivered = 1;; ++delivered) {
        if (!running()) {
            life_->discarded.fetch_add(1, std::memory_order_acq_rel);
            break;
        }
        if (!call_with_copy(callback, message.data, message.len)) {
            fail();
            outcome = Batch::failed;  // the failed message stays unreleased
            break;
        }
        if (entries.releases)
            queue.release(queue_);
        if (delivered % messages_per_clock_check == 0 && std::chrono::steady_clock::now() >= deadline)
            break;
        if ((queue.*entries.pop_at_once)(queue_, &message.data, &message.len) != zelto::Stored)
            break;
    }
    Py_DECREF(callback);
    return outcome;
}

// With the GIL and the exception set. Nothing will deliver from this queue
// any more: the life ends first, so that producers learn so at once, and then
// the error is reported, or left for the caller (see run()).
void Consumer::fail()
{
    end_life(*life_, reinterpret_cast<PyObject*>(queue_));
    const bool interrupt = PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit);
    if (interrupt && caller_keeps_thread_state_)
        return;
    pyext::report_unraisable(entries_of(loop_).description);
}

}  // namespace ductwell
