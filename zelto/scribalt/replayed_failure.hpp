// A failure met on the accelerated path of the standard logging calls,
// reported as the standard path reports it.
//
// There a LoggingHandler's failure (a target Logger that is gone, a message
// whose arguments do not fit, a write to a full disk) surfaces in its emit(),
// called by logging.Handler.handle(), which hands it to handleError(): the
// "--- Logging error ---" report shows the traceback through Handler.handle
// and the stack of the logging call. The accelerated path reproduces it
// exactly by running the handler's own handle() for the record, with the
// failure waiting for that emit() to raise it in place of writing.
#pragma once

#include <Python.h>

#include <pyext/ref.hpp>

namespace scribalt::py {

// For its scope, the next emit(record) of `handler` on this thread raises
// `failure` (an exception from pyext::take_exception()) instead of writing.
// Scopes nest: a report may log again.
class ReplayedFailure {
public:
    ReplayedFailure(PyObject* handler, PyObject* record, pyext::Ref failure) noexcept;
    ~ReplayedFailure();
    ReplayedFailure(const ReplayedFailure&) = delete;
    ReplayedFailure& operator=(const ReplayedFailure&) = delete;

private:
    friend void raise_replayed_failure(PyObject* handler, PyObject* record);

    PyObject* handler_;
    PyObject* record_;
    pyext::Ref failure_;
    ReplayedFailure* outer_;
};

// In LoggingHandler.emit(), before anything else: raises the failure that
// waits for this handler and record on this thread, if one does.
void raise_replayed_failure(PyObject* handler, PyObject* record);

}  // namespace scribalt::py
