// Using zelto's loggers from another extension module.
//
//     zelto::ScribaltApi scribalt;
//     if (zelto::import_scribalt(scribalt) < 0)
//         return nullptr;                                    // exception set
//     std::shared_ptr<spdlog::logger> logger = scribalt.get_logger_ptr(nullptr);  // the default
//
//     zelto::LoggerLookupArgs by_name{1, name_str, 0};
//     scribalt::SpdLogger named;
//     scribalt.get_logger(named, &by_name);
//
// Everything here needs the GIL. A failure leaves a Python exception set.
// The logger it hands out may then be used on any thread, without the GIL.
//
// Compile with zelto.get_compile_args(): spdlog and fmt must be the ones
// zelto is built with (zelto/spdlog_config.hpp checks). Each module has its
// own copy of spdlog's globals, so spdlog::get and spdlog::default_logger in
// your module do not see zelto's loggers: take them from here.
//
// The export table (module attribute "__pyx_capi__" of zelto.scribalt.scribalt):
//   get_logger_by_name(name)   the logger of that name in spdlog's own
//                              registry; an empty `logger` when there is none.
//   get_logger_ptr(args)       the logger of args->name (default: the empty
//                              name, i.e. the process default logger), falling
//                              back to the default for unknown names. The
//                              result is a reference to a per-thread slot,
//                              valid until the thread's next call: copy it.
//                              (The slot shares the logger until then.)
//   get_logger(out, args)      the same lookup; replaces out.logger, or leaves
//                              `out` unchanged on failure.
// The names must be `str`; the flag of LoggerLookupArgs has no effect.
//
// Logger and DefaultLogger instances point to their native method tables.
// The level entries take the message (a `str` or None), a flag that skips the
// check for a Python subclass's override of the method (non-zero: skip), and
// optional styling (null, or a block whose first `count` values are used; -1
// for the rest). They return nothing; a Python exception set means failure.
// Called without the skip flag on an instance of a Python subclass that
// overrides the method, the entry calls the override with
// (msg, fg_color, bg_color, effect) instead of writing.
#pragma once

#include <Python.h>

#include <memory>

#include <zelto/spdlog_config.hpp>  // first: the same spdlog and fmt as zelto, or a compile error

#include <spdlog/logger.h>

#include <zelto/import.hpp>
#include <zelto/spd_logger.hpp>

namespace zelto {

inline constexpr const char* scribalt_module = "zelto.scribalt.scribalt";

// Optional arguments of get_logger_ptr and get_logger: the first `count`
// (0..2) of name, flag.
struct LoggerLookupArgs {
    int count;
    PyObject* name;  // str; default: the empty name
    int flag;        // default 0; no effect
};

// Optional styling of a level entry: the first `count` (0..3) of the values.
struct LogStyleArgs {
    int count;
    int fg_color;
    int bg_color;
    int effect;
};

struct LoggerObject;
struct DefaultLoggerObject;

// Level entries in table order: trace, debug, info, warn, error, critical.
template <class Object>
using LevelEntry = void (*)(Object* self, PyObject* msg, int skip_override, LogStyleArgs* style);

struct LoggerTable {
    scribalt::SpdLogger (*get_spd_logger)(LoggerObject* self);  // a copy sharing the logger
    LevelEntry<LoggerObject> trace;
    LevelEntry<LoggerObject> debug;
    LevelEntry<LoggerObject> info;
    LevelEntry<LoggerObject> warn;
    LevelEntry<LoggerObject> error;
    LevelEntry<LoggerObject> critical;
};

// DefaultLogger writes to whatever logger is the process default per message.
struct DefaultLoggerTable {
    LevelEntry<DefaultLoggerObject> trace;
    LevelEntry<DefaultLoggerObject> debug;
    LevelEntry<DefaultLoggerObject> info;
    LevelEntry<DefaultLoggerObject> warn;
    LevelEntry<DefaultLoggerObject> error;
    LevelEntry<DefaultLoggerObject> critical;
};

// What callers may read of an instance; the rest is private.
struct LoggerObject {
    PyObject_HEAD
    const LoggerTable* native_table;
};

struct DefaultLoggerObject {
    PyObject_HEAD
    const DefaultLoggerTable* native_table;
};

// The instance sizes callers are built against.
inline constexpr Py_ssize_t logger_basicsize = 280;
inline constexpr Py_ssize_t default_logger_basicsize = sizeof(DefaultLoggerObject);

// The export table's entries: their types and the exact signature texts
// that name their capsules.
using GetLoggerByName = scribalt::SpdLogger (*)(const char* name);
using GetLoggerPtr = std::shared_ptr<spdlog::logger>& (*)(LoggerLookupArgs* args);
using GetLogger = void (*)(scribalt::SpdLogger& out, LoggerLookupArgs* args);

inline constexpr const char* get_logger_by_name_signature = "SpdLogger (char const *)";
inline constexpr const char* get_logger_ptr_signature =
    "std::shared_ptr<spdlog::logger>  &(struct __pyx_opt_args_5zelto_8scribalt_8scribalt_get_logger_ptr "
    "*__pyx_optional_args)";
inline constexpr const char* get_logger_signature =
    "void (SpdLogger &, struct __pyx_opt_args_5zelto_8scribalt_8scribalt_get_logger *__pyx_optional_args)";

struct ScribaltApi {
    GetLoggerByName get_logger_by_name = nullptr;
    GetLoggerPtr get_logger_ptr = nullptr;
    GetLogger get_logger = nullptr;
    // Strong references, kept for the life of the process.
    PyTypeObject* logger_type = nullptr;
    const LoggerTable* logger_table = nullptr;
    PyTypeObject* default_logger_type = nullptr;
    const DefaultLoggerTable* default_logger_table = nullptr;
};

// Imports zelto.scribalt.scribalt and fills `api`. Returns 0, or -1 with a
// Python exception set (and `api` unchanged).
inline int import_scribalt(ScribaltApi& api)
{
    ScribaltApi found;
    found.get_logger_by_name = reinterpret_cast<GetLoggerByName>(
        import_function(scribalt_module, "get_logger_by_name", get_logger_by_name_signature));
    if (!found.get_logger_by_name)
        return -1;
    found.get_logger_ptr =
        reinterpret_cast<GetLoggerPtr>(import_function(scribalt_module, "get_logger_ptr", get_logger_ptr_signature));
    if (!found.get_logger_ptr)
        return -1;
    found.get_logger =
        reinterpret_cast<GetLogger>(import_function(scribalt_module, "get_logger", get_logger_signature));
    if (!found.get_logger)
        return -1;

    found.logger_type = import_type(scribalt_module, "Logger", logger_basicsize);
    if (!found.logger_type)
        return -1;
    found.logger_table = static_cast<const LoggerTable*>(native_table_of(found.logger_type));
    found.default_logger_type =
        found.logger_table ? import_type(scribalt_module, "DefaultLogger", default_logger_basicsize) : nullptr;
    found.default_logger_table = found.default_logger_type
        ? static_cast<const DefaultLoggerTable*>(native_table_of(found.default_logger_type))
        : nullptr;
    if (!found.default_logger_table) {
        Py_XDECREF(found.default_logger_type);
        Py_DECREF(found.logger_type);
        return -1;
    }
    api = found;
    return 0;
}

}  // namespace zelto
