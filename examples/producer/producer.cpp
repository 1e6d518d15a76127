// zelto_producer: a native thread that feeds messages into one of zelto's
// dispatchers or pipes, written as any third-party extension module would be:
// against the headers in zelto.get_include() and nothing else of zelto's.
//
//     producer = zelto_producer.Producer(target, count, size=64, rate=0.0, block=False)
//     producer.wait(timeout=None) -> bool    True once every message was tried
//     producer.stop()                        ends it early and waits for it
//     producer.stored, producer.refused      messages the target took, and not
//     producer.retries                       pushes repeated on a full queue (block=True)
//
// `target` is a SyncDispatcher, an AsyncDispatcher, a BatchDispatcher or a ZelPipe whose
// constructor has run. Message n is `size` bytes: n in decimal, zero-padded on
// the left (its last `size` digits when it is longer). `rate` is in messages
// per second; 0 sends them as fast as the target takes them. A message the
// target refuses (its queue is full or closed, the message is too large) is
// counted and dropped, and the next one follows; with `block`, a message that
// finds the queue full is pushed again after a short pause until the queue
// takes it (each repeat counted in `retries`), so that none is lost to a
// consumer that is only slower than the producer.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <zelto/ductwell.hpp>

#ifndef _WIN32
#include <unistd.h>
#endif

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace {

// ---------------------------------------------------------------------------
// Targets

// zelto's bridge classes and their method tables, imported with this module.
zelto::DuctwellApi ductwell;

// One push into a target. The dispatchers' entries have this form already; a
// pipe's entries take the pipe itself.
using Push = int (*)(PyObject* target, const char* data, std::size_t len);

int push_into_pipe(PyObject* target, const char* data, std::size_t len)
{
    auto* pipe = reinterpret_cast<zelto::ZelPipeObject*>(target);
    return pipe->push_fn(pipe, data, len);
}

// The entry that the target's constructor chose for its flags (fixed or
// variable size, with or without a wake-up). Null, with an exception set, for
// anything else.
Push push_entry_of(PyObject* target)
{
    Push push;
    if (PyObject_TypeCheck(target, ductwell.sync_dispatcher.type)) {
        push = reinterpret_cast<zelto::SyncDispatcherObject*>(target)->push_fn;
    } else if (PyObject_TypeCheck(target, ductwell.async_dispatcher.type)
               || PyObject_TypeCheck(target, ductwell.batch_dispatcher.type)) {
        // A BatchDispatcher is laid out as an AsyncDispatcher: the same push_fn.
        push = reinterpret_cast<zelto::AsyncDispatcherObject*>(target)->push_fn;
    } else if (PyObject_TypeCheck(target, ductwell.pipe.type)) {
        push = reinterpret_cast<zelto::ZelPipeObject*>(target)->push_fn ? push_into_pipe : nullptr;
    } else {
        PyErr_Format(PyExc_TypeError,
                     "expected a SyncDispatcher, AsyncDispatcher, BatchDispatcher or ZelPipe, got %.200s",
                     Py_TYPE(target)->tp_name);
        return nullptr;
    }
    if (!push)
        PyErr_Format(PyExc_ValueError, "this %.200s has no push entry: its constructor has not run",
                     Py_TYPE(target)->tp_name);
    return push;
}

// ---------------------------------------------------------------------------
// The producing thread

struct Plan {
    std::uint64_t count;
    std::size_t size;
    double rate;  // messages per second; 0: unpaced
    bool block;   // on Full, pause and push again
};

// Long enough to let the consumer drain a batch, short enough that a queue
// with room is seldom left idle.
constexpr std::chrono::microseconds full_queue_pause{100};

void write_sequence(std::string& message, std::uint64_t sequence)
{
    for (auto digit = message.rbegin(); digit != message.rend(); ++digit, sequence /= 10)
        *digit = static_cast<char>('0' + sequence % 10);
}

// The thread and what it shares with Python. It touches no Python object and
// never takes the GIL; whoever makes one keeps the target alive until it has
// been destroyed. Destruction asks the thread to stop and joins it.
class ProducerThread {
public:
    ProducerThread(PyObject* target, Push push, Plan plan)
        : target_(target),
          push_(push),
          plan_(plan),
          thread_([this](std::stop_token stop) { produce(stop); })
    {
    }

    // True once every message was tried or the thread was stopped; waits for
    // that at most `timeout` (forever without one).
    bool wait(std::optional<std::chrono::duration<double>> timeout)
    {
        std::unique_lock lock(mutex_);
        const auto has_finished = [this] { return finished_; };
        if (!timeout) {
            finished_signal_.wait(lock, has_finished);
            return true;
        }
        return finished_signal_.wait_for(lock, *timeout, has_finished);
    }

    void stop()
    {
        thread_.request_stop();
        wait(std::nullopt);
    }

    std::uint64_t stored() const noexcept { return stored_.load(std::memory_order_relaxed); }
    std::uint64_t refused() const noexcept { return refused_.load(std::memory_order_relaxed); }
    std::uint64_t retries() const noexcept { return retries_.load(std::memory_order_relaxed); }

private:
    using Clock = std::chrono::steady_clock;

    void produce(std::stop_token stop)
    {
        std::string message(plan_.size, '0');
        const bool paced = plan_.rate > 0;
        const auto interval = paced
            ? std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / plan_.rate))
            : Clock::duration::zero();
        auto next = Clock::now();
        for (std::uint64_t sequence = 0; sequence < plan_.count && !stop.stop_requested(); ++sequence) {
            write_sequence(message, sequence);
            (push_message(message, stop) ? stored_ : refused_).fetch_add(1, std::memory_order_relaxed);
            if (paced) {
                next += interval;
                pause_until(next, stop);
            }
        }
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        finished_signal_.notify_all();
    }

    // Pushes one message: once, or with `block` again after a pause for as
    // long as the queue is full, until it is stored, refused for another
    // reason, or the thread is asked to stop. True if it was stored.
    bool push_message(const std::string& message, const std::stop_token& stop)
    {
        for (;;) {
            const int result = push_(target_, message.data(), message.size());
            if (result > 0)
                return true;
            if (result != zelto::Full || !plan_.block || stop.stop_requested())
                return false;
            retries_.fetch_add(1, std::memory_order_relaxed);
            pause_until(Clock::now() + full_queue_pause, stop);
        }
    }

    // Sleeps until `deadline`, or less when the thread is asked to stop.
    void pause_until(Clock::time_point deadline, const std::stop_token& stop)
    {
        std::unique_lock lock(mutex_);
        pause_.wait_until(lock, stop, deadline, [] { return false; });
    }

    PyObject* const target_;
    const Push push_;
    const Plan plan_;
    std::atomic<std::uint64_t> stored_{0};
    std::atomic<std::uint64_t> refused_{0};
    std::atomic<std::uint64_t> retries_{0};
    std::mutex mutex_;
    std::condition_variable finished_signal_;
    std::condition_variable_any pause_;
    bool finished_ = false;  // guarded by mutex_
    std::jthread thread_;    // last: it starts once everything above exists
};

// ---------------------------------------------------------------------------
// The Python type

// The thread is shared: wait() and stop() take their own share with the GIL
// and use it without, so that another thread ending the Producer meanwhile
// never frees it under them.
struct ProducerObject {
    PyObject_HEAD
    PyObject* target;                        // a strong reference, for as long as the thread may push
    std::shared_ptr<ProducerThread> thread;  // null once ended
    long made_in;                            // the process that started the thread
};

ProducerObject* as_producer(PyObject* self) { return reinterpret_cast<ProducerObject*>(self); }

long this_process()
{
#ifdef _WIN32
    return 0;  // no fork()
#else
    return static_cast<long>(getpid());
#endif
}

// A child made by fork() has the Producer but not its thread: nothing to
// stop or wait for, and its state (a mutex the thread may have held) is
// not to be touched. The thread's share is let go of without destroying it.
bool forget_if_inherited(ProducerObject* self)
{
    if (self->made_in == this_process())
        return false;
    if (self->thread)
        new std::shared_ptr<ProducerThread>(std::exchange(self->thread, nullptr));  // leaked on purpose
    return true;
}

// Stops the thread with the GIL released: a push into a queue that waits for
// room (block_on_full) returns only once the consumer has made some, and a
// dispatcher's consumer needs the GIL for that. Once stop() returns the thread
// pushes no more, so the target may go; a wait() still holding a share joins
// it when it lets go.
void end_thread(ProducerObject* self)
{
    if (forget_if_inherited(self))
        return;
    std::shared_ptr<ProducerThread> thread = std::exchange(self->thread, nullptr);
    if (!thread)
        return;
    Py_BEGIN_ALLOW_THREADS
    thread->stop();
    thread.reset();
    Py_END_ALLOW_THREADS
}

PyObject* producer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    static const char* keywords[] = {"target", "count", "size", "rate", "block", nullptr};
    PyObject* target;
    Py_ssize_t count;
    Py_ssize_t size = 64;
    double rate = 0.0;
    int block = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "On|ndp:Producer", const_cast<char**>(keywords), &target, &count,
                                     &size, &rate, &block))
        return nullptr;
    if (count < 0 || size < 0 || !(rate >= 0)) {
        PyErr_SetString(PyExc_ValueError, "count, size and rate must not be negative");
        return nullptr;
    }
    const Push push = push_entry_of(target);
    if (!push)
        return nullptr;

    auto* self = as_producer(type->tp_alloc(type, 0));
    if (!self)
        return nullptr;
    new (&self->thread) std::shared_ptr<ProducerThread>();
    self->target = Py_NewRef(target);
    self->made_in = this_process();
    try {
        const Plan plan{static_cast<std::uint64_t>(count), static_cast<std::size_t>(size), rate, block != 0};
        self->thread = std::make_shared<ProducerThread>(target, push, plan);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::system_error& error) {
        PyErr_Format(PyExc_RuntimeError, "cannot start the producer thread: %s", error.what());
    }
    if (!self->thread) {
        Py_DECREF(self);
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(self);
}

// The collector may break a cycle through the target (a dispatcher whose
// callback refers to this producer): the thread ends before the reference
// goes, so it never pushes into a freed object.
int producer_traverse(PyObject* self, visitproc visit, void* arg)
{
    Py_VISIT(as_producer(self)->target);
    return 0;
}

int producer_clear(PyObject* self)
{
    end_thread(as_producer(self));
    Py_CLEAR(as_producer(self)->target);
    return 0;
}

void producer_dealloc(PyObject* self)
{
    PyObject_GC_UnTrack(self);
    producer_clear(self);
    as_producer(self)->thread.~shared_ptr();
    Py_TYPE(self)->tp_free(self);
}

PyObject* producer_wait(PyObject* self, PyObject* args, PyObject* kwargs)
{
    static const char* keywords[] = {"timeout", nullptr};
    PyObject* timeout_object = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:wait", const_cast<char**>(keywords), &timeout_object))
        return nullptr;
    std::optional<std::chrono::duration<double>> timeout;
    if (timeout_object != Py_None) {
        const double seconds = PyFloat_AsDouble(timeout_object);
        if (seconds == -1.0 && PyErr_Occurred())
            return nullptr;
        timeout = std::chrono::duration<double>(seconds > 0 ? seconds : 0);
    }
    forget_if_inherited(as_producer(self));
    std::shared_ptr<ProducerThread> thread = as_producer(self)->thread;
    bool finished = true;
    if (thread) {
        Py_BEGIN_ALLOW_THREADS
        finished = thread->wait(timeout);
        thread.reset();  // the last share joins the thread: not with the GIL
        Py_END_ALLOW_THREADS
    }
    return PyBool_FromLong(finished);
}

PyObject* producer_stop(PyObject* self, PyObject*)
{
    forget_if_inherited(as_producer(self));
    if (std::shared_ptr<ProducerThread> thread = as_producer(self)->thread) {
        Py_BEGIN_ALLOW_THREADS
        thread->stop();
        thread.reset();
        Py_END_ALLOW_THREADS
    }
    Py_RETURN_NONE;
}

PyObject* producer_stored(PyObject* self, void*)
{
    const ProducerThread* thread = as_producer(self)->thread.get();
    return PyLong_FromUnsignedLongLong(thread ? thread->stored() : 0);
}

PyObject* producer_refused(PyObject* self, void*)
{
    const ProducerThread* thread = as_producer(self)->thread.get();
    return PyLong_FromUnsignedLongLong(thread ? thread->refused() : 0);
}

PyObject* producer_retries(PyObject* self, void*)
{
    const ProducerThread* thread = as_producer(self)->thread.get();
    return PyLong_FromUnsignedLongLong(thread ? thread->retries() : 0);
}

PyMethodDef producer_methods[] = {
    {"wait", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(producer_wait)), METH_VARARGS | METH_KEYWORDS,
     "wait(timeout=None) -> bool\n\nWaits until every message was tried; False if the timeout came first."},
    {"stop", producer_stop, METH_NOARGS, "stop()\n\nEnds the thread before its last message and waits for it."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef producer_properties[] = {
    {"stored", producer_stored, nullptr, "Messages the target took.", nullptr},
    {"refused", producer_refused, nullptr, "Messages the target did not take (queue full or closed, too large).",
     nullptr},
    {"retries", producer_retries, nullptr, "Pushes repeated because the queue was full (block=True only).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject producer_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "zelto_producer.Producer",
    .tp_basicsize = sizeof(ProducerObject),
    .tp_dealloc = producer_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "Producer(target, count, size=64, rate=0.0, block=False)\n\n"
              "A native thread pushing `count` messages of `size` bytes into a SyncDispatcher,\n"
              "AsyncDispatcher, BatchDispatcher or ZelPipe, `rate` per second (0: as fast as it takes them).\n"
              "With `block`, a message that finds the queue full is pushed again after a short pause.",
    .tp_traverse = producer_traverse,
    .tp_clear = producer_clear,
    .tp_methods = producer_methods,
    .tp_getset = producer_properties,
    .tp_new = producer_new,
};

PyModuleDef module_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "zelto_producer",
    .m_doc = "A native producer thread for zelto's dispatchers and pipes (an example).",
    .m_size = -1,
};

}  // namespace

PyMODINIT_FUNC PyInit_zelto_producer()
{
    if (zelto::import_ductwell(ductwell) < 0 || PyType_Ready(&producer_type) < 0)
        return nullptr;
    PyObject* module = PyModule_Create(&module_definition);
    if (module && PyModule_AddType(module, &producer_type) < 0)
        Py_CLEAR(module);
    return module;
}
