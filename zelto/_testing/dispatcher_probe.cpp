// Probes of the dispatchers, written only against zelto/ductwell.hpp as a
// third-party producer would be.
//
//   start_producer(dispatcher, count=None, entry="push_fn", min_size=16,
//                  max_size=64, interval=0.0, retry_full=True) -> Producer
//       starts a native thread that pushes sequence-numbered, checksummed
//       messages (messages.hpp) into a SyncDispatcher or AsyncDispatcher
//       without the GIL: `count` of them, or until stop(). It pushes through
//       the dispatcher's push_fn or the table entry named `entry`
//       ("push_and_wake", "push_var_and_wake"; for SyncDispatcher also
//       "push", "push_var"), as fast as it can or one every `interval`
//       seconds. A full queue is tried again until it takes the message
//       (retry_full) or counted as a refusal, as every result <= 0 is; each
//       message is tried once otherwise, and the next one follows.
//   Producer.join(timeout=None) -> bool   waits for the thread without the
//                                         GIL; True once it has ended
//   Producer.stop()                       asks it to end, then joins it
//   Producer.attempted, .stored           messages tried, messages stored
//   Producer.refusals                     {result code: count}, codes <= 0
//
//   call_setup(dispatcher, skip_override=False, host=<default>, recvbuf=<default>)
//   call_close(dispatcher, skip_override=False)
//       the table entries `setup` and `close` (SyncDispatcher only), with an
//       option block holding the options given, or none without options.
//   consume(dispatcher, loop)
//       runs the SyncDispatcher table's consumer loop named `loop` ("try_pop",
//       "try_pop_var", "pop", "pop_var") on the calling thread, until close().
//
//   verifier(min_size=16, max_size=64, awaitable=False, expect=0,
//            on_complete=None) -> Verifier
//       a callback for any dispatcher that checks every message it is
//       called with (each of a list); with `awaitable` each call returns an awaitable that is
//       already done, as an AsyncDispatcher callback must. When `received`
//       reaches `expect`, it calls on_complete() once.
//   Verifier.close_counting(dispatcher) -> int
//                    dispatcher.close(), then how many messages had been
//                    received when it returned (no Python code runs between)
//   Verifier.tally   {"received", "corrupt", "out_of_order", "missing", "last"}:
//                    calls, messages failing their checksum or shape,
//                    sequence numbers not above the last one, sequence
//                    numbers skipped, and the last good sequence (-1: none)
#include "probes.hpp"
#include "messages.hpp"

#include <zelto/ductwell.hpp>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <unistd.h>
#include <utility>
#include <vector>

namespace zelto_testing {

namespace {

// ---------------------------------------------------------------------------
// The dispatcher classes, imported on first use and kept for the process.
// Either may be missing from the module while it is being built; a probe
// then simply does not recognise its instances.

// One per import function: BatchDispatcher's Api type is AsyncDispatcher's.
template <class Api, int (*import)(Api&)>
const Api* imported_once()
{
    static Api api;
    static bool ready = false;
    if (!ready) {
        if (import(api) < 0) {
            if (!PyErr_ExceptionMatches(PyExc_AttributeError))
                return nullptr;
            PyErr_Clear();
            return nullptr;
        }
        ready = true;
    }
    return &api;
}

// What a probe knows of a dispatcher instance: its class's table.
struct DispatcherTables {
    const zelto::SyncDispatcherTable* sync;    // null for an AsyncDispatcher
    const zelto::AsyncDispatcherTable* async;  // AsyncDispatcher or BatchDispatcher; null for a SyncDispatcher
};

// Null pointers in both, with an exception set, for anything else.
DispatcherTables tables_of(PyObject* object)
{
    const auto* async_api = imported_once<zelto::DuctwellAsyncDispatcher, zelto::import_async_dispatcher>();
    if (PyErr_Occurred())
        return {};
    if (async_api && PyObject_TypeCheck(object, async_api->type))
        return {nullptr, async_api->table};
    // A BatchDispatcher has AsyncDispatcher's head and table.
    const auto* batch_api = imported_once<zelto::DuctwellBatchDispatcher, zelto::import_batch_dispatcher>();
    if (PyErr_Occurred())
        return {};
    if (batch_api && PyObject_TypeCheck(object, batch_api->type))
        return {nullptr, batch_api->table};
    const auto* sync_api = imported_once<zelto::DuctwellSyncDispatcher, zelto::import_sync_dispatcher>();
    if (PyErr_Occurred())
        return {};
    if (sync_api && PyObject_TypeCheck(object, sync_api->type))
        return {sync_api->table, nullptr};
    PyErr_Format(PyExc_TypeError, "expected a SyncDispatcher, AsyncDispatcher or BatchDispatcher, got %.200s",
                 Py_TYPE(object)->tp_name);
    return {};
}

// The push entry named `entry` for `object`; null, with an exception set
// unless it is a null push_fn.
zelto::DispatcherPush resolve_push(PyObject* object, std::string_view entry)
{
    const DispatcherTables tables = tables_of(object);
    if (tables.async) {
        if (entry == "push_fn")
            return reinterpret_cast<zelto::AsyncDispatcherObject*>(object)->push_fn;
        if (entry == "push_and_wake")
            return tables.async->push_and_wake;
        if (entry == "push_var_and_wake")
            return tables.async->push_var_and_wake;
    } else if (tables.sync) {
        if (entry == "push_fn")
            return reinterpret_cast<zelto::SyncDispatcherObject*>(object)->push_fn;
        if (entry == "push_and_wake")
            return tables.sync->push_and_wake;
        if (entry == "push_var_and_wake")
            return tables.sync->push_var_and_wake;
        if (entry == "push")
            return tables.sync->push;
        if (entry == "push_var")
            return tables.sync->push_var;
    } else {
        return nullptr;
    }
    PyErr_Format(PyExc_ValueError, "%.200s has no push entry %.100s", Py_TYPE(object)->tp_name, entry.data());
    return nullptr;
}

bool valid_shape(Py_ssize_t min_size, Py_ssize_t max_size)
{
    if (min_size < static_cast<Py_ssize_t>(message_header_size) || max_size < min_size) {
        PyErr_SetString(PyExc_ValueError, "need 16 <= min_size <= max_size");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Producer

struct ProducerSettings {
    PyObject* dispatcher;  // kept alive by the Producer object
    zelto::DispatcherPush push;
    std::optional<std::uint64_t> count;  // none: until stopped
    MessageShape shape;
    std::chrono::nanoseconds interval;
    bool retry_full;
};

// The thread and what it shares with the Python object. Counters have one
// writer, the thread; Python reads them while it runs.
class ProducerRun {
public:
    static constexpr int lowest_code = zelto::NoQueue;
    static constexpr std::size_t code_slots = 1 - lowest_code;  // NoQueue .. Full

    explicit ProducerRun(const ProducerSettings& settings) : settings_(settings), thread_([this] { run(); }) {}

    ~ProducerRun()
    {
        stop();
        thread_.join();
    }

    void stop() noexcept { stopping_.store(true, std::memory_order_relaxed); }

    // Waits for the end of the thread, at most `timeout`; true once it ended.
    bool wait(std::optional<std::chrono::duration<double>> timeout)
    {
        std::unique_lock lock(mutex_);
        if (timeout)
            ended_signal_.wait_for(lock, *timeout, [this] { return ended_; });
        else
            ended_signal_.wait(lock, [this] { return ended_; });
        return ended_;
    }

    std::uint64_t attempted() const noexcept { return attempted_.load(std::memory_order_relaxed); }
    std::uint64_t stored() const noexcept { return stored_.load(std::memory_order_relaxed); }
    std::uint64_t refused(int code) const noexcept
    {
        return refusals_[static_cast<std::size_t>(code - lowest_code)].load(std::memory_order_relaxed);
    }
    std::uint64_t refused_otherwise() const noexcept { return other_refusals_.load(std::memory_order_relaxed); }

private:
    static void bump(std::atomic<std::uint64_t>& counter) noexcept
    {
        counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }

    int push_one(const std::vector<unsigned char>& message) const noexcept
    {
        const auto* data = reinterpret_cast<const char*>(message.data());
        for (;;) {
            const int rc = settings_.push(settings_.dispatcher, data, message.size());
            if (rc != zelto::Full || !settings_.retry_full || stopping_.load(std::memory_order_relaxed))
                return rc;
            std::this_thread::yield();
        }
    }

    void count_result(int rc) noexcept
    {
        bump(attempted_);
        if (rc > 0)
            bump(stored_);
        else if (rc >= lowest_code)
            bump(refusals_[static_cast<std::size_t>(rc - lowest_code)]);
        else
            bump(other_refusals_);
    }

    void run() noexcept
    {
        std::vector<unsigned char> message;
        auto next = std::chrono::steady_clock::now();
        for (std::uint64_t sequence = 0; !settings_.count || sequence < *settings_.count; ++sequence) {
            if (stopping_.load(std::memory_order_relaxed))
                break;
            write_message(message, sequence, settings_.shape);
            count_result(push_one(message));
            if (settings_.interval.count() > 0) {
                next += settings_.interval;
                std::this_thread::sleep_until(next);
            }
        }
        std::lock_guard lock(mutex_);
        ended_ = true;
        ended_signal_.notify_all();
    }

    const ProducerSettings settings_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> attempted_{0};
    std::atomic<std::uint64_t> stored_{0};
    std::array<std::atomic<std::uint64_t>, code_slots> refusals_{};
    std::atomic<std::uint64_t> other_refusals_{0};
    std::mutex mutex_;
    std::condition_variable ended_signal_;
    bool ended_ = false;
    std::thread thread_;  // last: it starts once the rest exists
};

// The Producer holds a strong reference to its dispatcher for as long as its
// thread may push, like any native producer must. The reference is not
// reported to the collector: while the thread runs, it is a root.
struct ProducerObject {
    PyObject_HEAD
    PyObject* dispatcher;
    ProducerRun* run;  // owned
    long made_in;      // the process whose thread it is
};

ProducerObject* as_producer(PyObject* self) { return reinterpret_cast<ProducerObject*>(self); }

long this_process() { return static_cast<long>(getpid()); }

// Ends and joins the thread; the GIL is released meanwhile, since the
// dispatcher's consumer may need it to make room in the queue. In a child
// made by fork() the thread did not come along: there is nothing to join,
// and the run is let go of as it is.
void end_run(ProducerObject* producer)
{
    ProducerRun* run = producer->run;
    if (!run)
        return;
    producer->run = nullptr;
    if (producer->made_in != this_process())
        return;  // leaked on purpose
    Py_BEGIN_ALLOW_THREADS
    delete run;
    Py_END_ALLOW_THREADS
}

void producer_dealloc(PyObject* self)
{
    end_run(as_producer(self));
    Py_CLEAR(as_producer(self)->dispatcher);
    Py_TYPE(self)->tp_free(self);
}

PyObject* producer_join(PyObject* self, PyObject* args, PyObject* kwargs)
{
    static const char* keywords[] = {"timeout", nullptr};
    PyObject* timeout_object = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O", const_cast<char**>(keywords), &timeout_object))
        return nullptr;
    std::optional<std::chrono::duration<double>> timeout;
    if (timeout_object != Py_None) {
        const double seconds = PyFloat_AsDouble(timeout_object);
        if (seconds == -1.0 && PyErr_Occurred())
            return nullptr;
        timeout = std::chrono::duration<double>(seconds);
    }
    ProducerRun* run = as_producer(self)->run;
    if (!run)
        Py_RETURN_TRUE;
    bool ended;
    Py_BEGIN_ALLOW_THREADS
    ended = run->wait(timeout);
    Py_END_ALLOW_THREADS
    return PyBool_FromLong(ended);
}

PyObject* producer_stop(PyObject* self, PyObject*)
{
    if (ProducerRun* run = as_producer(self)->run) {
        run->stop();
        Py_BEGIN_ALLOW_THREADS
        run->wait(std::nullopt);
        Py_END_ALLOW_THREADS
    }
    Py_RETURN_NONE;
}

// The counters stay readable after the thread has ended: the run is kept
// until the Producer goes.
PyObject* producer_attempted(PyObject* self, void*)
{
    const ProducerRun* run = as_producer(self)->run;
    return PyLong_FromUnsignedLongLong(run ? run->attempted() : 0);
}

PyObject* producer_stored(PyObject* self, void*)
{
    const ProducerRun* run = as_producer(self)->run;
    return PyLong_FromUnsignedLongLong(run ? run->stored() : 0);
}

PyObject* producer_refusals(PyObject* self, void*)
{
    PyObject* refusals = PyDict_New();
    const ProducerRun* run = as_producer(self)->run;
    if (!refusals || !run)
        return refusals;
    for (int code = ProducerRun::lowest_code; code <= 0; ++code) {
        if (const std::uint64_t count = run->refused(code)) {
            PyObject* key = PyLong_FromLong(code);
            PyObject* value = PyLong_FromUnsignedLongLong(count);
            const int status = key && value ? PyDict_SetItem(refusals, key, value) : -1;
            Py_XDECREF(key);
            Py_XDECREF(value);
            if (status < 0) {
                Py_DECREF(refusals);
                return nullptr;
            }
        }
    }
    if (const std::uint64_t count = run->refused_otherwise()) {
        PyObject* value = PyLong_FromUnsignedLongLong(count);
        if (!value || PyDict_SetItemString(refusals, "other", value) < 0) {
            Py_XDECREF(value);
            Py_DECREF(refusals);
            return nullptr;
        }
        Py_DECREF(value);
    }
    return refusals;
}

PyMethodDef producer_methods[] = {
    {"join", as_cfunction(producer_join), METH_VARARGS | METH_KEYWORDS, "join(timeout=None) -> bool"},
    {"stop", producer_stop, METH_NOARGS, "stop()"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef producer_properties[] = {
    {"attempted", producer_attempted, nullptr, nullptr, nullptr},
    {"stored", producer_stored, nullptr, nullptr, nullptr},
    {"refusals", producer_refusals, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject producer_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "zelto._testing._testing.Producer",
    .tp_basicsize = sizeof(ProducerObject),
    .tp_dealloc = producer_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "A native thread pushing checksummed messages into a dispatcher; made by start_producer().",
    .tp_methods = producer_methods,
    .tp_getset = producer_properties,
};

PyObject* start_producer(PyObject*, PyObject* args, PyObject* kwargs)
{
    static const char* keywords[] = {"dispatcher", "count",    "entry",      "min_size",
                                     "max_size",   "interval", "retry_full", nullptr};
    PyObject* dispatcher;
    PyObject* count_object = Py_None;
    const char* entry = "push_fn";
    Py_ssize_t min_size = message_header_size, max_size = 64;
    double interval = 0.0;
    int retry_full = 1;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|Osnndp", const_cast<char**>(keywords), &dispatcher, &count_object,
                                     &entry, &min_size, &max_size, &interval, &retry_full))
        return nullptr;
    if (!valid_shape(min_size, max_size) || PyType_Ready(&producer_type) < 0)
        return nullptr;
    std::optional<std::uint64_t> count;
    if (count_object != Py_None) {
        count = PyLong_AsUnsignedLongLong(count_object);
        if (PyErr_Occurred())
            return nullptr;
    }
    const zelto::DispatcherPush push = resolve_push(dispatcher, entry);
    if (!push) {
        if (!PyErr_Occurred())
            PyErr_SetString(PyExc_ValueError, "the dispatcher's constructor has not run: push_fn is null");
        return nullptr;
    }

    auto* producer = PyObject_New(ProducerObject, &producer_type);
    if (!producer)
        return nullptr;
    producer->dispatcher = Py_NewRef(dispatcher);
    producer->run = nullptr;
    producer->made_in = this_process();
    const ProducerSettings settings{
        dispatcher,
        push,
        count,
        MessageShape{static_cast<std::size_t>(min_size), static_cast<std::size_t>(max_size)},
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(interval)),
        retry_full != 0,
    };
    try {
        producer->run = new ProducerRun(settings);
    } catch (const std::exception& error) {
        Py_DECREF(producer);
        PyErr_Format(PyExc_RuntimeError, "cannot start the producer thread: %s", error.what());
        return nullptr;
    }
    return reinterpret_cast<PyObject*>(producer);
}

// ---------------------------------------------------------------------------
// The table entries setup and close, called as a native caller would.

PyObject* call_setup(PyObject*, PyObject* args, PyObject* kwargs)
{
    static const char* keywords[] = {"dispatcher", "skip_override", "host", "recvbuf", nullptr};
    PyObject* dispatcher;
    int skip_override = 0;
    PyObject* host = nullptr;
    PyObject* recvbuf = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|pOO", const_cast<char**>(keywords), &dispatcher, &skip_override,
                                     &host, &recvbuf))
        return nullptr;
    zelto::DispatcherSetupOptions options{0, host, 0};
    if (recvbuf) {
        if (!host) {
            PyErr_SetString(PyExc_TypeError, "recvbuf comes after host in the option block");
            return nullptr;
        }
        options.recvbuf = PyLong_AsLong(recvbuf);
        if (options.recvbuf == -1 && PyErr_Occurred())
            return nullptr;
    }
    options.count = recvbuf ? 2 : host ? 1 : 0;
    const DispatcherTables tables = tables_of(dispatcher);
    if (!tables.sync && !tables.async)
        return nullptr;
    const zelto::DispatcherSetup setup = tables.sync ? tables.sync->setup : tables.async->setup;
    if (setup(dispatcher, skip_override, options.count ? &options : nullptr) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject* call_close(PyObject*, PyObject* args, PyObject* kwargs)
{
    static const char* keywords[] = {"dispatcher", "skip_override", nullptr};
    PyObject* dispatcher;
    int skip_override = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|p", const_cast<char**>(keywords), &dispatcher, &skip_override))
        return nullptr;
    const DispatcherTables tables = tables_of(dispatcher);
    if (!tables.sync) {
        if (tables.async)
            PyErr_SetString(PyExc_TypeError, "AsyncDispatcher's table has no close entry");
        return nullptr;
    }
    if (tables.sync->close(dispatcher, skip_override) < 0)
        return nullptr;
    Py_RETURN_NONE;
}

PyObject* consume(PyObject*, PyObject* args)
{
    PyObject* dispatcher;
    const char* loop;
    if (!PyArg_ParseTuple(args, "Os", &dispatcher, &loop))
        return nullptr;
    const DispatcherTables tables = tables_of(dispatcher);
    if (!tables.sync) {
        if (tables.async)
            PyErr_SetString(PyExc_TypeError, "AsyncDispatcher's table has no consumer loops");
        return nullptr;
    }
    const zelto::SyncDispatcherTable& table = *tables.sync;
    const std::pair<std::string_view, void (*)(PyObject*)> loops[] = {
        {"try_pop", table.consume_try_pop},
        {"try_pop_var", table.consume_try_pop_var},
        {"pop", table.consume_pop},
        {"pop_var", table.consume_pop_var},
    };
    void (*entry)(PyObject*) = nullptr;
    for (const auto& [name, consume_loop] : loops) {
        if (name == loop)
            entry = consume_loop;
    }
    if (!entry) {
        PyErr_Format(PyExc_ValueError, "no consumer loop %.100s", loop);
        return nullptr;
    }
    entry(dispatcher);  // gives the GIL back while it waits
    if (PyErr_Occurred())
        return nullptr;  // a KeyboardInterrupt or SystemExit from the callback, for us to raise
    Py_RETURN_NONE;
}

// ---------------------------------------------------------------------------
// Verifier

// An awaitable that is already done: awaiting it gives None at once.
PyObject* ready_iternext(PyObject*) { return nullptr; }

PyAsyncMethods ready_async = {.am_await = Py_NewRef};

PyTypeObject ready_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "zelto._testing._testing.Ready",
    .tp_basicsize = sizeof(PyObject),
    .tp_as_async = &ready_async,
    .tp_flags = Py_TPFLAGS_DEFAULT,
    .tp_doc = "An awaitable that is already done.",
    .tp_iter = PyObject_SelfIter,
    .tp_iternext = ready_iternext,
};

PyObject ready_awaitable = {_PyObject_EXTRA_INIT 1, &ready_type};

struct VerifierObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    MessageShape shape;
    bool awaitable;
    std::uint64_t expect;
    PyObject* on_complete;  // or null
    std::uint64_t received;
    std::uint64_t corrupt;
    std::uint64_t out_of_order;
    std::uint64_t missing;
    std::int64_t last;
};

VerifierObject* as_verifier(PyObject* self) { return reinterpret_cast<VerifierObject*>(self); }

void check(VerifierObject* verifier, const char* data, std::size_t len)
{
    ++verifier->received;
    const std::optional<std::uint64_t> sequence = intact_sequence(data, len, verifier->shape);
    if (!sequence) {
        ++verifier->corrupt;
        return;
    }
    const auto number = static_cast<std::int64_t>(*sequence);
    if (number <= verifier->last) {
        ++verifier->out_of_order;
        return;
    }
    verifier->missing += static_cast<std::uint64_t>(number - verifier->last - 1);
    verifier->last = number;
}

PyObject* verifier_call(PyObject* self, PyObject* const* args, std::size_t nargsf, PyObject* kwnames)
{
    if (PyVectorcall_NARGS(nargsf) != 1 || (kwnames && PyTuple_GET_SIZE(kwnames) > 0)) {
        PyErr_SetString(PyExc_TypeError, "a Verifier takes exactly one message");
        return nullptr;
    }
    VerifierObject* verifier = as_verifier(self);
    PyObject* const message = args[0];
    // A BatchDispatcher's list of messages is checked message by message.
    PyObject* const* messages = PyList_Check(message) ? PySequence_Fast_ITEMS(message) : &message;
    const Py_ssize_t count = PyList_Check(message) ? PyList_GET_SIZE(message) : 1;
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (!PyBytes_Check(messages[i])) {
            PyErr_Format(PyExc_TypeError, "a Verifier takes bytes, got %.200s", Py_TYPE(messages[i])->tp_name);
            return nullptr;
        }
    }
    for (Py_ssize_t i = 0; i < count; ++i)
        check(verifier, PyBytes_AS_STRING(messages[i]), static_cast<std::size_t>(PyBytes_GET_SIZE(messages[i])));
    if (verifier->received == verifier->expect && verifier->on_complete) {
        PyObject* result = PyObject_CallNoArgs(verifier->on_complete);
        if (!result)
            return nullptr;
        Py_DECREF(result);
    }
    return Py_NewRef(verifier->awaitable ? &ready_awaitable : Py_None);
}

int verifier_traverse(PyObject* self, visitproc visit, void* arg)
{
    Py_VISIT(as_verifier(self)->on_complete);
    return 0;
}

int verifier_clear(PyObject* self)
{
    Py_CLEAR(as_verifier(self)->on_complete);
    return 0;
}

void verifier_dealloc(PyObject* self)
{
    PyObject_GC_UnTrack(self);
    verifier_clear(self);
    PyObject_GC_Del(self);
}

PyObject* verifier_tally(PyObject* self, void*)
{
    const VerifierObject* verifier = as_verifier(self);
    return Py_BuildValue("{sKsKsKsKsL}", "received", verifier->received, "corrupt", verifier->corrupt, "out_of_order",
                         verifier->out_of_order, "missing", verifier->missing, "last",
                         static_cast<long long>(verifier->last));
}

PyObject* verifier_received(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(as_verifier(self)->received); }

PyGetSetDef verifier_properties[] = {
    {"tally", verifier_tally, nullptr, nullptr, nullptr},
    {"received", verifier_received, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// dispatcher.close(), then the number of messages received when it
// returned, read before any Python code can run: a call after that is a
// callback that started after close() had returned.
PyObject* verifier_close_counting(PyObject* self, PyObject* dispatcher)
{
    PyObject* closed = PyObject_CallMethod(dispatcher, "close", nullptr);
    if (!closed)
        return nullptr;
    const unsigned long long received = as_verifier(self)->received;
    Py_DECREF(closed);
    return PyLong_FromUnsignedLongLong(received);
}

PyMethodDef verifier_methods[] = {
    {"close_counting", verifier_close_counting, METH_O,
     "close_counting(dispatcher) -> int: closes it, and says how many messages had been received then"},
    {nullptr, nullptr, 0, nullptr},
};

PyTypeObject verifier_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "zelto._testing._testing.Verifier",
    .tp_basicsize = sizeof(VerifierObject),
    .tp_dealloc = verifier_dealloc,
    .tp_vectorcall_offset = offsetof(VerifierObject, vectorcall),
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL,
    .tp_doc = "A dispatcher callback that checks the messages of a Producer; made by verifier().",
    .tp_traverse = verifier_traverse,
    .tp_clear = verifier_clear,
    .tp_methods = verifier_methods,
    .tp_getset = verifier_properties,
};

PyObject* make_verifier(PyObject*, PyObject* args, PyObject* kwargs)
{
    static const char* keywords[] = {"min_size", "max_size", "awaitable", "expect", "on_complete", nullptr};
    Py_ssize_t min_size = message_header_size, max_size = 64;
    int awaitable = 0;
    unsigned long long expect = 0;
    PyObject* on_complete = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|nnpKO", const_cast<char**>(keywords), &min_size, &max_size,
                                     &awaitable, &expect, &on_complete))
        return nullptr;
    if (!valid_shape(min_size, max_size) || PyType_Ready(&ready_type) < 0 || PyType_Ready(&verifier_type) < 0)
        return nullptr;
    VerifierObject* verifier = PyObject_GC_New(VerifierObject, &verifier_type);
    if (!verifier)
        return nullptr;
    verifier->vectorcall = verifier_call;
    verifier->shape = {static_cast<std::size_t>(min_size), static_cast<std::size_t>(max_size)};
    verifier->awaitable = awaitable != 0;
    verifier->expect = expect;
    verifier->on_complete = on_complete == Py_None ? nullptr : Py_NewRef(on_complete);
    verifier->received = verifier->corrupt = verifier->out_of_order = verifier->missing = 0;
    verifier->last = -1;
    PyObject_GC_Track(verifier);
    return reinterpret_cast<PyObject*>(verifier);
}

}  // namespace

PyMethodDef dispatcher_probes[] = {
    {"start_producer", as_cfunction(start_producer), METH_VARARGS | METH_KEYWORDS,
     "start_producer(dispatcher, count=None, entry='push_fn', min_size=16, max_size=64, interval=0.0, "
     "retry_full=True) -> Producer"},
    {"call_setup", as_cfunction(call_setup), METH_VARARGS | METH_KEYWORDS,
     "call_setup(dispatcher, skip_override=False, host=<default>, recvbuf=<default>)"},
    {"call_close", as_cfunction(call_close), METH_VARARGS | METH_KEYWORDS,
     "call_close(dispatcher, skip_override=False): SyncDispatcher only"},
    {"consume", consume, METH_VARARGS, "consume(dispatcher, loop): a SyncDispatcher consumer loop, until close()"},
    {"verifier", as_cfunction(make_verifier), METH_VARARGS | METH_KEYWORDS,
     "verifier(min_size=16, max_size=64, awaitable=False, expect=0, on_complete=None) -> Verifier"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace zelto_testing
