// The body of an accelerated level method of logging.Logger: the call made
// natively when nothing but zelto could observe its record, with the result
// of the standard path.
//
// The standard path builds a LogRecord and hands it through the logger, its
// ancestors and their handlers. When every handler that would receive it is
// a plain LoggingHandler (or a NullHandler), no filter stands on the way and
// the classes, the record factory and the module globals involved are the
// logging package's own, the record is never looked at by Python code: the
// native path computes what LoggingHandler.emit() would write for it (the
// caller as findCaller() finds it, the time as LogRecord takes it, the
// message as getMessage() makes it) and hands that to the same sinks.
// Anything else, or anything it cannot tell, is left to the standard path.
#pragma once

#include <Python.h>

#include <optional>
#include <span>

#include "standard_globals.hpp"

namespace scribalt::py {

// One call of a level method: `logger.<method>(msg, *args, **kwargs)`, or
// `logger.log(level, msg, *args, **kwargs)` with `level` set.
struct LevelCall {
    PyObject* logger;
    std::optional<FixedLevel> fixed_level;  // empty for log()
    PyObject* level;                        // log()'s level
    PyObject* msg;
    std::span<PyObject* const> args;
    PyObject* kwnames;
    PyObject* const* kwvalues;
};

enum class CallOutcome {
    done,      // the call had its whole effect
    standard,  // nothing happened yet: the standard path must make the call
};

CallOutcome log_natively(const LevelCall& call);

// Takes what the calls need of the logging package `logging`; at
// accelerate_logging(True).
void prepare_accelerated_calls(PyObject* logging);

}  // namespace scribalt::py
