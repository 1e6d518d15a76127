// What the module's subclasses of logging.Handler share: how they are made,
// how they reach the base class, logging's module lock, and the way every
// emit() meets a failure.
#pragma once

#include <Python.h>

#include <span>

#include <pyext/args.hpp>
#include <pyext/error.hpp>
#include <pyext/ref.hpp>

namespace scribalt::py {

// A plain Python class of this module deriving from logging.Handler, with
// the docstring `doc` (none when null), whose methods are the native
// `methods` (method descriptors, so that they bind to instances as
// functions do).
pyext::Ref make_handler_class(const char* name, const char* doc, std::span<PyMethodDef> methods);

// `super(cls, self).<method>(*arguments)`, for the methods of class `cls`.
pyext::Ref call_base_method(PyObject* cls, PyObject* self, const char* method, std::span<PyObject* const> arguments);

// Holds the logging package's module lock (the private `logging._lock`, an
// RLock that addHandler and removeHandler hold while they change a handler
// list) for the scope. Waiting for it lets the GIL go, as every RLock does.
class LoggingLock {
public:
    LoggingLock();
    ~LoggingLock();
    LoggingLock(const LoggingLock&) = delete;
    LoggingLock& operator=(const LoggingLock&) = delete;

private:
    pyext::Ref lock_;
};

// Inside a catch block of an emit(): what the logging package's own
// handlers do with a failure. An Exception is handed to
// self.handleError(record) while it is being handled (as in an except
// block), with a traceback that starts at the innermost Python frame, the
// logging package's Handler.handle, so that the standard handleError prints
// "--- Logging error ---" and where the record was logged, and the logging
// call goes on. RecursionError, what is no Exception and a failure of
// handleError itself propagate.
void pass_to_handle_error(PyObject* self, PyObject* record);

// The body of a native `emit(self, record)`: parses the call and runs
// `write(self, record)`, whose failures go to pass_to_handle_error.
template <class Write>
PyObject* emit_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Write write)
{
    return pyext::guarded_object([&] {
        static constexpr pyext::Signature<1> signature{"emit", {"record"}, 1};
        const auto [record] = pyext::parse(signature, args, nargs, kwnames);
        try {
            write(self, record);
        } catch (...) {
            pass_to_handle_error(self, record);
        }
        return pyext::Ref::none();
    });
}

}  // namespace scribalt::py
