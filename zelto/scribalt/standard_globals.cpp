#include "standard_globals.hpp"

#include <cstdint>
#include <cstring>

#include <pyext/dict_watcher.hpp>
#include <pyext/error.hpp>

namespace scribalt::py {

namespace {

using pyext::Ref;

// The dicts whose changes are watched: logging's, and those of the modules
// whose functions it calls (its globals `time`, `threading`, `sys` and `os`
// name them, and os.path).
enum WatchedModule {
    logging_module,
    time_module,
    threading_module,
    sys_module,
    os_module,
    os_path_module,
    watched_module_count
};

struct Watch {
    Ref logging;
    Ref source_file;  // the file of logging's code, as logging's own _srcfile is made
    std::array<Ref, watched_module_count> dicts;
#if PY_VERSION_HEX < 0x030C0000
    std::array<std::uint64_t, watched_module_count> versions{};
#endif
    StandardGlobals globals;
    bool fresh = false;  // `standard` holds for the dicts as they are
    bool standard = false;
};

// Touched with the GIL held. Never destroyed: its references outlive the interpreter.
Watch& watch = *new Watch;

// ---- noticing a change ------------------------------------------------------------------------
//
// From 3.12 on a dict watcher hears of every change. Before, the version tag
// that each dict carries (PEP 509: a private field of the public struct,
// raised by every change) is the only way to tell a dict unchanged without
// reading it again.

#if PY_VERSION_HEX >= 0x030C0000
int note_change(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) noexcept
{
    watch.fresh = false;
    return 0;
}

// With none to be had, no call is made natively.
pyext::DictWatcher watcher{note_change};

void start_watching(std::size_t module, PyObject* dict)
{
    if (!watcher.available())
        return;
    pyext::require_status(PyDict_Watch(watcher.id(), dict));
    watch.dicts[module] = Ref::borrow(dict);
}

bool can_watch() noexcept { return watcher.available(); }

bool unchanged() noexcept { return watch.fresh; }
#else
std::uint64_t version_of(PyObject* dict) noexcept { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }

void start_watching(std::size_t module, PyObject* dict)
{
    watch.dicts[module] = Ref::borrow(dict);
    watch.versions[module] = version_of(dict);
}

bool can_watch() noexcept { return true; }

bool unchanged() noexcept
{
    if (!watch.fresh)
        return false;
    for (std::size_t module = 0; module < watched_module_count; ++module) {
        if (watch.dicts[module] && version_of(watch.dicts[module].get()) != watch.versions[module])
            return false;
    }
    return true;
}
#endif

// ---- what the modules define ------------------------------------------------------------------

// Borrowed; null when missing (an error while looking counts as missing).
PyObject* global(PyObject* dict, const char* name) noexcept { return PyDict_GetItemString(dict, name); }

bool is_module_named(PyObject* object, const char* name) noexcept
{
    if (!object || !PyModule_Check(object))
        return false;
    const char* module_name = PyModule_GetName(object);
    if (!module_name) {
        PyErr_Clear();
        return false;
    }
    return std::strcmp(module_name, name) == 0;
}

bool equals(PyObject* text, const char* expected) noexcept
{
    return text && PyUnicode_Check(text) && PyUnicode_CompareWithASCIIString(text, expected) == 0;
}

// A built-in function of module `module` named `name`, as the module defines it.
bool is_builtin_of(PyObject* object, const char* module, const char* name) noexcept
{
    if (!object || !PyCFunction_Check(object))
        return false;
    const auto* function = reinterpret_cast<PyCFunctionObject*>(object);
    return std::strcmp(function->m_ml->ml_name, name) == 0 && is_module_named(PyCFunction_GET_SELF(object), module);
}

// A Python function of module `module` with the qualified name `qualname`.
bool is_function_of(PyObject* object, const char* module, const char* qualname) noexcept
{
    if (!object || !PyFunction_Check(object))
        return false;
    const auto* function = reinterpret_cast<PyFunctionObject*>(object);
    return equals(function->func_module, module) && equals(function->func_qualname, qualname);
}

bool is_small_int(PyObject* object, long expected) noexcept
{
    int overflow = 0;
    return object && PyLong_CheckExact(object) && PyLong_AsLongAndOverflow(object, &overflow) == expected;
}

// logging.time.time (time.time_ns from 3.13 on), which LogRecord's time stamp comes from.
bool time_is_standard(PyObject* time)
{
    if (!is_module_named(time, "time"))
        return false;
    PyObject* dict = PyModule_GetDict(time);
    start_watching(time_module, dict);  // also while it is not standard: the change back counts
#if PY_VERSION_HEX >= 0x030D0000
    const char* clock = "time_ns";
#else
    const char* clock = "time";
#endif
    return is_builtin_of(global(dict, clock), "time", clock);
}

// logging.threading's get_ident() and current_thread(), which give LogRecord its thread.
bool threading_is_standard(PyObject* threading, StandardGlobals& globals)
{
    if (!is_module_named(threading, "threading"))
        return false;
    PyObject* dict = PyModule_GetDict(threading);
    start_watching(threading_module, dict);
    PyObject* active = global(dict, "_active");
    if (!is_builtin_of(global(dict, "get_ident"), "_thread", "get_ident")
        || !is_function_of(global(dict, "current_thread"), "threading", "current_thread") || !active
        || !PyDict_CheckExact(active))
        return false;
    globals.active_threads = Ref::borrow(active);
    return true;
}

// logging.sys's _getframe(), which logging.currentframe() calls, and
// exc_info(), which _log() calls for exc_info=True.
bool sys_is_standard(PyObject* sys)
{
    if (!is_module_named(sys, "sys"))
        return false;
    PyObject* dict = PyModule_GetDict(sys);
    start_watching(sys_module, dict);
    return is_builtin_of(global(dict, "_getframe"), "sys", "_getframe")
        && is_builtin_of(global(dict, "exc_info"), "sys", "exc_info");
}

// logging.os.path.normcase(), which findCaller() applies to each frame's file
// name; the native path takes it for POSIX's, which leaves a str as it is.
bool os_path_is_standard(PyObject* os)
{
    if (!is_module_named(os, "os"))
        return false;
    PyObject* os_dict = PyModule_GetDict(os);
    start_watching(os_module, os_dict);
    PyObject* path = global(os_dict, "path");
    if (!is_module_named(path, "posixpath"))
        return false;
    PyObject* dict = PyModule_GetDict(path);
    start_watching(os_path_module, dict);
    return is_function_of(global(dict, "normcase"), "posixpath", "normcase");
}

bool read_standard_globals(StandardGlobals& globals)
{
    static constexpr std::array<const char*, 5> level_names{"DEBUG", "INFO", "WARNING", "ERROR", "CRITICAL"};
    PyObject* dict = watch.dicts[logging_module].get();

    PyObject* srcfile = global(dict, "_srcfile");
    if (!srcfile || !PyUnicode_CheckExact(srcfile) || PyUnicode_GET_LENGTH(srcfile) == 0)
        return false;
    globals.srcfile = Ref::borrow(srcfile);
    PyObject* record_class = global(dict, "LogRecord");
    if (!record_class || global(dict, "_logRecordFactory") != record_class || !PyType_Check(record_class))
        return false;
    globals.record_class = Ref::borrow(record_class);
    globals.logging = watch.logging.copy();
    if (!is_logging_function(global(dict, "currentframe"), "<lambda>"))
        return false;
#if PY_VERSION_HEX >= 0x030B0000
    if (!is_logging_function(global(dict, "_is_internal_frame"), "_is_internal_frame"))
        return false;
#endif
    for (std::size_t i = 0; i < level_names.size(); ++i) {
        PyObject* level = global(dict, level_names[i]);
        if (!is_small_int(level, 10 * static_cast<long>(i + 1)))
            return false;
        globals.levels[i] = Ref::borrow(level);
    }
    PyObject* log_threads = global(dict, "logThreads");
    if (!log_threads || !(PyBool_Check(log_threads) || PyLong_CheckExact(log_threads)))
        return false;
    globals.log_threads = PyObject_IsTrue(log_threads) == 1;  // a bool or an int: no code runs
    return time_is_standard(global(dict, "time")) && threading_is_standard(global(dict, "threading"), globals)
        && sys_is_standard(global(dict, "sys")) && os_path_is_standard(global(dict, "os"));
}

}  // namespace

void watch_standard_globals(PyObject* logging)
{
    watch.logging = Ref::borrow(logging);
    watch.source_file = {};
    watch.fresh = false;
    // logging._srcfile is made the same way, from the same function.
    Ref function = pyext::require(PyObject_GetAttrString(logging, "addLevelName"));
    if (PyFunction_Check(function.get()))
        watch.source_file =
            Ref::borrow(reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(function.get()))->co_filename);
    start_watching(logging_module, pyext::require_borrowed(PyModule_GetDict(logging)));
}

const StandardGlobals* standard_globals()
{
    if (!watch.logging || !can_watch())
        return nullptr;
    if (!unchanged()) {
        StandardGlobals globals;
        watch.standard = watch.source_file && read_standard_globals(globals);
        watch.globals = std::move(globals);
#if PY_VERSION_HEX < 0x030C0000
        for (std::size_t module = 0; module < watched_module_count; ++module) {
            if (watch.dicts[module])
                watch.versions[module] = version_of(watch.dicts[module].get());
        }
#endif
        watch.fresh = true;
    }
    return watch.standard ? &watch.globals : nullptr;
}

bool is_logging_function(PyObject* object, const char* qualname)
{
    if (!object || !PyFunction_Check(object) || !watch.source_file)
        return false;
    PyObject* filename = reinterpret_cast<PyCodeObject*>(PyFunction_GET_CODE(object))->co_filename;
    if (filename != watch.source_file.get()
        && !(PyUnicode_Check(filename) && PyUnicode_Compare(filename, watch.source_file.get()) == 0))
        return false;
    return equals(reinterpret_cast<PyFunctionObject*>(object)->func_qualname, qualname);
}

}  // namespace scribalt::py
