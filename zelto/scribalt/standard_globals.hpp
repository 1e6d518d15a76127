// The module globals that every call of the standard logging package reads
// (in logging, and in the time, threading, sys and os.path modules it calls),
// as far as the accelerated path stands in for those reads.
//
// The path applies only while each of them is what its module defines: a
// record factory set by logging.setLogRecordFactory(), logging._srcfile set
// to None, a replaced logging.currentframe, a time.time() that a test
// freezes, a threading.get_ident() that gevent patches, all send the calls
// back to the standard path. The answer is kept until one of the watched
// module dicts changes, so a call pays one comparison for it.
#pragma once

#include <Python.h>

#include <array>

#include <pyext/ref.hpp>

namespace scribalt::py {

struct StandardGlobals {
    pyext::Ref logging;                // the package itself
    pyext::Ref record_class;           // logging._logRecordFactory: logging.LogRecord
    pyext::Ref srcfile;                // logging._srcfile: a frame whose file it is belongs to logging
    std::array<pyext::Ref, 5> levels;  // logging.DEBUG, INFO, WARNING, ERROR, CRITICAL
    pyext::Ref active_threads;         // threading._active: the threads threading.current_thread() knows
    bool log_threads = false;          // logging.logThreads: records carry the thread's ident
};

// The level methods with a fixed level, in the order of StandardGlobals::levels.
enum class FixedLevel { debug, info, warning, error, critical };

// Starts (again) to watch the globals of `logging`, the standard logging
// package, and of the modules it uses. Called by accelerate_logging().
void watch_standard_globals(PyObject* logging);

// The globals as the standard path would read them now, or null when one of
// them is not what its module defines.
const StandardGlobals* standard_globals();

// Whether `object` is the function the logging package itself defines under
// `qualname` ("Logger.findCaller"), not a replacement.
bool is_logging_function(PyObject* object, const char* qualname);

}  // namespace scribalt::py
