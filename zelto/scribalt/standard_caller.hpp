// Where the standard logging package's Logger.findCaller() places a record,
// found for a level method whose body runs natively.
//
// On the standard path findCaller() starts in logging's own frames (the
// level method, _log, findCaller) and walks out, passing over the frames
// that belong to logging; natively those frames do not exist, and the walk
// starts at the innermost Python frame, the one that called the level
// method. Each CPython's own rule is followed: up to 3.10 `stacklevel`
// counts frames from the caller before logging's frames are passed over;
// from 3.11 on it counts only frames outside logging (and outside the import
// machinery).
#pragma once

#include <Python.h>

#include <optional>

#include <pyext/ref.hpp>

namespace scribalt::py {

// What findCaller() returns: (co_filename, f_lineno, co_name, sinfo).
struct StandardCaller {
    pyext::Ref frame;
    pyext::Ref pathname;  // co_filename
    pyext::Ref funcname;  // co_name
    pyext::Ref lineno;    // f_lineno: an int, or None
    pyext::Ref stack;     // sinfo: None, or the stack's text
};

// The caller for a call with this `stacklevel`, or nothing when the standard
// walk would end where no native walk can follow it (no Python frame, or one
// of logging's own frames, or no frame at all). `srcfile` is logging._srcfile.
// The stack text is made when `stack_info` is true, as findCaller makes it.
std::optional<StandardCaller> find_standard_caller(PyObject* logging, PyObject* srcfile, long long stacklevel,
                                                   bool stack_info);

}  // namespace scribalt::py
