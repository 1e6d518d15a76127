// Whether a class of the logging package's objects (or a subclass, or the
// class after a program patched it) still behaves, for what the standard
// path calls on its instances and reads from them, as logging defines it.
//
// The accelerated path reads those attributes straight from the instance
// dicts and skips the method calls; it may only where the class's methods
// are logging's own functions and no data descriptor (a property) stands
// between an attribute and the instance dict. The answer for a class is kept
// while its attribute dicts (its own and its bases', which the version tag
// covers) stay as they are.
#pragma once

#include <Python.h>

namespace scribalt::py {

enum class StandardClass {
    origin_logger,    // the logger a call is made on: Logger.info -> _log -> findCaller, makeRecord, handle,
                      // filter, callHandlers
    parent_logger,    // a logger callHandlers passes on its way up: handlers, propagate, parent
    logging_handler,  // zelto's LoggingHandler, as it is defined: Handler.handle -> filter, acquire, emit, release
    null_handler,     // logging.NullHandler, whose handle() does nothing
    leveled_handler,  // any handler: the `level` callHandlers compares
    log_record,       // the record factory: LogRecord.__init__ and getMessage
};

// Whether `type` keeps what `kind` needs. With the GIL held.
bool is_standard_class(StandardClass kind, PyTypeObject* type);

// Forgets every answer: the expectations change with accelerate_logging().
void forget_standard_classes() noexcept;

// LoggingHandler.emit as the module defines it (at the module's import).
void remember_logging_handler_emit(PyObject* emit);

}  // namespace scribalt::py
