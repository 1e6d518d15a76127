// Error plumbing between C++ and the Python exception state.
//
// Inside native code, a failed Python API call throws `PythonError`: the
// Python exception is already set and travels with the thread state. Native
// exceptions from guarded calls are translated once, where control returns to
// the interpreter, into the Python exception that best matches them.
//
// Threads ended at interpreter shutdown
// -------------------------------------
// While the interpreter finalises, CPython (up to 3.13) ends every thread
// but the finalising one as soon as it tries to take the GIL: on POSIX
// systems PyThread_exit_thread() calls pthread_exit(), which unwinds the
// thread's stack with the exception abi::__forced_unwind. Anything that may
// run Python code may take the GIL and start that unwind: a callback, an
// attribute lookup or a conversion through a special method, a dropped
// reference that frees an object, the end of a WithoutGil scope. So a
// daemon thread closing a dispatcher, or a Python override called from a
// native entry, can be ended in the middle of our code. Native code lets the
// unwind pass, as CPython's own C frames do:
//
//   - A function that may run Python code or release the GIL is not
//     noexcept: the unwind meeting a noexcept frame calls std::terminate.
//     That covers the guarded*() wrappers below and the slots, methods and
//     table entries that use them. noexcept stays on code that provably
//     touches no Python object (pure helpers, the queue's forwarders).
//   - Every catch (...) first rethrows the unwind untouched; swallowing it
//     aborts the process ("FATAL: exception not rethrown"):
//
//         } catch (...) {
//             if (pyext::handling_foreign_exception())
//                 throw;
//
//     Typed handlers (catch (const PythonError&)) never see it.
//   - Destructors leave Python objects alone while the thread is being
//     ended (thread_is_being_ended() in ref.hpp): it holds no GIL any more.
//     The toolkit's own (Ref, SavedError, WithGil, ...) do.
#pragma once

#include <Python.h>

#include <cstring>
#include <exception>
#include <filesystem>
#include <ios>
#include <new>
#include <stdexcept>
#include <typeinfo>
#include <utility>

#include "raised_exception.hpp"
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

namespace detail {

// A file name as the os module gives it back: decoded as the file system
// encodes names, so that undecodable bytes survive.
inline PyObject* file_name_object(const std::filesystem::path& path) noexcept
{
    const std::string& name = path.native();
    return PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
}

// A failure of an operating-system call on a file, raised as open() or
// os.rename() raise theirs: OSError(errno, strerror, filename[, None,
// filename2]), which picks the subclass that the errno value maps to
// (FileNotFoundError, PermissionError, BrokenPipeError, ...). An error code
// that is no errno value gives a plain OSError with the exception's text.
inline void set_os_error(const std::filesystem::filesystem_error& error) noexcept
{
    const std::error_category& category = error.code().category();
    if (category != std::generic_category() && category != std::system_category()) {
        PyErr_SetString(PyExc_OSError, error.what());
        return;
    }
    const int number = error.code().value();
    PyObject* arguments = nullptr;
    PyObject* name = error.path1().empty() ? nullptr : file_name_object(error.path1());
    PyObject* other_name = error.path2().empty() ? nullptr : file_name_object(error.path2());
    if ((error.path1().empty() || name) && (error.path2().empty() || other_name)) {
        if (other_name)
            arguments = Py_BuildValue("(isOOO)", number, std::strerror(number), name, Py_None, other_name);
        else if (name)
            arguments = Py_BuildValue("(isO)", number, std::strerror(number), name);
        else
            arguments = Py_BuildValue("(is)", number, std::strerror(number));
    }
    Py_XDECREF(name);
    Py_XDECREF(other_name);
    if (!arguments)
        return;  // the MemoryError (or decoding error) is set
    PyObject* exception = PyObject_Call(PyExc_OSError, arguments, nullptr);
    Py_DECREF(arguments);
    if (!exception)
        return;
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception)), exception);
    Py_DECREF(exception);
}

// The exception being handled as a Python exception. The order of the tests
// is part of the package's contract: the first matching kind wins.
inline void translate_current_exception() noexcept
{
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
    } catch (const std::filesystem::filesystem_error& e) {
        set_os_error(e);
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

}  // namespace detail

// Inside a catch (...): whether the exception being handled is none of
// C++'s own, above all the unwind that ends the thread (see above), which
// goes on untouched. (catch (abi::__forced_unwind&) would tell as much, but
// it binds a reference to null, which UBSan reports.)
inline bool handling_foreign_exception() noexcept
{
    if (std::current_exception())
        return false;
    forget_stack_poison();
    return true;
}

// Turns the exception being handled into a Python exception, unless one is
// set already. Call it only from inside a catch block. The unwind that ends
// the thread (see above) is no error: it is rethrown, before anything looks
// at the Python error state, which this thread no longer owns.
inline void set_python_error_from_exception()
{
    if (handling_foreign_exception())
        throw;
    if (!PyErr_Occurred())
        detail::translate_current_exception();
}

// Runs `body` at an interpreter boundary: any exception becomes a Python
// exception and the boundary's error value is returned instead.
template <class Body>
auto guarded(Body&& body, decltype(body()) error_value) -> decltype(body())
{
    try {
        return body();
    } catch (...) {
        set_python_error_from_exception();  // rethrows the unwind that ends the thread
        return error_value;
    }
}

// The common boundary shapes: object results (null on error), status results
// (-1 on error) and void results (the exception stays set).
template <class Body>
PyObject* guarded_object(Body&& body)
{
    return guarded([&]() -> PyObject* { return body().release(); }, nullptr);
}

template <class Body>
int guarded_status(Body&& body)
{
    return guarded(
        [&]() -> int {
            body();
            return 0;
        },
        -1);
}

template <class Body>
void guarded_void(Body&& body)
{
    try {
        body();
    } catch (...) {
        set_python_error_from_exception();  // rethrows the unwind that ends the thread
    }
}

// The pending exception, taken out of the thread state: the instance,
// carrying its traceback, or an empty Ref when none was pending. The error
// indicator is cleared.
inline Ref take_exception() noexcept { return Ref::steal(fetch_exception()); }

// Makes an exception from take_exception() pending again (an empty Ref
// clears the indicator).
inline void restore_exception(Ref exception) noexcept { restore_exception(exception.release()); }

// Raises an exception from take_exception() again, with its traceback.
[[noreturn]] inline void raise_again(Ref exception)
{
    restore_exception(std::move(exception));
    throw_python_error();
}

// Keeps a pending exception aside while cleanup code runs Python, and puts it
// back afterwards (for destructors).
class SavedError {
public:
    SavedError() noexcept : exception_(take_exception()) {}
    ~SavedError()
    {
        if (!thread_is_being_ended())
            restore_exception(std::move(exception_));
    }
    SavedError(const SavedError&) = delete;
    SavedError& operator=(const SavedError&) = delete;

private:
    Ref exception_;
};

// Reports the current exception where it cannot propagate (a destructor, a
// native thread): its traceback goes to standard error through
// sys.excepthook, as for an uncaught error but without becoming the last
// exception, and then it is handed to the unraisable-exception hook with
// `where` ("module.Class.method") as the object. The exception is cleared.
//
// PyErr_PrintEx is not used because it ends the process for SystemExit: a
// SystemExit (or KeyboardInterrupt) here is printed and reported like any
// other error. Not noexcept: the hook is Python code (see the top).
inline void report_unraisable(const char* where)
{
    PyObject* exception = fetch_exception();
    if (!exception)
        return;
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exception));
    PyObject* traceback = PyException_GetTraceback(exception);

    PyObject* hook = PySys_GetObject("excepthook");  // borrowed
    PyObject* printed = hook && hook != Py_None
        ? PyObject_CallFunctionObjArgs(hook, type, exception, traceback ? traceback : Py_None, nullptr)
        : nullptr;
    if (printed) {
        Py_DECREF(printed);
    } else {
        PyErr_Clear();  // a missing or failing hook: print as the default one would
        PyErr_Display(type, exception, traceback);
    }
    Py_XDECREF(traceback);

    PyObject* description = PyUnicode_FromString(where);
    if (!description)
        PyErr_Clear();
    restore_exception(exception);
    PyErr_WriteUnraisable(description ? description : Py_None);
    Py_XDECREF(description);
}

}  // namespace pyext
