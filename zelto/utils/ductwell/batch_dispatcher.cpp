// BatchDispatcher: messages from native producers to a coroutine callback on
// an asyncio event loop, a batch at a time, with coalesced wake-ups.
//
// Producers push through the same native entries as AsyncDispatcher's (the
// instance head and table are AsyncDispatcher's), but a push sends a
// wake-up datagram only when the reader has announced that it is about to
// wait (wake_gate.hpp): while the reader works, a push is a store into the
// queue. On the loop, one reader task takes every message available, at
// most max_batch, as a list of bytes, awaits callback(list) once, and goes
// on, letting the loop run at least every 20 ms; with the queue empty it
// announces, looks again, and waits in the loop's socket receive.
//
// Soundness. A BatchDispatcher is initialised once, set up once and closed
// once: __init__ and setup() refuse to run again, and nothing runs after
// close(). When the reader ends for any reason, it closes the queue first,
// so producers get Closed instead of storing messages for nobody; an
// exception that ends it goes to the loop's exception handler at once. A
// forked child refuses pushes and setup(): the reader it inherited belongs
// to the parent.
#include <pyext/args.hpp>
#include <pyext/convert.hpp>
#include <pyext/coroutine.hpp>
#include <pyext/error.hpp>
#include <pyext/module.hpp>
#include <pyext/native_table.hpp>
#include <pyext/pickle.hpp>
#include <pyext/repr.hpp>
#include <zelto/ductwell.hpp>

#include "dispatcher_setup.hpp"
#include "lifecycle.hpp"
#include "loop_dispatcher.hpp"
#include "parts.hpp"
#include "queue_binding.hpp"
#include "wake_endpoint.hpp"
#include "wake_gate.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>

namespace ductwell {

namespace {

constexpr const char* class_name = "BatchDispatcher";

using pyext::Ref;
using pyext::require;

struct BatchDispatcher {
    zelto::BatchDispatcherObject published;  // head (table, queue, wake) and push_fn
    WakeGate gate;                           // the reader's announcement, claimed by producers
    ForkGeneration made_in;                  // current_fork_generation() at construction
    PyObject* callback;
    PyObject* sock;
    PyObject* task;
    std::size_t max_batch;
    std::int32_t running;  // 1 until closed or the reader ended; GIL
    std::int32_t variable_size;
};

// Native callers are built against the published size; the rest is private.
static_assert(sizeof(BatchDispatcher) <= zelto::batch_dispatcher_basicsize);

BatchDispatcher* as_dispatcher(PyObject* self) { return reinterpret_cast<BatchDispatcher*>(self); }

zelto::SPSCQueueObject* queue_of(const BatchDispatcher* self) { return queue_in(self->published.head.queue); }
zelto::WakeEndpoint& wake_of(BatchDispatcher* self) { return self->published.head.wake; }

constexpr const char* dealloc_description = "zelto.utils.ductwell.ductwell.BatchDispatcher.__dealloc__";
// Wake-ups are coalesced: one or two at a time ever wait in the socket, and
// the system's default buffer is plenty.
constexpr int default_recvbuf = 0;
constexpr std::size_t default_max_batch = 1024;

// Names used per batch or per wake-up, interned once at import.
struct Names {
    PyObject* sock_recv;
    PyObject* sleep;
    PyObject* get_loop;
    PyObject* done;
    PyObject* cancel;
    PyObject* reader;
    PyObject* reader_qualname;
};
Names names;

PyObject* close_on_loop_function;  // _close_on_loop, made at import

void intern_names()
{
    auto intern = [](const char* text) { return require(PyUnicode_InternFromString(text)).release(); };
    names = {intern("sock_recv"),
             intern("sleep"),
             intern("get_loop"),
             intern("done"),
             intern("cancel"),
             intern("__reader"),
             intern("BatchDispatcher.__reader")};
}

// Whether the object was made before a fork() that led to this process.
bool forked_away(const BatchDispatcher* self) noexcept { return inherited_through_fork(self->made_in); }

// Ends delivery for good: producers get Closed from here on.
void stop_delivery(BatchDispatcher* self) noexcept
{
    self->running = 0;
    if (zelto::SPSCQueueObject* queue = queue_of(self))
        queue->native_table->close(queue);
}

// ---------------------------------------------------------------------------
// Producers' entries: try_push, then a wake-up only for an announced wait.

template <int (*zelto::SPSCQueueTable::*try_push)(zelto::SPSCQueueObject*, const char*, std::size_t)>
int push_and_announce(PyObject* object, const char* data, std::size_t len) noexcept
{
    BatchDispatcher* self = as_dispatcher(object);
    zelto::SPSCQueueObject* queue = queue_of(self);
    if (!queue)
        return zelto::NoQueue;
    if (forked_away(self)) [[unlikely]]
        return zelto::Closed;
    const int rc = (queue->native_table->*try_push)(queue, data, len);
    if (rc > 0 && self->gate.claim())
        send_wakeup(&wake_of(self));
    return rc;
}

constexpr zelto::DispatcherPush push_fixed = push_and_announce<&zelto::SPSCQueueTable::try_push>;
constexpr zelto::DispatcherPush push_variable = push_and_announce<&zelto::SPSCQueueTable::try_push_var>;

// ---------------------------------------------------------------------------
// The reader.

using TryPop = int (*zelto::SPSCQueueTable::*)(zelto::SPSCQueueObject*, const char**, std::size_t*);

// Every message available, at most max_batch, in queue order, each copied
// into a bytes object as soon as it is popped; null when there is none.
Ref take_batch(zelto::SPSCQueueObject* queue, TryPop try_pop, std::size_t max_batch)
{
    const char* data = nullptr;
    std::size_t len = 0;
    if ((queue->native_table->*try_pop)(queue, &data, &len) != zelto::Stored)
        return {};
    Ref batch = require(PyList_New(0));
    for (;;) {
        Ref message = require(PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(len)));
        pyext::require_status(PyList_Append(batch.get(), message.get()));
        if (static_cast<std::size_t>(PyList_GET_SIZE(batch.get())) >= max_batch
            || (queue->native_table->*try_pop)(queue, &data, &len) != zelto::Stored)
            return batch;
    }
}

Ref deliver(PyObject* callback, Ref batch)
{
    Ref keep_callback = Ref::borrow(callback);  // the call may replace the field
    return require(PyObject_CallOneArg(keep_callback.get(), batch.get()));
}

Ref wait_for_wakeup(PyObject* loop, PyObject* sock)
{
    Ref one = require(PyLong_FromLong(1));
    return require(PyObject_CallMethodObjArgs(loop, names.sock_recv, sock, one.get(), nullptr));
}

Ref yield_to_loop()
{
    Ref sleep = require(PyObject_GetAttr(asyncio_module().get(), names.sleep));
    Ref zero = require(PyLong_FromLong(0));
    return require(PyObject_CallOneArg(sleep.get(), zero.get()));
}

// A wake-up to wait for; just a turn of the loop when sleeping is not safe.
Ref yield_to_loop_unless(bool may_sleep, PyObject* loop, PyObject* sock)
{
    return may_sleep ? wait_for_wakeup(loop, sock) : yield_to_loop();
}

// When the reader lets the loop run although it has work: other tasks get
// a turn even when callbacks never wait, but not after every batch. A turn
// of the loop gives the GIL away (its selector polls without it), and a busy
// Python thread then keeps it for a whole switch interval (5 ms by default):
// yielding per batch would hand most of the time to that thread.
class LoopTurn {
public:
    static constexpr std::chrono::milliseconds interval{20};

    bool due() const { return std::chrono::steady_clock::now() - last_ >= interval; }
    void restart() { last_ = std::chrono::steady_clock::now(); }

private:
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

bool may_read(const BatchDispatcher* self) noexcept { return self->running && queue_of(self) && !forked_away(self); }

// The reader has ended by the pending exception, after stop_delivery(). An
// Exception goes to the loop's exception handler, once, and the task ends
// normally; anything else (cancellation, KeyboardInterrupt, SystemExit)
// goes on as the task's own outcome.
void report_failure(PyObject* self, PyObject* loop)
{
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback)
        PyException_SetTraceback(value, traceback);
    Ref error_type = Ref::steal(type), error = Ref::steal(value), error_traceback = Ref::steal(traceback);
    if (!PyErr_GivenExceptionMatches(error_type.get(), PyExc_Exception)) {
        PyErr_Restore(error_type.release(), error.release(), error_traceback.release());
        pyext::throw_python_error();
    }
    Ref context = require(Py_BuildValue("{sssOsO}", "message",
                                        "BatchDispatcher reader stopped by an exception; its queue is closed",
                                        "exception", error.get(), "dispatcher", self));
    Ref reported = require(PyObject_CallMethod(loop, "call_exception_handler", "O", context.get()));
}

template <TryPop try_pop>
pyext::Coroutine read_batches(Ref self, Ref loop, Ref sock)
{
    BatchDispatcher* dispatcher = as_dispatcher(self.get());
    LoopTurn turn;
    bool failed = false;
    try {
        while (may_read(dispatcher)) {
            zelto::SPSCQueueObject* queue = queue_of(dispatcher);
            Ref batch = take_batch(queue, try_pop, dispatcher->max_batch);
            if (!batch) {
                // Announce, look once more, and only then wait: a producer
                // either finds the announcement or stored before this look.
                const bool may_sleep = dispatcher->gate.announce();
                batch = take_batch(queue, try_pop, dispatcher->max_batch);
                if (!batch) {
                    // (Not a conditional expression inside co_await: GCC 12
                    // was seen to evaluate both of its arms there.)
                    Ref wait = yield_to_loop_unless(may_sleep, loop.get(), sock.get());
                    co_await pyext::await(std::move(wait));
                    dispatcher->gate.withdraw();
                    turn.restart();
                    continue;
                }
                dispatcher->gate.withdraw();
            }
            co_await pyext::await(deliver(dispatcher->callback, std::move(batch)));
            if (turn.due()) {
                co_await pyext::await(yield_to_loop());
                turn.restart();
            }
        }
    } catch (...) {
        pyext::set_python_error_from_exception();  // rethrows the unwind that ends the thread
        failed = true;
    }
    stop_delivery(dispatcher);
    if (failed)
        report_failure(self.get(), loop.get());
    co_return Ref::none();
}

Ref start_reader(PyObject* self, Ref loop, Ref sock)
{
    pyext::Coroutine coroutine = as_dispatcher(self)->variable_size
        ? read_batches<&zelto::SPSCQueueTable::try_pop_var>(Ref::borrow(self), std::move(loop), std::move(sock))
        : read_batches<&zelto::SPSCQueueTable::try_pop>(Ref::borrow(self), std::move(loop), std::move(sock));
    coroutine.set_names(names.reader, names.reader_qualname);
    return Ref::steal(coroutine.release());
}

// ---------------------------------------------------------------------------
// setup

void require_usable(const BatchDispatcher* self)
{
    if (!queue_of(self))
        pyext::raise_message(PyExc_RuntimeError, "BatchDispatcher has no queue: its __init__ has not run");
    if (forked_away(self))
        raise_inherited(class_name);
    if (!self->running)
        raise_closed(class_name);
}

void setup(PyObject* self, PyObject* host, int recvbuf)
{
    BatchDispatcher* dispatcher = as_dispatcher(self);
    require_usable(dispatcher);
    if (dispatcher->task != Py_None)
        pyext::raise_message(PyExc_RuntimeError, "BatchDispatcher is set up already");
    Ref loop = running_loop();
    if (!loop)
        pyext::raise_message(PyExc_RuntimeError, "no running event loop");
    // A setup() that fails leaves no socket behind.
    open_wake_endpoint_then(dispatcher->sock, wake_of(dispatcher), /*blocking=*/false, host, recvbuf, [&] {
        Ref coroutine = start_reader(self, loop.copy(), Ref::borrow(dispatcher->sock));
        Ref task = require(PyObject_CallMethod(loop.get(), "create_task", "O", coroutine.get()));
        pyext::replace_field(dispatcher->task, std::move(task));
    });
}

using Setup = SetupEntries<setup, default_recvbuf>;

// ---------------------------------------------------------------------------
// close

// Closes the socket on the thread of the loop that may still watch it. A
// reader waiting in sock_recv keeps the descriptor registered with the loop's
// selector: the registration goes before the socket does, or a socket that
// later gets the same number would never be watched.
void forget_and_close(PyObject* loop, PyObject* sock)
{
    if (loop) {
        Ref removed = Ref::steal(PyObject_CallMethod(loop, "remove_reader", "O", sock));
        if (!removed) {
            if (!PyErr_ExceptionMatches(PyExc_NotImplementedError))  // loops without readers
                pyext::throw_python_error();
            PyErr_Clear();
        }
    }
    Ref closed = require(PyObject_CallMethod(sock, "close", nullptr));
}

// Cancels the reader unless it is the task running now (close() called
// from the callback: the reader sees the dispatcher closed once it returns).
void cancel_reader(PyObject* task, PyObject* loop)
{
    if (pyext::to_bool(require(PyObject_CallMethodNoArgs(task, names.done)).get()))
        return;
    Ref current_task = asyncio_attribute("current_task");
    Ref current = require(PyObject_CallOneArg(current_task.get(), loop));
    if (current.get() != task)
        Ref ignored = require(PyObject_CallMethodNoArgs(task, names.cancel));
}

// _close_on_loop(task, sock): the end of a close() made on another thread,
// run by the task's loop.
PyObject* close_on_loop(PyObject*, PyObject* const* args, Py_ssize_t nargs)
{
    return pyext::guarded_object([&] {
        if (nargs != 2)
            pyext::raise_message(PyExc_TypeError, "_close_on_loop() takes exactly 2 arguments");
        Ref loop = require(PyObject_CallMethodNoArgs(args[0], names.get_loop));
        cancel_reader(args[0], loop.get());
        forget_and_close(loop.get(), args[1]);
        return Ref::none();
    });
}

PyMethodDef close_on_loop_definition = {
    "_close_on_loop", pyext::as_cfunction(close_on_loop), METH_FASTCALL,
    "Cancels the reader of a closed BatchDispatcher and closes its socket, on the reader's loop."};

// The socket of a reader that may still wait on `task`'s loop: closed here
// on that loop's own thread, handed to the loop from any other, closed here
// when the loop is closed (it watches nothing any more). Throws when the
// hand-over fails; the caller then still owns the socket.
void close_beside_reader(Ref task, PyObject* sock)
{
    Ref loop = require(PyObject_CallMethodNoArgs(task.get(), names.get_loop));
    if (running_loop().get() == loop.get()) {
        cancel_reader(task.get(), loop.get());
        forget_and_close(loop.get(), sock);
    } else if (pyext::to_bool(require(PyObject_CallMethod(loop.get(), "is_closed", nullptr)).get())) {
        forget_and_close(nullptr, sock);
    } else {
        Ref scheduled = require(
            PyObject_CallMethod(loop.get(), "call_soon_threadsafe", "OOO", close_on_loop_function, task.get(), sock));
    }
}

void close(BatchDispatcher* self)
{
    stop_delivery(self);
    // No wake-up goes out once close() has returned, and none to a socket
    // about to close.
    detach_wake_endpoint(wake_of(self));
    // Both leave the object before any Python code runs: a close() on
    // another thread meanwhile finds nothing left to do.
    Ref task = Ref::steal(std::exchange(self->task, Py_NewRef(Py_None)));
    Ref sock = Ref::steal(std::exchange(self->sock, Py_NewRef(Py_None)));
    if (sock.is_none())
        return;
    try {
        const bool reader_pending =
            !task.is_none() && !pyext::to_bool(require(PyObject_CallMethodNoArgs(task.get(), names.done)).get());
        if (reader_pending)
            close_beside_reader(std::move(task), sock.get());
        else
            forget_and_close(nullptr, sock.get());
    } catch (const pyext::PythonError&) {
        pyext::replace_field(self->sock, std::move(sock));  // for a later close()
        throw;
    }
}

PyObject* close_method(PyObject* self, PyObject*)
{
    return pyext::guarded_object([&] {
        close(as_dispatcher(self));
        return Ref::none();
    });
}

// ---------------------------------------------------------------------------
// Construction, garbage collection, destruction

constexpr zelto::BatchDispatcherTable native_table{Setup::entry, push_fixed, push_variable};

PyObject* dispatcher_new(PyTypeObject* type, PyObject*, PyObject*)
{
    PyObject* self = type->tp_alloc(type, 0);
    if (!self)
        return nullptr;
    BatchDispatcher* dispatcher = as_dispatcher(self);
    zelto::DispatcherHead& head = dispatcher->published.head;
    head.native_table = &native_table;
    head.queue = Py_NewRef(Py_None);
    init_wake_endpoint(head.wake);
    new (&dispatcher->gate) WakeGate();
    dispatcher->made_in = current_fork_generation();
    dispatcher->callback = Py_NewRef(Py_None);
    dispatcher->sock = Py_NewRef(Py_None);
    dispatcher->task = Py_NewRef(Py_None);
    dispatcher->max_batch = default_max_batch;
    dispatcher->running = 1;
    return self;  // push_fn null and variable_size false: tp_alloc zeroes
}

// The queue's family is fixed before any producer can see it, so that a
// push of the other family is refused instead of stored for a reader that
// could never pop it.
void fix_family(PyObject* queue_object, bool variable)
{
    zelto::SPSCQueueObject* queue = queue_in(queue_object);
    const char* data = nullptr;
    std::size_t len = 0;
    const int rc = variable ? queue->native_table->try_pop_var(queue, &data, &len)
                            : queue->native_table->try_pop(queue, &data, &len);
    if (rc != zelto::Full)
        pyext::raise(PyExc_RuntimeError, "BatchDispatcher: a new queue answered its first pop with %d", rc);
}

constexpr pyext::Signature<7> init_parameters{
    "__init__", {"callback", "capacity", "slot_size", "overwrite", "zerocopy", "variable_size", "max_batch"}, 1};

int dispatcher_init(PyObject* self, PyObject* args, PyObject* kwargs)
{
    return pyext::guarded_status([&] {
        const pyext::Arguments<7> arguments = pyext::parse(init_parameters, args, kwargs);
        PyObject* callback = arguments[0];
        PyObject* max_batch = arguments[6];
        BatchDispatcher* dispatcher = as_dispatcher(self);
        // Producers may hold the queue of a first __init__: it stays.
        refuse_second_init(queue_of(dispatcher) != nullptr, class_name);
        if (!dispatcher->running)
            pyext::raise_message(PyExc_RuntimeError, "BatchDispatcher is closed");
        const QueueSettings settings = read_queue_settings(init_parameters, arguments);
        const bool variable = settings.variable_size;
        const std::size_t batch_limit = max_batch ? pyext::to_size_t(max_batch) : default_max_batch;
        if (batch_limit == 0)
            pyext::raise_message(PyExc_ValueError, "max_batch must be at least 1");
        if (batch_limit > static_cast<std::size_t>(PY_SSIZE_T_MAX))
            pyext::raise_message(PyExc_OverflowError, "max_batch is too large");

        Ref queue =
            new_queue_once(dispatcher->published.head.queue, class_name, settings, QueueCall::keywords_but_blocking);
        fix_family(queue.get(), variable);
        pyext::assign_field(dispatcher->callback, callback);
        dispatcher->variable_size = variable;
        dispatcher->max_batch = batch_limit;
        dispatcher->made_in = current_fork_generation();
        dispatcher->published.push_fn = variable ? push_variable : push_fixed;
        pyext::replace_field(dispatcher->published.head.queue, std::move(queue));
    });
}

using Fields = LoopDispatcherFields<BatchDispatcher>;

void dispatcher_finalize(PyObject* self) { finalize_through_close(self, dealloc_description); }

void dispatcher_dealloc(PyObject* self)
{
    if (PyObject_CallFinalizerFromDealloc(self) < 0)
        return;  // resurrected by close()
    PyObject_GC_UnTrack(self);
    BatchDispatcher* dispatcher = as_dispatcher(self);
    Fields::release(self);
    dispatcher->gate.~WakeGate();
    Py_TYPE(self)->tp_free(self);
}

PyMethodDef dispatcher_methods[] = {
    {"setup", pyext::as_cfunction(Setup::method), METH_FASTCALL | METH_KEYWORDS,
     "BatchDispatcher.setup(self, str host='127.0.0.1', int recvbuf=0) -> None"},
    {"close", close_method, METH_NOARGS, "BatchDispatcher.close(self) -> None"},
    pyext::refuse_reduce_method,
    pyext::refuse_setstate_method,
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Repr: the state, then the options in the constructor's order (the queue
// keeps its own).

const char* state_word(const BatchDispatcher* self)
{
    if (!self->running)  // close() takes the task out; a reader that ended leaves it
        return self->task == Py_None ? "closed" : "stopped";
    if (!queue_of(self))
        return "uninitialized";
    return self->task == Py_None ? "new" : "running";
}

PyObject* dispatcher_repr(PyObject* self)
{
    return pyext::guarded_object([&] {
        const BatchDispatcher* dispatcher = as_dispatcher(self);
        pyext::Repr repr(self);
        repr.word(state_word(dispatcher));
        Ref queue = Ref::borrow(dispatcher->published.head.queue);  // held while Python reads it
        if (queue_in(queue.get())) {
            repr.attributes(queue.get(), {"capacity", "slot_size", "overwrite", "zerocopy"});
            repr.flag("variable_size", dispatcher->variable_size);
            repr.number("max_batch", dispatcher->max_batch);
        }
        return repr.finish();
    });
}

PyTypeObject dispatcher_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "zelto.utils.ductwell.ductwell.BatchDispatcher",
    .tp_basicsize = zelto::batch_dispatcher_basicsize,
    .tp_dealloc = dispatcher_dealloc,
    .tp_repr = dispatcher_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "BatchDispatcher(callback, size_t capacity=16384, size_t slot_size=2048, bool overwrite=False, "
              "bool zerocopy=False, bool variable_size=False, size_t max_batch=1024)",
    .tp_traverse = Fields::traverse,
    .tp_clear = Fields::clear,
    .tp_methods = dispatcher_methods,
    .tp_init = dispatcher_init,
    .tp_new = dispatcher_new,
    .tp_finalize = dispatcher_finalize,
};

}  // namespace

void add_batch_dispatcher(PyObject* module)
{
    intern_names();
    watch_forks();                   // the push entries compare fork generations
    pyext::native_coroutine_type();  // readied now, so that a failure shows at import
    Ref owner = require(PyUnicode_FromString(module_name));
    close_on_loop_function = require(PyCFunction_NewEx(&close_on_loop_definition, nullptr, owner.get())).release();
    pyext::add_type(module, &dispatcher_type);
    describe_queue_options(module, class_name, init_parameters);
    pyext::publish_native_table(&dispatcher_type, &native_table);
}

}  // namespace ductwell
