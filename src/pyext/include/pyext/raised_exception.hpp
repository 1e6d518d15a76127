// The pending exception as one object, and the exception being handled.
//
// CPython 3.12 keeps only the exception instance in the thread state and
// deprecates the (type, value, traceback) calls PyErr_Fetch, PyErr_Restore
// and PyErr_NormalizeException in favour of PyErr_GetRaisedException and
// PyErr_SetRaisedException. The toolkit and the modules take and raise
// exceptions through these two functions only, so that each interpreter gets
// its own public calls and nothing else spells out the triple. The same
// holds for the exception being handled: 3.11 reads and sets it as one
// instance (PyErr_GetHandledException), 3.10 as a triple (PyErr_GetExcInfo).
#pragma once

#include <Python.h>

namespace pyext {

// The pending exception, normalised and carrying its traceback, as a new
// reference; null when none is pending. The error indicator is cleared.
inline PyObject* fetch_exception() noexcept
{
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value && traceback)
        PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
#endif
}

// Makes `exception` (a reference that is stolen: an instance from
// fetch_exception, or null to clear the indicator) the pending exception.
inline void restore_exception(PyObject* exception) noexcept
{
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(exception);
#else
    if (!exception) {
        PyErr_Clear();
        return;
    }
    PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception))), exception,
                  PyException_GetTraceback(exception));
#endif
}

// Raises the exception that a class, its argument (null, None, a tuple of
// arguments or an instance) and a traceback (null for none) describe, as
// generator.throw() does: without chaining it to an exception being handled.
// The arguments are borrowed. A class whose construction fails leaves that
// failure pending instead.
inline void raise_exception(PyObject* type, PyObject* value, PyObject* traceback) noexcept
{
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* exception;
    if (value && PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(type)))
        exception = Py_NewRef(value);
    else if (!value || value == Py_None)
        exception = PyObject_CallNoArgs(type);
    else if (PyTuple_Check(value))
        exception = PyObject_Call(type, value, nullptr);
    else
        exception = PyObject_CallOneArg(type, value);
    if (!exception)
        return;
    if (!PyExceptionInstance_Check(exception)) {
        PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s", type,
                     Py_TYPE(exception)->tp_name);
        Py_DECREF(exception);
        return;
    }
    if (traceback)
        PyException_SetTraceback(exception, traceback);
    PyErr_SetRaisedException(exception);
#else
    PyErr_Restore(Py_NewRef(type), Py_XNewRef(value), Py_XNewRef(traceback));
#endif
}

// The exception being handled (what sys.exc_info() reports inside an except
// block) for as long as the scope lasts; the one before comes back at its
// end. For a native function that hands a caught failure to Python code
// expecting to run in an except block, like logging.Handler.handleError.
// `exception` is borrowed and must outlive the scope.
class HandlingException {
public:
    explicit HandlingException(PyObject* exception) noexcept
    {
#if PY_VERSION_HEX >= 0x030B0000
        outer_ = PyErr_GetHandledException();
        PyErr_SetHandledException(exception);
#else
        PyErr_GetExcInfo(&outer_type_, &outer_, &outer_traceback_);
        PyErr_SetExcInfo(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception))), Py_NewRef(exception),
                         PyException_GetTraceback(exception));
#endif
    }

    ~HandlingException()
    {
#if PY_VERSION_HEX >= 0x030B0000
        PyErr_SetHandledException(outer_);
        Py_XDECREF(outer_);
#else
        PyErr_SetExcInfo(outer_type_, outer_, outer_traceback_);  // takes the references back
#endif
    }

    HandlingException(const HandlingException&) = delete;
    HandlingException& operator=(const HandlingException&) = delete;

private:
    PyObject* outer_ = nullptr;
#if PY_VERSION_HEX < 0x030B0000
    PyObject* outer_type_ = nullptr;
    PyObject* outer_traceback_ = nullptr;
#endif
};

}  // namespace pyext
