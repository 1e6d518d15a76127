// The Python side of native coroutines (coroutine.hpp, which includes this
// file): the object type that drives a body. send(), throw(), close() and
// am_send all go through advance(), which passes the call on to the awaited
// iterator while there is one, and otherwise resumes the body.
#pragma once

#include <Python.h>

#include <coroutine>
#include <cstddef>
#include <utility>

#include "args.hpp"
#include "coroutine.hpp"
#include "error.hpp"
#include "raised_exception.hpp"
#include "ref.hpp"

namespace pyext {

namespace detail {

// Where a body is in its life. It runs only inside send, throw and close.
enum class CoroutineState : unsigned char { created, suspended, running, finished };

struct CoroutineObject {
    PyObject_HEAD
    std::coroutine_handle<CoroutinePromise> frame;  // null once finished
    PyObject* name;
    PyObject* qualname;
    PyObject* weakrefs;
    CoroutineState state;
};

inline CoroutineObject* as_coroutine(PyObject* object) noexcept { return reinterpret_cast<CoroutineObject*>(object); }

inline PyObject* default_coroutine_name = nullptr;

// Destroys the frame: the body's locals, then its parameters, are released.
inline void discard_frame(CoroutineObject* self)
{
    self->state = CoroutineState::finished;
    if (auto frame = std::exchange(self->frame, nullptr))
        frame.destroy();
}

// What Python refuses before a coroutine body runs. `sent` is null for throw.
inline bool can_run(const CoroutineObject* self, PyObject* sent) noexcept
{
    switch (self->state) {
    case CoroutineState::running:
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return false;
    case CoroutineState::finished:
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return false;
    case CoroutineState::created:
        if (sent && sent != Py_None) {
            PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
            return false;
        }
        return true;
    case CoroutineState::suspended:
        return true;
    }
    return true;
}

// The value that the pending StopIteration carries; clears it.
inline PyObject* take_stop_iteration_value()
{
    Ref stop = take_exception();
    PyObject* exception = stop.get();
    auto* stop_type = reinterpret_cast<PyTypeObject*>(PyExc_StopIteration);
    const bool has_value = exception && PyObject_TypeCheck(exception, stop_type);
    return Py_NewRef(has_value ? reinterpret_cast<PyStopIterationObject*>(exception)->value : Py_None);
}

// Closes an iterator that a closing coroutine awaits, as `yield from` does.
// Returns -1 with the exception set if its close() raised.
inline int close_iterator(PyObject* iterator)
{
    Ref close = Ref::steal(PyObject_GetAttrString(iterator, "close"));
    if (!close) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError))
            PyErr_Clear();
        else
            PyErr_WriteUnraisable(iterator);
        return 0;
    }
    return Ref::steal(PyObject_CallNoArgs(close.get())) ? 0 : -1;
}

// Passes the pending exception to the awaited iterator, as `yield from` does:
// GeneratorExit closes it, anything else goes to its throw(). PYGEN_NEXT and
// PYGEN_RETURN are the iterator's answer. PYGEN_ERROR leaves an exception
// pending for the co_await: the iterator's own, or the original one when the
// iterator has no throw().
inline PySendResult throw_into(PyObject* iterator, PyObject** result)
{
    Ref thrown = take_exception();
    if (PyErr_GivenExceptionMatches(thrown.get(), PyExc_GeneratorExit)) {
        if (close_iterator(iterator) == 0)
            restore_exception(std::move(thrown));
        return PYGEN_ERROR;
    }
    Ref thrower = Ref::steal(PyObject_GetAttrString(iterator, "throw"));
    if (!thrower) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError))
            restore_exception(std::move(thrown));
        return PYGEN_ERROR;
    }
    Ref answer = Ref::steal(PyObject_CallOneArg(thrower.get(), thrown.get()));
    if (answer) {
        *result = answer.release();
        return PYGEN_NEXT;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
        *result = take_stop_iteration_value();
        return PYGEN_RETURN;
    }
    return PYGEN_ERROR;
}

// A StopIteration leaving a body would read as a return to whoever drives
// the coroutine; Python coroutines turn it into RuntimeError.
inline void forbid_stop_iteration()
{
    if (!PyErr_ExceptionMatches(PyExc_StopIteration))
        return;
    Ref cause = take_exception();
    PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
    Ref replacement = take_exception();
    PyException_SetCause(replacement.get(), Py_NewRef(cause.get()));
    PyException_SetContext(replacement.get(), Py_NewRef(cause.get()));
    restore_exception(std::move(replacement));
}

// After the body ran: it either suspends on an iterator that yielded, or it
// has finished and its frame goes.
inline PySendResult outcome_of_body(CoroutineObject* self, PyObject** result)
{
    CoroutinePromise& promise = self->frame.promise();
    if (!self->frame.done()) {
        self->state = CoroutineState::suspended;
        *result = promise.take_yielded().release();
        return PYGEN_NEXT;
    }
    const bool failed = promise.failed();
    Ref value = promise.take_result();
    {
        SavedError pending;  // the frame's destructors may run Python code
        discard_frame(self);
    }
    if (failed) {
        forbid_stop_iteration();
        return PYGEN_ERROR;
    }
    *result = value ? value.release() : Py_NewRef(Py_None);
    return PYGEN_RETURN;
}

// Runs the body on from where it stopped. `sent` goes to the awaited
// iterator; a null `sent` throws the pending exception instead.
//
// The object holds itself while the body runs: a driver may hold it only
// borrowed (an asyncio task's step does), and the body's frame is on this
// thread's stack until it suspends. Should the interpreter end the thread
// meanwhile (error.hpp), that reference is leaked with the frame, which an
// unwind through it may still need, instead of freeing both under it when
// finalisation clears the thread's Python frames.
inline PySendResult advance(CoroutineObject* self, PyObject* sent, PyObject** result)
{
    const Ref running_self = Ref::borrow(reinterpret_cast<PyObject*>(self));
    *result = nullptr;
    if (!can_run(self, sent))
        return PYGEN_ERROR;
    if (self->state == CoroutineState::created && !sent) {
        SavedError thrown;  // raised before the body started: it never will
        discard_frame(self);
        return PYGEN_ERROR;
    }
    CoroutinePromise& promise = self->frame.promise();
    self->state = CoroutineState::running;
    if (PyObject* iterator = promise.awaiting()) {
        const PySendResult outcome = sent ? PyIter_Send(iterator, sent, result) : throw_into(iterator, result);
        if (outcome == PYGEN_NEXT) {
            self->state = CoroutineState::suspended;
            return PYGEN_NEXT;
        }
        promise.stop_awaiting(outcome, std::exchange(*result, nullptr));
    }
    self->frame.resume();
    return outcome_of_body(self, result);
}

// send(), throw() and __next__ report a return as StopIteration(value).
inline PyObject* as_call_result(PySendResult outcome, PyObject* value)
{
    if (outcome != PYGEN_RETURN)
        return value;
    if (value == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
    } else if (PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value)) {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
    }
    Py_DECREF(value);
    return nullptr;
}

// Sets the exception that throw()'s arguments describe, as generators do.
inline void set_thrown_exception(PyObject* type, PyObject* value, PyObject* traceback)
{
    if (traceback == Py_None)
        traceback = nullptr;
    else if (traceback && !PyTraceBack_Check(traceback))
        raise_message(PyExc_TypeError, "throw() third argument must be a traceback object");

    Ref own_traceback;
    if (PyExceptionInstance_Check(type)) {
        // The instance is the exception; its traceback is the default one.
        if (value && value != Py_None)
            raise_message(PyExc_TypeError, "instance exception may not have a separate value");
        value = type;
        type = PyExceptionInstance_Class(value);
        if (!traceback) {
            own_traceback = Ref::steal(PyException_GetTraceback(value));
            traceback = own_traceback.get();
        }
    } else if (!PyExceptionClass_Check(type)) {
        raise(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
              Py_TYPE(type)->tp_name);
    }
    raise_exception(type, value, traceback);
}

// Slots and methods.

inline PySendResult coroutine_am_send(PyObject* self, PyObject* value, PyObject** result)
{
    return advance(as_coroutine(self), value, result);
}

inline PyObject* coroutine_await(PyObject* self) noexcept { return Py_NewRef(self); }

inline PyObject* coroutine_next(PyObject* self)
{
    PyObject* value;
    const PySendResult outcome = advance(as_coroutine(self), Py_None, &value);
    return as_call_result(outcome, value);
}

inline PyObject* coroutine_send(PyObject* self, PyObject* sent)
{
    PyObject* value;
    const PySendResult outcome = advance(as_coroutine(self), sent, &value);
    return as_call_result(outcome, value);
}

inline PyObject* coroutine_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs)
{
    static constexpr Signature<3> signature{"throw", {"typ", "val", "tb"}, 1};
    return guarded_object([&] {
        auto [type, value, traceback] = parse(signature, args, nargs, nullptr);
        set_thrown_exception(type, value, traceback);
        PyObject* answer;
        const PySendResult outcome = advance(as_coroutine(self), nullptr, &answer);
        return Ref::steal(as_call_result(outcome, answer));
    });
}

inline PyObject* coroutine_close(PyObject* op, PyObject*)
{
    CoroutineObject* self = as_coroutine(op);
    if (self->state == CoroutineState::finished)
        Py_RETURN_NONE;
    PyErr_SetNone(PyExc_GeneratorExit);
    PyObject* value;
    switch (advance(self, nullptr, &value)) {
    case PYGEN_NEXT:
        Py_DECREF(value);
        discard_frame(self);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    case PYGEN_RETURN:
        Py_DECREF(value);
        Py_RETURN_NONE;
    case PYGEN_ERROR:
        break;
    }
    if (!PyErr_ExceptionMatches(PyExc_GeneratorExit))
        return nullptr;
    PyErr_Clear();
    Py_RETURN_NONE;
}

// A suspended coroutine that goes away is closed, so its body unwinds; one
// that never ran only warns, as Python's do.
inline void coroutine_finalize(PyObject* op)
{
    CoroutineObject* self = as_coroutine(op);
    if (self->state == CoroutineState::finished || self->state == CoroutineState::running)
        return;
    SavedError pending;
    if (self->state == CoroutineState::created) {
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", self->qualname) < 0)
            PyErr_WriteUnraisable(op);
        return;
    }
    if (!Ref::steal(coroutine_close(op, nullptr)))
        PyErr_WriteUnraisable(op);
}

inline int coroutine_traverse(PyObject* op, visitproc visit, void* arg) noexcept
{
    CoroutineObject* self = as_coroutine(op);
    Py_VISIT(self->name);
    Py_VISIT(self->qualname);
    return self->frame ? self->frame.promise().traverse(visit, arg) : 0;
}

// Breaks cycles through the frame. A running body is in use by the C stack
// and cannot be part of unreachable garbage.
inline int coroutine_clear(PyObject* op)
{
    CoroutineObject* self = as_coroutine(op);
    if (self->state != CoroutineState::running)
        discard_frame(self);
    return 0;
}

inline void coroutine_dealloc(PyObject* op)
{
    CoroutineObject* self = as_coroutine(op);
    PyObject_GC_UnTrack(op);
    if (self->weakrefs)
        PyObject_ClearWeakRefs(op);
    if (self->state != CoroutineState::finished) {
        PyObject_GC_Track(op);  // the finaliser runs on a live, tracked object
        if (PyObject_CallFinalizerFromDealloc(op) < 0)
            return;  // resurrected
        PyObject_GC_UnTrack(op);
    }
    discard_frame(self);
    Py_CLEAR(self->name);
    Py_CLEAR(self->qualname);
    PyObject_GC_Del(op);
}

inline PyObject* coroutine_repr(PyObject* op) noexcept
{
    return PyUnicode_FromFormat("<%s object %S at %p>", Py_TYPE(op)->tp_name, as_coroutine(op)->qualname, op);
}

template <PyObject* CoroutineObject::*field>
PyObject* get_coroutine_name(PyObject* op, void*) noexcept
{
    return Py_NewRef(as_coroutine(op)->*field);
}

// `attribute` is the closure of the getset entry: the attribute's name.
template <PyObject* CoroutineObject::*field>
int set_coroutine_name(PyObject* op, PyObject* value, void* attribute)
{
    if (!value || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", static_cast<const char*>(attribute));
        return -1;
    }
    assign_field(as_coroutine(op)->*field, value);
    return 0;
}

inline PyObject* get_coroutine_await(PyObject* op, void*) noexcept
{
    const CoroutineObject* self = as_coroutine(op);
    PyObject* iterator = self->frame ? self->frame.promise().awaiting() : nullptr;
    return Py_NewRef(iterator ? iterator : Py_None);
}

inline PyObject* get_coroutine_running(PyObject* op, void*) noexcept
{
    return PyBool_FromLong(as_coroutine(op)->state == CoroutineState::running);
}

inline PyMethodDef native_coroutine_methods[] = {
    {"send", coroutine_send, METH_O,
     "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", as_cfunction(coroutine_throw), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated value "
     "or raise StopIteration."},
    {"close", coroutine_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {nullptr, nullptr, 0, nullptr},
};

inline PyGetSetDef native_coroutine_getset[] = {
    {"__name__", get_coroutine_name<&CoroutineObject::name>, set_coroutine_name<&CoroutineObject::name>,
     "name of the coroutine", const_cast<char*>("__name__")},
    {"__qualname__", get_coroutine_name<&CoroutineObject::qualname>, set_coroutine_name<&CoroutineObject::qualname>,
     "qualified name of the coroutine", const_cast<char*>("__qualname__")},
    {"cr_await", get_coroutine_await, nullptr, "object being awaited on, or None", nullptr},
    {"cr_running", get_coroutine_running, nullptr, "whether the body is running", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

inline PyAsyncMethods native_coroutine_async = {
    .am_await = coroutine_await,
    .am_aiter = nullptr,
    .am_anext = nullptr,
    .am_send = coroutine_am_send,
};

inline PyTypeObject native_coroutine_type_object = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "zelto.native_coroutine",
    .tp_basicsize = sizeof(CoroutineObject),
    .tp_dealloc = coroutine_dealloc,
    .tp_as_async = &native_coroutine_async,
    .tp_repr = coroutine_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "A coroutine whose body is native code.",
    .tp_traverse = coroutine_traverse,
    .tp_clear = coroutine_clear,
    .tp_weaklistoffset = offsetof(CoroutineObject, weakrefs),
    .tp_iternext = coroutine_next,
    .tp_methods = native_coroutine_methods,
    .tp_getset = native_coroutine_getset,
    .tp_finalize = coroutine_finalize,
};

inline bool native_coroutine_type_registered = false;

// Readies the type once: asyncio accepts it as a coroutine through the ABC.
inline PyTypeObject* ready_native_coroutine_type()
{
    if (native_coroutine_type_registered)
        return &native_coroutine_type_object;
    require_status(PyType_Ready(&native_coroutine_type_object));
    Ref abc = require(PyImport_ImportModule("collections.abc"));
    Ref coroutine_abc = require(PyObject_GetAttrString(abc.get(), "Coroutine"));
    require(PyObject_CallMethod(coroutine_abc.get(), "register", "O", &native_coroutine_type_object));
    if (!default_coroutine_name)
        default_coroutine_name = require(PyUnicode_InternFromString("coroutine")).release();
    native_coroutine_type_registered = true;
    return &native_coroutine_type_object;
}

inline Coroutine CoroutinePromise::get_return_object()
{
    auto* object = PyObject_GC_New(CoroutineObject, ready_native_coroutine_type());
    if (!object)
        throw_python_error();
    object->frame = std::coroutine_handle<CoroutinePromise>::from_promise(*this);
    object->name = Py_NewRef(default_coroutine_name);
    object->qualname = Py_NewRef(default_coroutine_name);
    object->weakrefs = nullptr;
    object->state = CoroutineState::created;
    PyObject_GC_Track(object);
    return Coroutine(Ref::steal(reinterpret_cast<PyObject*>(object)));
}

}  // namespace detail

inline void Coroutine::set_names(PyObject* name, PyObject* qualname)
{
    detail::CoroutineObject* self = detail::as_coroutine(object_.get());
    assign_field(self->name, name);
    assign_field(self->qualname, qualname);
}

inline bool is_native_coroutine(PyObject* object) noexcept
{
    return Py_IS_TYPE(object, &detail::native_coroutine_type_object);
}

// The coroutine type of this module, ready for use.
inline PyTypeObject* native_coroutine_type() { return detail::ready_native_coroutine_type(); }

}  // namespace pyext
