// The bridge from the standard logging package: the handler class
// PyLogHandler, whose records go to the process default logger, and the
// redirection of the standard root logger to it.
#pragma once

#include <Python.h>

namespace scribalt::py {

// Creates `PyLogHandler` (a subclass of logging.Handler) in the module.
void add_stdlib_bridge(PyObject* module);

// The class, for capture_logging(); kept for the process.
PyObject* pylog_handler_class() noexcept;

// Makes a new PyLogHandler at DEBUG the only handler of the standard root
// logger, in one step, and sets the root level to DEBUG. The handlers removed
// are not closed. Throws PythonError on failure; a failure before the swap
// leaves the root logger as it was.
void redirect_pylog();

}  // namespace scribalt::py
