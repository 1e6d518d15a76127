// The native alternatives to the dispatchers that the dispatcher benchmark
// (bench/bench_dispatchers.py) compares against: the ways a native producer
// thread can reach Python without a dispatcher.
//
//   gil_caller(callback, count, size=64, keep_thread_state=True) -> NativeFeeder
//       a native thread that, for each of `count` messages, takes the GIL,
//       makes a bytes object of `size` bytes and calls callback(message)
//       itself, then gives the GIL back.
//   loop_feeder(loop, callback, count, size=64, keep_thread_state=True) -> NativeFeeder
//       a native thread that, for each message, takes the GIL and hands it
//       to an asyncio loop with loop.call_soon_threadsafe(callback, message).
//   NativeFeeder.join()   waits for the thread without the GIL; raises what
//                         stopped it early, if anything did
//
// With keep_thread_state the thread makes its interpreter thread state once
// and keeps it, so that a message costs only the GIL's hand-over; without,
// it calls PyGILState_Ensure and PyGILState_Release around each message, as
// extension code usually does, and so makes and discards a thread state per
// message.
#include <pyext/raised_exception.hpp>

#include "probes.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

namespace zelto_testing {

namespace {

// One message handed to Python: `target(message)` for the GIL caller,
// `target(callback, message)` for the loop feeder (`target` being the
// loop's call_soon_threadsafe).
struct Delivery {
    PyObject* target;    // owned
    PyObject* callback;  // owned, or null
};

struct FeederObject {
    PyObject_HEAD
    Delivery delivery;
    std::uint64_t count;
    std::vector<char>* message;  // owned: the bytes each message is made of
    std::thread* thread;         // owned; null once joined
    PyObject* error;             // owned: what stopped the thread, or null
};

FeederObject* as_feeder(PyObject* self) { return reinterpret_cast<FeederObject*>(self); }

// Runs with the GIL held; false (with an exception set) stops the thread.
bool deliver(const FeederObject* feeder)
{
    const std::vector<char>& bytes = *feeder->message;
    PyObject* message = PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    if (!message)
        return false;
    PyObject* result = feeder->delivery.callback
        ? PyObject_CallFunctionObjArgs(feeder->delivery.target, feeder->delivery.callback, message, nullptr)
        : PyObject_CallOneArg(feeder->delivery.target, message);
    Py_DECREF(message);
    Py_XDECREF(result);
    return result != nullptr;
}

// Runs with the GIL held: message `sequence`, or false once one failed
// (what failed is kept for join()).
bool deliver_or_keep_error(FeederObject* feeder, std::uint64_t sequence)
{
    std::memcpy(feeder->message->data(), &sequence, std::min(sizeof sequence, feeder->message->size()));
    if (deliver(feeder))
        return true;
    feeder->error = pyext::fetch_exception();
    return false;
}

// The thread bodies. The feeder object outlives its thread: dealloc and
// join() join it first.

// The thread state is made once and kept: a message costs only the GIL's
// hand-over.
void feed_keeping_thread_state(FeederObject* feeder)
{
    const PyGILState_STATE outer = PyGILState_Ensure();
    PyThreadState* state = PyEval_SaveThread();
    bool delivering = true;
    for (std::uint64_t sequence = 0; delivering && sequence < feeder->count; ++sequence) {
        PyEval_RestoreThread(state);
        delivering = deliver_or_keep_error(feeder, sequence);
        state = PyEval_SaveThread();
    }
    PyEval_RestoreThread(state);
    PyGILState_Release(outer);
}

// The usual form in extension code: PyGILState_Ensure and Release around
// each call, which on a thread without a state of its own makes and discards
// one per message.
void feed_with_gil_state_calls(FeederObject* feeder)
{
    bool delivering = true;
    for (std::uint64_t sequence = 0; delivering && sequence < feeder->count; ++sequence) {
        const PyGILState_STATE state = PyGILState_Ensure();
        delivering = deliver_or_keep_error(feeder, sequence);
        PyGILState_Release(state);
    }
}

// Joins the thread with the GIL released, since it needs the GIL to end.
void join_thread(FeederObject* feeder)
{
    std::thread* thread = feeder->thread;
    if (!thread)
        return;
    feeder->thread = nullptr;
    Py_BEGIN_ALLOW_THREADS
    thread->join();
    delete thread;
    Py_END_ALLOW_THREADS
}

void feeder_dealloc(PyObject* self)
{
    FeederObject* feeder = as_feeder(self);
    join_thread(feeder);
    delete feeder->message;
    Py_XDECREF(feeder->delivery.target);
    Py_XDECREF(feeder->delivery.callback);
    Py_XDECREF(feeder->error);
    Py_TYPE(self)->tp_free(self);
}

PyObject* feeder_join(PyObject* self, PyObject*)
{
    FeederObject* feeder = as_feeder(self);
    join_thread(feeder);
    if (feeder->error) {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(feeder->error)), feeder->error);
        return nullptr;
    }
    Py_RETURN_NONE;
}

PyMethodDef feeder_methods[] = {
    {"join", feeder_join, METH_NOARGS, "join()"},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject feeder_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "zelto._testing._testing.NativeFeeder",
    .tp_basicsize = sizeof(FeederObject),
    .tp_dealloc = feeder_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "A native thread handing messages to Python; made by gil_caller() or loop_feeder().",
    .tp_methods = feeder_methods,
};

PyObject* start_feeder(Delivery delivery, unsigned long long count, Py_ssize_t size, bool keep_thread_state)
{
    if (size < 0) {
        PyErr_SetString(PyExc_ValueError, "size must not be negative");
        return nullptr;
    }
    if (PyType_Ready(&feeder_type) < 0)
        return nullptr;
    FeederObject* feeder = PyObject_New(FeederObject, &feeder_type);
    if (!feeder)
        return nullptr;
    feeder->delivery = {Py_NewRef(delivery.target), Py_XNewRef(delivery.callback)};
    feeder->count = count;
    feeder->message = nullptr;
    feeder->thread = nullptr;
    feeder->error = nullptr;
    try {
        feeder->message = new std::vector<char>(static_cast<std::size_t>(size), 'm');
        feeder->thread =
            new std::thread(keep_thread_state ? feed_keeping_thread_state : feed_with_gil_state_calls, feeder);
    } catch (const std::exception& error) {
        Py_DECREF(feeder);
        PyErr_Format(PyExc_RuntimeError, "cannot start the feeder thread: %s", error.what());
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(feeder);
}

PyObject* gil_caller(PyObject*, PyObject* args, PyObject* kwargs)
{
    static const char* keywords[] = {"callback", "count", "size", "keep_thread_state", nullptr};
    PyObject* callback;
    unsigned long long count;
    Py_ssize_t size = 64;
    int keep_thread_state = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OK|np", const_cast<char**>(keywords), &callback, &count, &size,
                                     &keep_thread_state))
        return nullptr;
    return start_feeder({callback, nullptr}, count, size, keep_thread_state);
}

PyObject* loop_feeder(PyObject*, PyObject* args, PyObject* kwargs)
{
    static const char* keywords[] = {"loop", "callback", "count", "size", "keep_thread_state", nullptr};
    PyObject* loop;
    PyObject* callback;
    unsigned long long count;
    Py_ssize_t size = 64;
    int keep_thread_state = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOK|np", const_cast<char**>(keywords), &loop, &callback, &count,
                                     &size, &keep_thread_state))
        return nullptr;
    PyObject* call_soon_threadsafe = PyObject_GetAttrString(loop, "call_soon_threadsafe");
    if (!call_soon_threadsafe)
        return nullptr;
    PyObject* feeder = start_feeder({call_soon_threadsafe, callback}, count, size, keep_thread_state);
    Py_DECREF(call_soon_threadsafe);
    return feeder;
}

}  // namespace

PyMethodDef dispatch_alternatives[] = {
    {"gil_caller", as_cfunction(gil_caller), METH_VARARGS | METH_KEYWORDS,
     "gil_caller(callback, count, size=64, keep_thread_state=True) -> NativeFeeder"},
    {"loop_feeder", as_cfunction(loop_feeder), METH_VARARGS | METH_KEYWORDS,
     "loop_feeder(loop, callback, count, size=64, keep_thread_state=True) -> NativeFeeder"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace zelto_testing
