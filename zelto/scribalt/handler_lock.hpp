// The lock that a handler's createLock() gives it, held around a record's
// writing as logging.Handler.handle() holds it around emit().
#pragma once

#include <Python.h>

#include <pyext/ref.hpp>

namespace scribalt::py {

// Remembers what threading.RLock() makes and its acquire and release, and
// readies the HandlerLock type; at the module's import.
void prepare_handler_lock();

// Whether `lock` is what a createLock() makes: of the exact class that
// threading.RLock() makes (logging.Handler's), or a HandlerLock
// (LoggingHandler's, reentrant_lock.hpp). Any other lock is Python code that
// sees the call, and the logging package's own path runs.
bool is_standard_handler_lock(PyObject* lock) noexcept;

// Holds a standard handler lock for the scope: acquired (which may wait,
// without the GIL, for a thread that holds it) on construction, released on
// release() or, keeping a failure on its way out the one to report, at the
// end of the scope.
class HeldHandlerLock {
public:
    explicit HeldHandlerLock(pyext::Ref lock);
    ~HeldHandlerLock();

    HeldHandlerLock(const HeldHandlerLock&) = delete;
    HeldHandlerLock& operator=(const HeldHandlerLock&) = delete;

    void release();

private:
    pyext::Ref lock_;
};

}  // namespace scribalt::py
