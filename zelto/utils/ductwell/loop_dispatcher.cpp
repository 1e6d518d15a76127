#include "loop_dispatcher.hpp"

#include <pyext/convert.hpp>
#include <pyext/error.hpp>
#include <pyext/gil.hpp>

#include "dispatcher_setup.hpp"
#include "parts.hpp"

#include <cstddef>
#include <cstring>
#include <utility>

namespace ductwell {

namespace {

using pyext::Ref;
using pyext::require;

// Names used per wake-up or per close, interned once at import.
struct Names {
    PyObject* sock_recv;
    PyObject* sleep;
    PyObject* get_loop;
    PyObject* create_task;
    PyObject* call_soon_threadsafe;
    PyObject* done;
    PyObject* cancel;
    PyObject* cancelled;
    PyObject* exception;
    PyObject* add_done_callback;
    PyObject* call_exception_handler;
    PyObject* remove_reader;
    PyObject* is_running;
    PyObject* is_closed;
    PyObject* current_task;
    PyObject* close;
};
Names names;

bool call_is_true(PyObject* object, PyObject* method)
{
    return pyext::to_bool(require(PyObject_CallMethodNoArgs(object, method)).get());
}

// Closes the socket once `loop` (null: none) has forgotten it. A reader
// waiting in sock_recv keeps the descriptor registered with the loop's
// selector: the registration goes before the socket does, or a socket that
// later gets the same number would only replace the registration's data,
// never be watched, and never wake its reader. So this runs on the loop's own
// thread, or where the loop can never run again.
void forget_and_close(PyObject* loop, PyObject*& sock_field)
{
    if (sock_field == Py_None)
        return;
    Ref sock = Ref::borrow(sock_field);
    pyext::clear_to_none(sock_field);
    if (loop) {
        Ref removed = Ref::steal(PyObject_CallMethodOneArg(loop, names.remove_reader, sock.get()));
        if (!removed) {
            if (!PyErr_ExceptionMatches(PyExc_NotImplementedError))  // loops without readers
                pyext::throw_python_error();
            PyErr_Clear();
        }
    }
    Ref closed = require(PyObject_CallMethodNoArgs(sock.get(), names.close));
}

// ---------------------------------------------------------------------------
// _finalize: the end of a close() made away from the reader's running loop,
// run by that loop. It cancels the task unless it is done, and closes the
// socket there.

struct Finalizer {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* task;
    PyObject* sock;  // closed by the call; None once closed
};

Finalizer* as_finalizer(PyObject* self) { return reinterpret_cast<Finalizer*>(self); }

constexpr const char* finalizer_dealloc_description = "zelto.utils.ductwell.ductwell._finalize.__dealloc__";

PyObject* finalize_call(PyObject* self, PyObject* const*, std::size_t nargsf, PyObject* kwnames)
{
    return pyext::guarded_object([&] {
        if (PyVectorcall_NARGS(nargsf) != 0 || (kwnames && PyTuple_GET_SIZE(kwnames) != 0))
            pyext::raise_message(PyExc_TypeError, "_finalize() takes 0 positional arguments");
        Finalizer* finalizer = as_finalizer(self);
        Ref task = Ref::borrow(finalizer->task);
        if (!call_is_true(task.get(), names.done))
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
    .tp_doc = "Cancels the reader task of a closed dispatcher and closes its socket, on the task's loop.",
    .tp_traverse = finalizer_traverse,
    .tp_clear = finalizer_clear,
    .tp_getset = finalizer_properties,
};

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

// ---------------------------------------------------------------------------
// close()

// The reader's loop runs on another thread: cancellation, and the socket
// while the reader may be registered with that loop, go to it. The handle
// goes first, and in-flight wake-ups end, before anyone closes the socket;
// the socket then belongs to _finalize before that is scheduled (scheduling
// lets go of the GIL, and the loop's thread may run _finalize from then on).
// A loop closed meanwhile refuses: it can never run the reader again, and
// the socket closes here.
void hand_reader_to_loop(LoopDispatcher* self, Ref task, PyObject* loop)
{
    Ref finalizer = make_finalizer(std::move(task));
    detach_wake_endpoint(self->published.head.wake);
    PyObject*& handed_sock = as_finalizer(finalizer.get())->sock;
    std::swap(handed_sock, self->sock);
    if (Ref::steal(PyObject_CallMethodOneArg(loop, names.call_soon_threadsafe, finalizer.get())))
        return;
    std::swap(handed_sock, self->sock);
    if (!PyErr_ExceptionMatches(PyExc_RuntimeError) || !call_is_true(loop, names.is_closed))
        pyext::throw_python_error();  // the socket stays, for a later close()
    PyErr_Clear();
    forget_and_close(nullptr, self->sock);
}

// Cancels the reader unless it is the task running now (close() called
// from its callback: the reader finds its life ended once the callback
// returns).
void cancel_reader(PyObject* task, PyObject* loop)
{
    Ref current_task = asyncio_attribute("current_task");
    Ref current = require(PyObject_CallOneArg(current_task.get(), loop));
    if (current.get() != task)
        Ref ignored = require(PyObject_CallMethodNoArgs(task, names.cancel));
}

// A reader that has not finished, on `loop`.
void stop_reader(LoopDispatcher* self, Ref task)
{
    Ref loop = require(PyObject_CallMethodNoArgs(task.get(), names.get_loop));
    Ref here = running_loop();
    if (here.get() == loop.get()) {
        cancel_reader(task.get(), loop.get());
        detach_wake_endpoint(self->published.head.wake);
        forget_and_close(loop.get(), self->sock);
        return;
    }
    if (!call_is_true(loop.get(), names.is_running)) {
        // Stopped or closed: the reader is suspended, and runs again only if
        // the loop does (which needs the GIL that this thread holds). What
        // it would have found left is counted here.
        discard_rest(*self->life.share(), queue_of(self), self->variable_size);
        if (call_is_true(loop.get(), names.is_closed)) {
            detach_wake_endpoint(self->published.head.wake);
            forget_and_close(nullptr, self->sock);
            return;
        }
    }
    hand_reader_to_loop(self, std::move(task), loop.get());
}

// ---------------------------------------------------------------------------
// The reader's end

// The class's name, as type(self).__name__ says it.
const char* short_type_name(PyObject* self)
{
    const char* name = Py_TYPE(self)->tp_name;
    const char* dot = std::strrchr(name, '.');
    return dot ? dot + 1 : name;
}

// The reader task's done callback, bound to the dispatcher. The life ends
// (a reader of a subclass gets the same end as ours), and a reader that
// failed is reported at once, through its loop's exception handler, its
// exception counting as retrieved (no "Task exception was never retrieved"
// at exit). A KeyboardInterrupt or SystemExit is not: asyncio raises those
// out of the loop already.
PyObject* reader_done(PyObject* self, PyObject* task)
{
    return pyext::guarded_object([&] {
        reader_ended(as_loop_dispatcher(self));
        if (call_is_true(task, names.cancelled))
            return Ref::none();
        Ref exception = require(PyObject_CallMethodNoArgs(task, names.exception));
        if (exception.is_none()
            || !PyObject_TypeCheck(exception.get(), reinterpret_cast<PyTypeObject*>(PyExc_Exception)))
            return Ref::none();
        Ref loop = require(PyObject_CallMethodNoArgs(task, names.get_loop));
        Ref message = require(
            PyUnicode_FromFormat("%s: the reader ended with an exception; the dispatcher is closed and refuses pushes",
                                 short_type_name(self)));
        Ref context = require(Py_BuildValue("{s:O,s:O,s:O,s:O}", "message", message.get(), "exception", exception.get(),
                                            "future", task, "dispatcher", self));
        require(PyObject_CallMethodOneArg(loop.get(), names.call_exception_handler, context.get()));
        return Ref::none();
    });
}

PyMethodDef reader_done_method = {"_reader_done", reader_done, METH_O, nullptr};

// The reader task on `loop`, with reader_done to follow it. Should the done
// callback fail to attach, the task is cancelled before it ever runs.
Ref start_reader(PyObject* self, const LoopDispatcherClass& type, PyObject* loop)
{
    LoopDispatcher* dispatcher = as_loop_dispatcher(self);
    Ref sock = Ref::borrow(dispatcher->sock);
    Ref coroutine = type.make_reader(self, loop, sock.get());
    Ref task = require(PyObject_CallMethodOneArg(loop, names.create_task, coroutine.get()));
    Ref on_done = require(PyCFunction_New(&reader_done_method, self));
    if (!Ref::steal(PyObject_CallMethodOneArg(task.get(), names.add_done_callback, on_done.get()))) {
        pyext::SavedError failure;
        Ref ignored = Ref::steal(PyObject_CallMethodNoArgs(task.get(), names.cancel));
        PyErr_Clear();
    }
    if (PyErr_Occurred())
        pyext::throw_python_error();
    return task;
}

}  // namespace

void ready_loop_dispatchers()
{
    static bool ready = false;
    if (ready)
        return;
    auto intern = [](const char* text) { return require(PyUnicode_InternFromString(text)).release(); };
    names = {intern("sock_recv"),
             intern("sleep"),
             intern("get_loop"),
             intern("create_task"),
             intern("call_soon_threadsafe"),
             intern("done"),
             intern("cancel"),
             intern("cancelled"),
             intern("exception"),
             intern("add_done_callback"),
             intern("call_exception_handler"),
             intern("remove_reader"),
             intern("is_running"),
             intern("is_closed"),
             intern("current_task"),
             intern("close")};
    pyext::require_status(PyType_Ready(&finalizer_type));
    ready = true;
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

void reader_ended(LoopDispatcher* self) noexcept
{
    self->life.end_now(self->published.head.queue);
    discard_rest(*self->life.share(), queue_of(self), self->variable_size);
}

void init_loop_dispatcher(PyObject* self, const void* native_table)
{
    LoopDispatcher* dispatcher = as_loop_dispatcher(self);
    zelto::DispatcherHead& head = dispatcher->published.head;
    head.native_table = native_table;
    head.queue = Py_NewRef(Py_None);
    init_wake_endpoint(head.wake);
    dispatcher->callback = Py_NewRef(Py_None);
    dispatcher->sock = Py_NewRef(Py_None);
    dispatcher->task = Py_NewRef(Py_None);
    dispatcher->life.init();
    dispatcher->variable_size = 0;  // push_fn null: tp_alloc zeroes
}

void init_loop_dispatcher_fields(PyObject* self, const LoopDispatcherClass& type, PyObject* callback,
                                 const QueueSettings& settings)
{
    LoopDispatcher* dispatcher = as_loop_dispatcher(self);
    refuse_second_init(queue_of(dispatcher) != nullptr, type.name);
    dispatcher->life.refuse_init_once_ended(type.name);
    check_callback(callback, CallbackKind::awaitable, type.name);
    Ref queue = new_queue_once(dispatcher->published.head.queue, type.name, settings, QueueCall::keywords_but_blocking);
    dispatcher->life.watch(self);
    pyext::replace_field(dispatcher->published.head.queue, std::move(queue));
    dispatcher->variable_size = settings.variable_size;
    pyext::assign_field(dispatcher->callback, callback);
}

void setup_loop_dispatcher(PyObject* self, const LoopDispatcherClass& type, PyObject* host, int recvbuf)
{
    LoopDispatcher* dispatcher = as_loop_dispatcher(self);
    if (!queue_of(dispatcher))
        pyext::raise(PyExc_RuntimeError, "%s has no queue: its __init__ has not run", type.name);
    dispatcher->life.begin_setup(type.name);
    try {
        Ref get_running_loop = asyncio_attribute("get_running_loop");
        Ref loop = require(PyObject_CallNoArgs(get_running_loop.get()));  // asyncio's RuntimeError without one
        open_wake_endpoint_then(dispatcher->sock, dispatcher->published.head.wake, /*blocking=*/false, host, recvbuf,
                                [&] { pyext::replace_field(dispatcher->task, start_reader(self, type, loop.get())); });
    } catch (const pyext::PythonError&) {
        dispatcher->life.abandon_setup();
        throw;
    }
    dispatcher->life.finish_setup();
}

void close_loop_dispatcher(PyObject* self)
{
    LoopDispatcher* dispatcher = as_loop_dispatcher(self);
    zelto::WakeEndpoint& wake = dispatcher->published.head.wake;
    dispatcher->life.end(dispatcher->published.head.queue);
    {
        pyext::WithoutGil unlocked;
        send_wakeup(&wake);  // a reader waiting in sock_recv wakes, and finds its life ended
    }
    // In a forked child the task and its loop are the parent's: nothing runs
    // them here, and the loop's selector is shared with the parent, where a
    // reader removed from it would never wake again. They are left alone;
    // the socket closed here is only this process's copy.
    if (dispatcher->life.inherited()) {
        pyext::clear_to_none(dispatcher->task);
        close_wake_socket(dispatcher->sock, wake);
        return;
    }
    // The task leaves the object before any Python code runs: a close() on
    // another thread meanwhile finds nothing left to stop.
    Ref task = Ref::steal(std::exchange(dispatcher->task, Py_NewRef(Py_None)));
    if (task.is_none() || call_is_true(task.get(), names.done)) {
        close_wake_socket(dispatcher->sock, wake);
        return;
    }
    stop_reader(dispatcher, std::move(task));
}

PyObject* close_method(PyObject* self, PyObject*)
{
    return pyext::guarded_object([&] {
        close_loop_dispatcher(self);
        return Ref::none();
    });
}

namespace {

const char* state_word(const LoopDispatcher* self)
{
    if (self->life.closed())
        return "closed";
    if (!queue_of(self))
        return "uninitialized";
    return self->task == Py_None ? "new" : "running";
}

}  // namespace

bool describe_loop_dispatcher(pyext::Repr& repr, const LoopDispatcher* self)
{
    repr.word(state_word(self));
    Ref queue = Ref::borrow(self->published.head.queue);  // held while Python reads it
    if (!queue_in(queue.get()))
        return false;
    repr.attributes(queue.get(), {"capacity", "slot_size", "overwrite", "zerocopy"});
    repr.flag("variable_size", self->variable_size);
    return true;
}

int traverse_loop_dispatcher(PyObject* self, visitproc visit, void* arg) noexcept
{
    LoopDispatcher* dispatcher = as_loop_dispatcher(self);
    Py_VISIT(dispatcher->published.head.queue);
    Py_VISIT(dispatcher->callback);
    Py_VISIT(dispatcher->sock);
    Py_VISIT(dispatcher->task);
    return 0;
}

// A dispatcher in a cycle is garbage: its life ends. The queue, which cannot
// be part of a cycle, stays until the dispatcher is freed, so that a producer
// in the middle of a push never finds it freed. The socket object closes its
// descriptor when it goes: out of the producers' reach first.
int clear_loop_dispatcher(PyObject* self)
{
    LoopDispatcher* dispatcher = as_loop_dispatcher(self);
    dispatcher->life.end_now(dispatcher->published.head.queue);
    detach_wake_endpoint(dispatcher->published.head.wake);
    pyext::clear_to_none(dispatcher->callback);
    pyext::clear_to_none(dispatcher->sock);
    pyext::clear_to_none(dispatcher->task);
    return 0;
}

// Closes the dispatcher through `close`, found by attribute lookup so that
// a subclass's override runs; the life ends whatever the override did. It
// runs before a subclass's instance dict goes and before the collector
// clears a cycle. Whatever close() raises is reported, SystemExit included:
// a destructor does not end the process.
void finalize_loop_dispatcher(PyObject* self, const LoopDispatcherClass& type)
{
    pyext::SavedError pending;
    if (!Ref::steal(PyObject_CallMethodNoArgs(self, names.close)))
        pyext::report_unraisable(type.dealloc_description);
    LoopDispatcher* dispatcher = as_loop_dispatcher(self);
    dispatcher->life.end_now(dispatcher->published.head.queue);
    send_wakeup(&dispatcher->published.head.wake);
}

void dealloc_loop_dispatcher(PyObject* self)
{
    if (PyObject_CallFinalizerFromDealloc(self) < 0)
        return;  // resurrected by close()
    PyObject_GC_UnTrack(self);
    LoopDispatcher* dispatcher = as_loop_dispatcher(self);
    dispatcher->life.unwatch(self);
    detach_wake_endpoint(dispatcher->published.head.wake);
    Py_CLEAR(dispatcher->published.head.queue);
    Py_CLEAR(dispatcher->callback);
    Py_CLEAR(dispatcher->sock);
    Py_CLEAR(dispatcher->task);
    dispatcher->life.destroy();
    Py_TYPE(self)->tp_free(self);
}

}  // namespace ductwell
