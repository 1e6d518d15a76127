// LoggingHandler: a logging.Handler that writes each record of the standard
// logging package into the sinks of a zelto Logger, with everything the
// record knows of itself (its logger's name, its time, its thread, the line
// that logged it).
#pragma once

#include <Python.h>

#include <memory>

#include <spdlog/logger.h>

namespace scribalt::py {

// Creates `LoggingHandler` (a subclass of logging.Handler) in the module.
void add_logging_handler(PyObject* module);

// The class, for capture_logging(); kept for the process.
PyObject* logging_handler_class() noexcept;

// Whether instances of `type` (LoggingHandler or a subclass) handle a
// record exactly as logging.Handler.handle would with the class's native
// emit: the class keeps this module's handle and emit, logging's filter,
// acquire and release, and inherits logging.Handler.handle. Remembers the
// last class that did. With the GIL held.
bool handles_as_logging_does(PyTypeObject* type);

// The spdlog logger that a handler whose `logger` attribute is `name` writes
// to now: the process default for None, otherwise the Logger most recently
// built under that name while it is alive. LookupError when none is alive,
// TypeError for a name that is no str.
std::shared_ptr<spdlog::logger> target_logger(PyObject* name);

}  // namespace scribalt::py
