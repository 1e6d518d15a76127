// Error plumbing between C++ and the Python exception state.
//
// Inside native code, a failed Python API call throws `PythonError`: the
// Python exception is already set and travels with the thread state. Native
// exceptions from guarded calls are translated once, where control returns to
// the interpreter, into the Python exception that best matches them.
#pragma once

#include <Python.h>

#include <ios>
#include <new>
#include <stdexcept>
#include <typeinfo>

#include "ref.hpp"

namespace pyext {

// A Python exception is set; unwind to the interpreter boundary.
struct PythonError {};

[[noreturn]] inline void throw_python_error() { throw PythonError{}; }

// Takes over a new reference; a null result means the call failed.
inline Ref require(PyObject* new_reference)
{
    if (!new_reference)
        throw_python_error();
    return Ref::steal(new_reference);
}

// For borrowed results: a null result means the call failed.
inline PyObject* require_borrowed(PyObject* borrowed)
{
    if (!borrowed)
        throw_python_error();
    return borrowed;
}

// For status results: -1 (or any negative value) means the call failed.
inline int require_status(int status)
{
    if (status < 0)
        throw_python_error();
    return status;
}

// Sets a Python exception and unwinds.
template <class... Args>
[[noreturn]] void raise(PyObject* type, const char* format, Args... args)
{
    PyErr_Format(type, format, args...);
    throw_python_error();
}

[[noreturn]] inline void raise_message(PyObject* type, const char* message)
{
    PyErr_SetString(type, message);
    throw_python_error();
}

// Turns the exception being handled into a Python exception, unless one is
// set already. Call it only from inside a catch block. The order of the tests
// is part of the package's contract: the first matching kind wins.
inline void set_python_error_from_exception() noexcept
{
    if (PyErr_Occurred())
        return;
    try {
        throw;
    } catch (const PythonError&) {
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
    } catch (const std::bad_alloc& e) {
        PyErr_SetString(PyExc_MemoryError, e.what());
    } catch (const std::bad_cast& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::bad_typeid& e) {
        PyErr_SetString(PyExc_TypeError, e.what());
    } catch (const std::domain_error& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument& e) {
        PyErr_SetString(PyExc_ValueError, e.what());
    } catch (const std::ios_base::failure& e) {
        PyErr_SetString(PyExc_OSError, e.what());
    } catch (const std::out_of_range& e) {
        PyErr_SetString(PyExc_IndexError, e.what());
    } catch (const std::overflow_error& e) {
        PyErr_SetString(PyExc_OverflowError, e.what());
    } catch (const std::range_error& e) {
        PyErr_SetString(PyExc_ArithmeticError, e.what());
    } catch (const std::underflow_error& e) {
        PyErr_SetString(PyExc_ArithmeticError, e.what());
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "Unknown exception");
    }
}

// Runs `body` at an interpreter boundary: any exception becomes a Python
// exception and the boundary's error value is returned instead.
template <class Body>
auto guarded(Body&& body, decltype(body()) error_value) noexcept -> decltype(body())
{
    try {
        return body();
    } catch (...) {
        set_python_error_from_exception();
        return error_value;
    }
}

// The common boundary shapes: object results (null on error), status results
// (-1 on error) and void results (the exception stays set).
template <class Body>
PyObject* guarded_object(Body&& body) noexcept
{
    return guarded([&]() -> PyObject* { return body().release(); }, nullptr);
}

template <class Body>
int guarded_status(Body&& body) noexcept
{
    return guarded([&]() -> int { body(); return 0; }, -1);
}

template <class Body>
void guarded_void(Body&& body) noexcept
{
    try {
        body();
    } catch (...) {
        set_python_error_from_exception();
    }
}

// Keeps a pending exception aside while cleanup code runs Python, and puts it
// back afterwards (for destructors).
class SavedError {
public:
    SavedError() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
    ~SavedError() { PyErr_Restore(type_, value_, traceback_); }
    SavedError(const SavedError&) = delete;
    SavedError& operator=(const SavedError&) = delete;

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* traceback_ = nullptr;
};

// Reports the current exception where it cannot propagate (a destructor, a
// native thread): its traceback goes to standard error through
// sys.excepthook, as for an uncaught error but without becoming the last
// exception, and then it is handed to the unraisable-exception hook with
// `where` ("module.Class.method") as the object. The exception is cleared.
//
// PyErr_PrintEx is not used because it ends the process for SystemExit: a
// SystemExit (or KeyboardInterrupt) here is printed and reported like any
// other error. Deliberately not noexcept: when the interpreter finalises, it
// ends a non-main thread that takes the GIL by unwinding its stack, which
// must not meet a noexcept frame (that would call std::terminate).
inline void report_unraisable(const char* where)
{
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback && value)
        PyException_SetTraceback(value, traceback);

    PyObject* hook = PySys_GetObject("excepthook");  // borrowed
    PyObject* printed = hook && hook != Py_None
        ? PyObject_CallFunctionObjArgs(hook, type, value ? value : Py_None, traceback ? traceback : Py_None, nullptr)
        : nullptr;
    if (printed) {
        Py_DECREF(printed);
    } else {
        PyErr_Clear();  // a missing or failing hook: print as the default one would
        PyErr_Display(type, value, traceback);
    }

    PyObject* description = PyUnicode_FromString(where);
    if (!description)
        PyErr_Clear();
    PyErr_Restore(type, value, traceback);
    PyErr_WriteUnraisable(description ? description : Py_None);
    Py_XDECREF(description);
}

}  // namespace pyext
