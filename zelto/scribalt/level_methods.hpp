// The level methods trace..critical of Logger and DefaultLogger: the
// Python-visible methods and the entries of the native method tables.
//
// Both forms parse or unpack their arguments and meet in write_message(),
// which encodes the text, finds the spdlog logger and writes one record to
// each admitting sink. The Python form never checks for an override (normal
// attribute lookup already found it); a native entry does unless told to
// skip the check.
#pragma once

#include <Python.h>

#include <pyext/args.hpp>
#include <pyext/error.hpp>
#include <pyext/override.hpp>
#include <pyext/ref.hpp>
#include <zelto/scribalt.hpp>

#include "levels.hpp"
#include "sink_output.hpp"

namespace scribalt::py {

// Where a class's level methods take their spdlog logger from.
enum class LoggerSource {
    own,              // Logger: the logger it built
    process_default,  // DefaultLogger: the process default, looked up per message
};

// A level method after its dispatch: the message must be a str (None raises
// AttributeError for `encode`), it is encoded and cut at its first NUL, and
// written unless the logger's level is above `level`.
void write_message(LoggerSource source, PyObject* self, LevelNumber level, PyObject* msg, const MessageStyle& style);

struct LevelArguments {
    PyObject* msg;  // borrowed: a str or None
    MessageStyle style;
};

// (msg, fg_color=-1, bg_color=-1, effect=-1), by position or keyword, for
// the method `name` (which error messages give).
LevelArguments parse_level_arguments(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// The docstring of a level method, e.g. "Logger.info(self, str msg, ...) -> void".
const char* level_method_doc(LoggerSource source, LevelNumber level) noexcept;

const char* level_method_name(LevelNumber level) noexcept;

// The dispatch, for native callers: when `self`'s class may override the method,
// looks it up; if the lookup finds anything but `native`, calls it with
// (msg, fg_color, bg_color, effect) and returns true.
bool call_override(PyObject* self, LevelNumber level, PyCFunction native, pyext::OverrideCache& cache, PyObject* msg,
                   const MessageStyle& style);

MessageStyle style_from(const zelto::LogStyleArgs* args) noexcept;

template <LoggerSource source, LevelNumber level>
PyObject* level_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    return pyext::guarded_object([&] {
        const LevelArguments arguments = parse_level_arguments(level_method_name(level), args, nargs, kwnames);
        write_message(source, self, level, arguments.msg, arguments.style);
        return pyext::Ref::none();
    });
}

template <LoggerSource source, LevelNumber level, class Object>
void level_entry(Object* self, PyObject* msg, int skip_override, zelto::LogStyleArgs* args)
{
    static pyext::OverrideCache cache;
    PyObject* object = reinterpret_cast<PyObject*>(self);
    pyext::guarded_void([&] {
        const MessageStyle style = style_from(args);
        if (!skip_override
            && call_override(object, level, pyext::as_cfunction(level_method<source, level>), cache, msg, style))
            return;
        write_message(source, object, level, msg, style);
    });
}

template <LoggerSource source, LevelNumber level>
PyMethodDef level_method_def() noexcept
{
    return {level_method_name(level), pyext::as_cfunction(level_method<source, level>), METH_FASTCALL | METH_KEYWORDS,
            level_method_doc(source, level)};
}

// Logger's methods under the standard library's names, beside the level
// methods: `warning` is `warn`, and `exception` is `error` with the traceback
// of the exception being handled appended, as logging.exception does.
// Python-only; the native method table stays as it is.
PyMethodDef logger_warning_def() noexcept;
PyMethodDef logger_exception_def() noexcept;

}  // namespace scribalt::py
