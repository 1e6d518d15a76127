// AsyncDispatcher: messages from native producers to a coroutine callback on
// an asyncio event loop.
//
// Producers push through the wake-up entries (wake_endpoint.hpp) from any
// thread without the GIL. On the loop, one reader task drains the queue,
// awaiting callback(bytes) once per message, and sleeps in the loop's own
// socket receive while the queue is empty. close() may come from any thread
// that holds the GIL: on the loop's own thread it stops the reader and closes
// the socket at once, from another it hands both to the task's loop. A
// reader that fails closes the dispatcher and is reported through the loop's
// exception handler (lifecycle.hpp has the rules every channel follows).
#include <pyext/args.hpp>
#include <pyext/convert.hpp>
#include <pyext/coroutine.hpp>
#include <pyext/coroutine_method.hpp>
#include <pyext/error.hpp>
#include <pyext/gil.hpp>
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

#include <cstddef>
#include <cstdint>
#include <utility>

namespace ductwell {

namespace {

using pyext::Ref;
using pyext::require;

struct AsyncDispatcher {
    zelto::AsyncDispatcherObject published;  // head (table, queue, wake) and push_fn
    PyObject* callback;
    PyObject* sock;
    PyObject* task;
    std::int32_t running;  // written and read with the GIL held (and in a forked child)
    std::int32_t variable_size;
    ForkGeneration made_in;  // the process __init__ ran in (lifecycle.hpp)
};

// Native callers are built against the published size; the rest is private.
static_assert(sizeof(AsyncDispatcher) <= zelto::async_dispatcher_basicsize);

AsyncDispatcher* as_dispatcher(PyObject* self) { return reinterpret_cast<AsyncDispatcher*>(self); }

zelto::SPSCQueueObject* queue_of(const AsyncDispatcher* self) { return queue_in(self->published.head.queue); }
zelto::WakeEndpoint& wake_of(AsyncDispatcher* self) { return self->published.head.wake; }

constexpr const char* class_name = "AsyncDispatcher";
constexpr const char* dealloc_description = "zelto.utils.ductwell.ductwell.AsyncDispatcher.__dealloc__";
constexpr const char* finalizer_dealloc_description = "zelto.utils.ductwell.ductwell._finalize.__dealloc__";
constexpr int default_recvbuf = 16777216;
constexpr std::uint32_t messages_per_voluntary_yield = 128;

// Names used per message or per wake-up, interned once at import.
struct Names {
    PyObject* sock_recv;
    PyObject* get_loop;
    PyObject* call_soon_threadsafe;
    PyObject* done;
    PyObject* cancel;
    PyObject* cancelled;
    PyObject* exception;
    PyObject* add_done_callback;
    PyObject* call_exception_handler;
    PyObject* cancelled_error;  // asyncio.CancelledError, not a name
};
Names names;

void intern_names()
{
    auto intern = [](const char* text) { return require(PyUnicode_InternFromString(text)).release(); };
    names = {intern("sock_recv"),
             intern("get_loop"),
             intern("call_soon_threadsafe"),
             intern("done"),
             intern("cancel"),
             intern("cancelled"),
             intern("exception"),
             intern("add_done_callback"),
             intern("call_exception_handler")};
    Ref asyncio = require(PyImport_ImportModule("asyncio"));
    names.cancelled_error = require(PyObject_GetAttrString(asyncio.get(), "CancelledError")).release();
}

// ---------------------------------------------------------------------------
// The reader coroutines.

// callback(bytes copy of the message): the copy is made before anything
// else runs, and it is not held while the result is awaited.
Ref deliver(PyObject* callback, const char* data, std::size_t len)
{
    Ref message = require(PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(len)));
    Ref keep_callback = Ref::borrow(callback);  // the call may replace the field
    return require(PyObject_CallOneArg(keep_callback.get(), message.get()));
}

Ref wait_for_wakeup(PyObject* loop, PyObject* sock)
{
    Ref one = require(PyLong_FromLong(1));
    return require(PyObject_CallMethodObjArgs(loop, names.sock_recv, sock, one.get(), nullptr));
}

Ref voluntary_yield()
{
    Ref sleep = asyncio_attribute("sleep");
    Ref zero = require(PyLong_FromLong(0));
    return require(PyObject_CallOneArg(sleep.get(), zero.get()));
}

// A reader that failed leaves nobody to deliver: the dispatcher closes, so
// that producers get Closed from now on instead of filling a queue nobody
// reads. Needs no Python call.
void stop_reading(AsyncDispatcher* self) noexcept
{
    self->running = 0;
    if (zelto::SPSCQueueObject* queue = queue_of(self))
        queue->native_table->close(queue);
}

// A reader that was cancelled (or closed unfinished) did not fail: the
// dispatcher stays open, and setup() may start another reader that takes
// the rest. With the reader's exception set.
bool reader_was_stopped() noexcept
{
    return PyErr_ExceptionMatches(names.cancelled_error) || PyErr_ExceptionMatches(PyExc_GeneratorExit);
}

// One message at a time, in queue order: the next is taken only once the
// callback's awaitable has completed. An error ends the reader, and its task
// holds it; the dispatcher is closed first (its task's done callback reports
// the error). A dispatcher without a queue (its constructor never ran, or the
// collector cleared it) has nothing to read.
template <int (*zelto::SPSCQueueTable::*try_pop)(zelto::SPSCQueueObject*, const char**, std::size_t*)>
pyext::Coroutine read_messages(Ref self, Ref loop, Ref sock)
{
    AsyncDispatcher* dispatcher = as_dispatcher(self.get());
    std::uint32_t delivered = 0;
    try {
        while (dispatcher->running) {
            zelto::SPSCQueueObject* queue = queue_of(dispatcher);
            if (!queue)
                break;
            const char* data = nullptr;
            std::size_t len = 0;
            if ((queue->native_table->*try_pop)(queue, &data, &len) != zelto::Stored) {
                co_await pyext::await(wait_for_wakeup(loop.get(), sock.get()));
                continue;
            }
            co_await pyext::await(deliver(dispatcher->callback, data, len));
            delivered = (delivered + 1) % messages_per_voluntary_yield;
            if (delivered == 0)
                co_await pyext::await(voluntary_yield());
        }
    } catch (const pyext::PythonError&) {
        if (!reader_was_stopped())
            stop_reading(dispatcher);
        throw;
    }
    co_return Ref::none();
}

// The reader task's done callback, bound to the dispatcher: a reader that
// failed is reported at once, through its loop's exception handler, and its
// exception counts as retrieved (no "Task exception was never retrieved" at
// exit). A KeyboardInterrupt or SystemExit is not: asyncio raises those out
// of the loop already. A reader of a subclass gets the same closing as ours.
PyObject* reader_done(PyObject* self, PyObject* task)
{
    return pyext::guarded_object([&] {
        Ref cancelled = require(PyObject_CallMethodNoArgs(task, names.cancelled));
        if (pyext::to_bool(cancelled.get()))
            return Ref::none();
        Ref exception = require(PyObject_CallMethodNoArgs(task, names.exception));
        if (exception.is_none())
            return Ref::none();
        stop_reading(as_dispatcher(self));
        if (!PyObject_TypeCheck(exception.get(), reinterpret_cast<PyTypeObject*>(PyExc_Exception)))
            return Ref::none();
        Ref loop = require(PyObject_CallMethodNoArgs(task, names.get_loop));
        Ref context = require(Py_BuildValue(
            "{s:s,s:O,s:O}", "message",
            "AsyncDispatcher: the reader ended with an exception; the dispatcher is closed and refuses pushes",
            "exception", exception.get(), "future", task));
        require(PyObject_CallMethodOneArg(loop.get(), names.call_exception_handler, context.get()));
        return Ref::none();
    });
}

PyMethodDef reader_done_method = {"_reader_done", reader_done, METH_O, nullptr};

constexpr pyext::Signature<2> reader_parameters{"__reader", {"loop", "sock"}, 2};
constexpr pyext::Signature<2> reader_var_parameters{"__reader_var", {"loop", "sock"}, 2};

const pyext::CoroutineMethodDef reader_methods[] = {
    {"__reader", "AsyncDispatcher.__reader(self, loop, sock)",
     pyext::coroutine_factory<reader_parameters, read_messages<&zelto::SPSCQueueTable::try_pop>>},
    {"__reader_var", "AsyncDispatcher.__reader_var(self, loop, sock)",
     pyext::coroutine_factory<reader_var_parameters, read_messages<&zelto::SPSCQueueTable::try_pop_var>>},
};

// ---------------------------------------------------------------------------
// setup

void require_queue(const AsyncDispatcher* self)
{
    if (!queue_of(self))
        pyext::raise_message(PyExc_RuntimeError, "AsyncDispatcher has no queue: its __init__ has not run");
}

bool inherited(const AsyncDispatcher* self) { return inherited_through_fork(self->made_in); }

// A reader of a closed dispatcher (by close(), by a failed reader, or in a
// forked child) would find a closed queue: nothing would ever be delivered.
void require_open(const AsyncDispatcher* self)
{
    require_queue(self);
    if (inherited(self))
        raise_inherited(class_name);
    if (!self->running)
        raise_closed(class_name);
}

void setup(PyObject* self, PyObject* host, int recvbuf)
{
    AsyncDispatcher* dispatcher = as_dispatcher(self);
    require_open(dispatcher);
    open_wake_endpoint(dispatcher->sock, wake_of(dispatcher), /*blocking=*/false, host, recvbuf);
    Ref loop = asyncio_attribute("get_running_loop");
    loop = require(PyObject_CallNoArgs(loop.get()));
    // Looked up by name, so that a subclass may replace the reader.
    const char* reader = dispatcher->variable_size ? "_AsyncDispatcher__reader_var" : "_AsyncDispatcher__reader";
    Ref coroutine = require(PyObject_CallMethod(self, reader, "OO", loop.get(), dispatcher->sock));
    Ref task = require(PyObject_CallMethod(loop.get(), "create_task", "O", coroutine.get()));
    // A previous reader task is not cancelled.
    pyext::replace_field(dispatcher->task, task.copy());
    Ref on_done = require(PyCFunction_New(&reader_done_method, self));
    require(PyObject_CallMethodOneArg(task.get(), names.add_done_callback, on_done.get()));
}

using Setup = SetupEntries<setup, default_recvbuf>;

// ---------------------------------------------------------------------------
// close

// The inner function `_finalize` of close(): run on the task's loop, it
// cancels the task unless it is done already, and closes the socket there.
//
// The socket must not close before the loop has forgotten it: a reader
// waiting in sock_recv keeps the descriptor registered with the loop's
// selector, and a socket that a later setup() opens under the same number
// would then only replace the registration's data, never be watched, and
// never wake its reader. So the registration is removed, on the loop's own
// thread, before the socket closes.
struct Finalizer {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* task;
    PyObject* sock;  // closed by the call; None once closed
};

Finalizer* as_finalizer(PyObject* self) { return reinterpret_cast<Finalizer*>(self); }

void forget_and_close(PyObject* loop, PyObject*& sock_field)
{
    if (sock_field == Py_None)
        return;
    Ref sock = Ref::borrow(sock_field);
    pyext::clear_to_none(sock_field);
    if (loop) {
        Ref removed = Ref::steal(PyObject_CallMethod(loop, "remove_reader", "O", sock.get()));
        if (!removed && !PyErr_ExceptionMatches(PyExc_NotImplementedError))  // loops without readers
            pyext::throw_python_error();
        PyErr_Clear();
    }
    Ref closed = require(PyObject_CallMethod(sock.get(), "close", nullptr));
}

PyObject* finalize_call(PyObject* self, PyObject* const*, std::size_t nargsf, PyObject* kwnames)
{
    return pyext::guarded_object([&] {
        if (PyVectorcall_NARGS(nargsf) != 0 || (kwnames && PyTuple_GET_SIZE(kwnames) != 0))
            pyext::raise_message(PyExc_TypeError, "_finalize() takes 0 positional arguments");
        Finalizer* finalizer = as_finalizer(self);
        Ref task = Ref::borrow(finalizer->task);
        Ref done = require(PyObject_CallMethodNoArgs(task.get(), names.done));
        if (!pyext::to_bool(done.get()))
            Ref ignored = require(PyObject_CallMethodNoArgs(task.get(), names.cancel));
        Ref loop = require(PyObject_CallMethodNoArgs(task.get(), names.get_loop));
        forget_and_close(loop.get(), finalizer->sock);
        return Ref::none();
    });
}

int finalizer_traverse(PyObject* self, visitproc visit, void* arg) noexcept
{
    Py_VISIT(as_finalizer(self)->task);
    Py_VISIT(as_finalizer(self)->sock);
    return 0;
}

int finalizer_clear(PyObject* self)
{
    pyext::clear_to_none(as_finalizer(self)->task);
    pyext::clear_to_none(as_finalizer(self)->sock);
    return 0;
}

// A _finalize that never ran (its loop was dropped unrun) still closes the
// socket it was handed.
void finalizer_dealloc(PyObject* self)
{
    PyObject_GC_UnTrack(self);
    Finalizer* finalizer = as_finalizer(self);
    if (finalizer->sock && finalizer->sock != Py_None) {
        pyext::SavedError pending;
        pyext::guarded_void([&] { forget_and_close(nullptr, finalizer->sock); });
        if (PyErr_Occurred())
            pyext::report_unraisable(finalizer_dealloc_description);  // not `self`: its count is zero
    }
    Py_CLEAR(finalizer->task);
    Py_CLEAR(finalizer->sock);
    PyObject_GC_Del(self);
}

PyObject* finalizer_repr(PyObject* self) noexcept
{
    return PyUnicode_FromFormat("<function close.<locals>._finalize at %p>", self);
}

PyObject* finalizer_name(PyObject*, void*) noexcept { return PyUnicode_FromString("_finalize"); }
PyObject* finalizer_qualname(PyObject*, void*) noexcept { return PyUnicode_FromString("close.<locals>._finalize"); }

PyGetSetDef finalizer_properties[] = {
    {"__name__", finalizer_name, nullptr, nullptr, nullptr},
    {"__qualname__", finalizer_qualname, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject finalizer_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "zelto.utils.ductwell.ductwell._finalize",
    .tp_basicsize = sizeof(Finalizer),
    .tp_dealloc = finalizer_dealloc,
    .tp_vectorcall_offset = offsetof(Finalizer, vectorcall),
    .tp_repr = finalizer_repr,
    .tp_call = PyVectorcall_Call,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL,
    .tp_doc = "Cancels the reader task of a closed AsyncDispatcher and closes its socket, on the task's loop.",
    .tp_traverse = finalizer_traverse,
    .tp_clear = finalizer_clear,
    .tp_getset = finalizer_properties,
};

// The socket is handed over once the wake-up handle is detached.
Ref make_finalizer(Ref task)
{
    Finalizer* finalizer = PyObject_GC_New(Finalizer, &finalizer_type);
    if (!finalizer)
        pyext::throw_python_error();
    finalizer->vectorcall = finalize_call;
    finalizer->task = task.release();
    finalizer->sock = Py_NewRef(Py_None);
    PyObject_GC_Track(finalizer);
    return Ref::steal(reinterpret_cast<PyObject*>(finalizer));
}

// The queue's close and the last wake-up need no GIL, and the queue's close
// may wait for a producer inside it. The queue is held meanwhile, so that a
// thread replacing the field cannot free it.
void stop_queue(AsyncDispatcher* self)
{
    Ref queue = Ref::borrow(self->published.head.queue);
    zelto::SPSCQueueObject* queue_object = queue_in(queue.get());
    if (!queue_object) {
        send_wakeup(&wake_of(self));
        return;
    }
    pyext::WithoutGil unlocked;
    queue_object->native_table->close(queue_object);
    send_wakeup(&wake_of(self));
}

// Cancellation goes to the task's own loop, whichever thread closes, and
// so does the socket while a reader may still be registered with that loop.
// Returns whether the socket was handed over.
bool hand_reader_to_loop(AsyncDispatcher* self)
{
    if (self->task == Py_None)
        return false;
    Ref task = Ref::steal(std::exchange(self->task, Py_NewRef(Py_None)));
    // A finished task has nothing to cancel and no reader registered, and
    // its loop may be closed already (a dispatcher that outlives
    // asyncio.run()), where scheduling would only fail.
    if (pyext::to_bool(require(PyObject_CallMethodNoArgs(task.get(), names.done)).get()))
        return false;
    Ref loop = require(PyObject_CallMethodNoArgs(task.get(), names.get_loop));
    Ref finalizer = make_finalizer(std::move(task));
    // The handle goes first, and in-flight wake-ups end, before anyone
    // closes the socket. It then belongs to _finalize before that is
    // scheduled: scheduling wakes the loop and lets go of the GIL (the
    // wake-up write), and the loop's thread may run _finalize from then on.
    detach_wake_endpoint(wake_of(self));
    PyObject*& handed_sock = as_finalizer(finalizer.get())->sock;
    std::swap(handed_sock, self->sock);
    if (!Ref::steal(PyObject_CallMethodOneArg(loop.get(), names.call_soon_threadsafe, finalizer.get()))) {
        std::swap(handed_sock, self->sock);  // not scheduled: the socket stays, for a later close()
        pyext::throw_python_error();
    }
    return true;
}

// close() on the reader's own loop does at once what _finalize would do
// there: cancels the task and takes the socket off the loop, then closes it.
// Returns false when the reader's loop is not running on this thread.
bool stop_reader_here(AsyncDispatcher* self)
{
    if (self->task == Py_None)
        return false;
    Ref loop = require(PyObject_CallMethodNoArgs(self->task, names.get_loop));
    Ref here = running_loop();
    if (here.get() != loop.get())
        return false;
    Ref task = Ref::steal(std::exchange(self->task, Py_NewRef(Py_None)));
    if (!pyext::to_bool(require(PyObject_CallMethodNoArgs(task.get(), names.done)).get()))
        require(PyObject_CallMethodNoArgs(task.get(), names.cancel));
    detach_wake_endpoint(wake_of(self));
    forget_and_close(loop.get(), self->sock);
    return true;
}

// In a forked child the task and its loop are the parent's: nothing runs
// them here, and the loop's selector is shared with the parent, where a
// reader removed from it would never wake again. They are left alone; the
// socket closed here is only this process's copy.
void let_go_of_inherited_reader(AsyncDispatcher* self)
{
    pyext::clear_to_none(self->task);
    close_wake_socket(self->sock, wake_of(self));
}

void close(AsyncDispatcher* self)
{
    self->running = 0;
    stop_queue(self);
    if (inherited(self)) {
        let_go_of_inherited_reader(self);
        return;
    }
    if (!stop_reader_here(self) && !hand_reader_to_loop(self)) {
        // The handle goes first, and in-flight wake-ups end before the
        // socket closes: a producer never writes into a reused descriptor.
        close_wake_socket(self->sock, wake_of(self));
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

constexpr zelto::AsyncDispatcherTable native_table{Setup::entry, push_and_wake, push_var_and_wake};

PyObject* dispatcher_new(PyTypeObject* type, PyObject*, PyObject*)
{
    PyObject* self = type->tp_alloc(type, 0);
    if (!self)
        return nullptr;
    AsyncDispatcher* dispatcher = as_dispatcher(self);
    zelto::DispatcherHead& head = dispatcher->published.head;
    head.native_table = &native_table;
    head.queue = Py_NewRef(Py_None);
    init_wake_endpoint(head.wake);
    dispatcher->callback = Py_NewRef(Py_None);
    dispatcher->sock = Py_NewRef(Py_None);
    dispatcher->task = Py_NewRef(Py_None);
    dispatcher->running = 1;
    dispatcher->made_in = current_fork_generation();
    return self;  // push_fn null and variable_size false: tp_alloc zeroes
}

// In a forked child, before anything of it runs (lifecycle.hpp): the
// reader's loop is the parent's, so nothing would deliver. Pushes get Closed,
// and no datagram goes to the socket shared with the parent. A sender that
// was in flight in the parent never finishes here.
void close_in_forked_child(PyObject* self) noexcept
{
    AsyncDispatcher* dispatcher = as_dispatcher(self);
    stop_reading(dispatcher);
    wake_of(dispatcher).fd.store(zelto::no_socket);
    wake_of(dispatcher).senders_in_flight.store(0);
}

constexpr pyext::Signature<6> init_parameters{
    "__init__", {"callback", "capacity", "slot_size", "overwrite", "zerocopy", "variable_size"}, 1};

int dispatcher_init(PyObject* self, PyObject* args, PyObject* kwargs)
{
    return pyext::guarded_status([&] {
        const pyext::Arguments<6> arguments = pyext::parse(init_parameters, args, kwargs);
        PyObject* callback = arguments[0];
        const QueueSettings settings = read_queue_settings(init_parameters, arguments);
        const bool variable = settings.variable_size;

        AsyncDispatcher* dispatcher = as_dispatcher(self);
        Ref queue =
            new_queue_once(dispatcher->published.head.queue, class_name, settings, QueueCall::keywords_but_blocking);
        register_for_fork(self, close_in_forked_child);
        dispatcher->made_in = current_fork_generation();
        pyext::replace_field(dispatcher->published.head.queue, std::move(queue));
        dispatcher->variable_size = variable;
        pyext::assign_field(dispatcher->callback, callback);
        dispatcher->published.push_fn = variable ? push_var_and_wake : push_and_wake;
    });
}

using Fields = LoopDispatcherFields<AsyncDispatcher>;

void dispatcher_finalize(PyObject* self) { finalize_through_close(self, dealloc_description); }

void dispatcher_dealloc(PyObject* self)
{
    if (PyObject_CallFinalizerFromDealloc(self) < 0)
        return;  // resurrected by close()
    PyObject_GC_UnTrack(self);
    unregister_for_fork(self);
    Fields::release(self);
    Py_TYPE(self)->tp_free(self);
}

PyMethodDef dispatcher_methods[] = {
    {"setup", pyext::as_cfunction(Setup::method), METH_FASTCALL | METH_KEYWORDS,
     "AsyncDispatcher.setup(self, str host='127.0.0.1', int recvbuf=16777216) -> void"},
    {"close", close_method, METH_NOARGS, "AsyncDispatcher.close(self) -> None"},
    pyext::refuse_reduce_method,
    pyext::refuse_setstate_method,
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------------------
// Repr: the state, then the options in the constructor's order (the queue
// keeps its own).

const char* state_word(const AsyncDispatcher* self)
{
    if (!self->running)
        return "closed";
    if (!queue_of(self))
        return "uninitialized";
    if (self->task == Py_None)
        return "new";
    // A failing callback closes the dispatcher; a reader that ended while it
    // stayed open was cancelled.
    Ref task = Ref::borrow(self->task);
    const bool done = pyext::to_bool(require(PyObject_CallMethodNoArgs(task.get(), names.done)).get());
    return done ? "stopped" : "running";
}

PyObject* dispatcher_repr(PyObject* self)
{
    return pyext::guarded_object([&] {
        const AsyncDispatcher* dispatcher = as_dispatcher(self);
        pyext::Repr repr(self);
        repr.word(state_word(dispatcher));
        Ref queue = Ref::borrow(dispatcher->published.head.queue);  // held while Python reads it
        if (queue_in(queue.get())) {
            repr.attributes(queue.get(), {"capacity", "slot_size", "overwrite", "zerocopy"});
            repr.flag("variable_size", dispatcher->variable_size);
        }
        return repr.finish();
    });
}

PyTypeObject dispatcher_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "zelto.utils.ductwell.ductwell.AsyncDispatcher",
    .tp_basicsize = zelto::async_dispatcher_basicsize,
    .tp_dealloc = dispatcher_dealloc,
    .tp_repr = dispatcher_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "AsyncDispatcher(callback, size_t capacity=16384, size_t slot_size=2048, bool overwrite=False, "
              "bool zerocopy=False, bool variable_size=False)",
    .tp_traverse = Fields::traverse,
    .tp_clear = Fields::clear,
    .tp_methods = dispatcher_methods,
    .tp_init = dispatcher_init,
    .tp_new = dispatcher_new,
    .tp_finalize = dispatcher_finalize,
};

}  // namespace

void add_async_dispatcher(PyObject* module)
{
    intern_names();
    pyext::require_status(PyType_Ready(&finalizer_type));
    pyext::add_type(module, &dispatcher_type);
    describe_queue_options(module, class_name, init_parameters);
    pyext::add_coroutine_methods(&dispatcher_type, reader_methods);
    pyext::publish_native_table(&dispatcher_type, &native_table);
}

}  // namespace ductwell
