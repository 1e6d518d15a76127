// Probes of zelto.scribalt.scribalt's native interface: the export table and
// the Logger/DefaultLogger method tables, called as a third-party module
// would call them, with what came back reported as plain Python values.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/sinks/dist_sink.h>

#include <zelto/console_sink.hpp>
#include <zelto/file_sink.hpp>
#include <zelto/rotating_file_sink.hpp>
#include <zelto/scribalt.hpp>

#include <pyext/raised_exception.hpp>

#include "probes.hpp"

namespace zelto_testing {

namespace {

// Gives the probes below one shared copy of the export table, imported on first use and kept for
// the process. The statics have no lock, so callers must hold the GIL. On null, callers return
// null at once and rely on the exception the import left set.
const zelto::ScribaltApi* scribalt_api()
{
    static zelto::ScribaltApi api;
    static bool imported = false;
    // The flag is set after a successful import, so a failed one is tried again on the next call
    // instead of handing out a half-filled table.
    if (!imported) {
        if (zelto::import_scribalt(api) < 0)
            return nullptr;
        imported = true;
    }
    return &api;
}

std::string demangled_type_name(const spdlog::sinks::sink& sink)
{
    // typeid on a reference to a polymorphic class gives the type of the actual sink, not the
    // base. __cxa_demangle allocates its result with malloc, and on failure returns null with a
    // non-zero status; then the mangled name is used, and free(null) does nothing.
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(sink).name(), nullptr, nullptr, &status);
    std::string result = status == 0 ? name : typeid(sink).name();
    std::free(name);
    return result;
}

// The sink's kind, and its file name for file sinks. Other sinks, such as a
// wrapper that caps the level, are named by their type.
std::string sink_kind(const spdlog::sinks::sink& sink, std::string& filename)
{
    if (auto* console = dynamic_cast<const scribalt::ConsoleSink*>(&sink)) {
        const std::string stream = console->stream() == scribalt::ConsoleStream::out ? "stdout" : "stderr";
        return console->colored() ? stream + "_color" : stream;
    }
    if (auto* file = dynamic_cast<const scribalt::FileSink*>(&sink)) {
        filename = file->filename();
        return "file";
    }
    if (auto* file = dynamic_cast<const scribalt::RotatingFileSink*>(&sink)) {
        filename = file->filename();
        return "rotating_file";
    }
    return demangled_type_name(sink);
}

// The sink a one-sink distributor passes everything to (zelto wraps every
// sink in one, to decide when records reach the operating system), or the
// sink itself.
const spdlog::sinks::sink& distributed_sink(const spdlog::sinks::sink& sink)
{
    auto* distributor = dynamic_cast<const spdlog::sinks::dist_sink<std::mutex>*>(&sink);
    if (!distributor)
        return sink;
    auto& targets = const_cast<spdlog::sinks::dist_sink<std::mutex>*>(distributor)->sinks();
    // The recursion peels nested one-sink distributors. One with no target or with several is
    // returned itself, so it is reported by its type name. The result is a borrowed reference,
    // valid while the outer sink keeps its target.
    return targets.size() == 1 ? distributed_sink(*targets.front()) : sink;
}

// The kind is the wrapped sink's; the level is the outer sink's, which is the
// one consulted.
PyObject* describe_sink(const spdlog::sinks::sink& sink)
{
    std::string filename;
    const std::string kind = sink_kind(distributed_sink(sink), filename);
    PyObject* description = Py_BuildValue("{s:s#,s:i}", "kind", kind.data(), static_cast<Py_ssize_t>(kind.size()),
                                          "level", static_cast<int>(sink.level()));
    if (description && !filename.empty()) {
        // File names are bytes in the filesystem encoding and need not be valid UTF-8, so they are
        // decoded as Python decodes paths. The key is left out when there is no file name.
        PyObject* name = PyUnicode_DecodeFSDefaultAndSize(filename.data(), static_cast<Py_ssize_t>(filename.size()));
        // The dictionary takes its own reference to the name, so ours is released below on success
        // and failure alike. On failure the description becomes null with the exception still set.
        if (!name || PyDict_SetItemString(description, "filename", name) < 0)
            Py_CLEAR(description);
        Py_XDECREF(name);
    }
    return description;
}

// {"name", "level", "id" (the logger's address), "sinks": [{"kind", "level"}, ...]},
// or None for an empty pointer.
PyObject* describe(const std::shared_ptr<spdlog::logger>& logger)
{
    if (!logger)
        Py_RETURN_NONE;
    PyObject* sinks = PyList_New(0);
    if (!sinks)
        return nullptr;
    for (const auto& sink : logger->sinks()) {
        PyObject* description = describe_sink(*sink);
        // PyList_Append adds its own reference, so the loop drops ours afterwards. On failure the
        // half-built list is dropped too; the description may be null here, hence the XDECREF.
        if (!description || PyList_Append(sinks, description) < 0) {
            Py_XDECREF(description);
            Py_DECREF(sinks);
            return nullptr;
        }
        Py_DECREF(description);
    }
    const std::string& name = logger->name();
    // "N" hands our reference to the list over to the dictionary, so it must not be released after
    // this call. The address lets a Python test tell whether two lookups gave the same logger.
    return Py_BuildValue("{s:s#,s:i,s:K,s:N}", "name", name.data(), static_cast<Py_ssize_t>(name.size()), "level",
                         static_cast<int>(logger->level()), "id",
                         static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(logger.get())), "sinks",
                         sinks);
}

// The optional-argument block of a lookup: None for a null pointer,
// otherwise `count` of (name, flag).
struct LookupBlock {
    zelto::LoggerLookupArgs args{};
    bool null = true;

    zelto::LoggerLookupArgs* pointer() { return null ? nullptr : &args; }
};

bool parse_lookup(PyObject* args, PyObject* kwargs, LookupBlock& block, int* prefilled = nullptr)
{
    static const char* plain_keywords[] = {"count", "name", "flag", nullptr};
    static const char* prefill_keywords[] = {"count", "name", "flag", "prefilled", nullptr};
    PyObject* count = Py_None;
    PyObject* name = Py_None;
    int flag = 0;
    const bool parsed = prefilled
        ? PyArg_ParseTupleAndKeywords(args, kwargs, "|OOip", const_cast<char**>(prefill_keywords), &count, &name, &flag,
                                      prefilled)
        : PyArg_ParseTupleAndKeywords(args, kwargs, "|OOi", const_cast<char**>(plain_keywords), &count, &name, &flag);
    if (!parsed)
        return false;
    if (count != Py_None) {
        block.null = false;
        block.args = {static_cast<int>(PyLong_AsLong(count)), name, flag};
        if (PyErr_Occurred())
            return false;
    }
    return true;
}

PyObject* logger_by_name(PyObject*, PyObject* name)
{
    const zelto::ScribaltApi* api = scribalt_api();
    if (!api)
        return nullptr;
    const char* text = PyUnicode_AsUTF8(name);
    if (!text)
        return nullptr;
    scribalt::SpdLogger found = api->get_logger_by_name(text);
    // The logger comes back by value, so a failure shows in the error indicator. An empty logger
    // without an exception is a valid answer and becomes None.
    if (PyErr_Occurred())
        return nullptr;
    return describe(found.logger);
}

PyObject* logger_ptr(PyObject*, PyObject* args, PyObject* kwargs)
{
    LookupBlock block;
    const zelto::ScribaltApi* api = scribalt_api();
    if (!api || !parse_lookup(args, kwargs, block))
        return nullptr;
    std::shared_ptr<spdlog::logger> found = api->get_logger_ptr(block.pointer());
    if (PyErr_Occurred())
        return nullptr;
    return describe(found);
}

// Returns (description of `out` afterwards, the exception raised or None), so
// that a failure can be seen to leave `out` as it was.
PyObject* get_logger(PyObject*, PyObject* args, PyObject* kwargs)
{
    LookupBlock block;
    int prefilled = 0;
    const zelto::ScribaltApi* api = scribalt_api();
    if (!api || !parse_lookup(args, kwargs, block, &prefilled))
        return nullptr;
    scribalt::SpdLogger out;
    if (prefilled)
        out.logger = api->get_logger_ptr(nullptr);
    api->get_logger(out, block.pointer());
    PyObject* value = pyext::fetch_exception();
    PyObject* description = describe(out.logger);
    if (!description) {
        Py_XDECREF(value);
        return nullptr;
    }
    return Py_BuildValue("(NN)", description, value ? value : Py_NewRef(Py_None));
}

// `logger` as a Logger, or null with TypeError for anything else.
zelto::LoggerObject* as_logger(PyObject* logger)
{
    const zelto::ScribaltApi* api = scribalt_api();
    if (!api)
        return nullptr;
    if (!PyObject_TypeCheck(logger, api->logger_type)) {
        PyErr_SetString(PyExc_TypeError, "a Logger is required");
        return nullptr;
    }
    return reinterpret_cast<zelto::LoggerObject*>(logger);
}

PyObject* spd_logger(PyObject*, PyObject* logger)
{
    zelto::LoggerObject* self = as_logger(logger);
    if (!self)
        return nullptr;
    return describe(self->native_table->get_spd_logger(self).logger);
}

// scribalt_log_natively(logger, msg, count): logs `msg` at info `count` times
// through the Logger's spdlog logger itself (spdlog::logger::info), without
// the GIL, as a native thread of another module would.
PyObject* log_natively(PyObject*, PyObject* args)
{
    PyObject* logger = nullptr;
    const char* msg = nullptr;
    Py_ssize_t count = 0;
    if (!PyArg_ParseTuple(args, "Osn", &logger, &msg, &count))
        return nullptr;
    zelto::LoggerObject* self = as_logger(logger);
    if (!self)
        return nullptr;
    const std::shared_ptr<spdlog::logger> native = self->native_table->get_spd_logger(self).logger;
    const std::string text(msg);
    Py_BEGIN_ALLOW_THREADS
    for (Py_ssize_t i = 0; i < count; ++i)
        native->info(text);
    Py_END_ALLOW_THREADS
    Py_RETURN_NONE;
}

// Turns a method name into its position, "warn" giving 3; an unknown name gives -1 with a
// ValueError set. The order of the names must match the entries in level_entry.
int level_index(const char* method)
{
    static const char* const names[] = {"trace", "debug", "info", "warn", "error", "critical"};
    for (int i = 0; i < 6; ++i) {
        if (std::string(method) == names[i])
            return i;
    }
    PyErr_Format(PyExc_ValueError, "no level method %s", method);
    return -1;
}

// Picks the function pointer at a position from level_index, so 3 gives table.warn. The index is
// not checked here; the caller must have rejected -1. Object cannot be deduced from the arguments,
// so callers name both template types.
template <class Table, class Object>
auto level_entry(const Table& table, int index)
{
    const zelto::LevelEntry<Object> entries[] = {table.trace, table.debug, table.info,
                                                 table.warn,  table.error, table.critical};
    return entries[index];
}

// call_level(obj, method, msg, skip_override, style=None): calls the level
// entry of a Logger or DefaultLogger through the instance's method table;
// `style` None passes a null block, a tuple passes its values with count =
// its length.
PyObject* call_level(PyObject*, PyObject* args, PyObject* kwargs)
{
    static const char* keywords[] = {"obj", "method", "msg", "skip_override", "style", nullptr};
    PyObject* object = nullptr;
    const char* method = nullptr;
    PyObject* msg = nullptr;
    int skip_override = 0;
    PyObject* style = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OsOp|O", const_cast<char**>(keywords), &object, &method, &msg,
                                     &skip_override, &style))
        return nullptr;
    const zelto::ScribaltApi* api = scribalt_api();
    const int index = api ? level_index(method) : -1;
    if (index < 0)
        return nullptr;

    zelto::LogStyleArgs block{};
    zelto::LogStyleArgs* block_pointer = nullptr;
    if (style != Py_None) {
        int* values[] = {&block.fg_color, &block.bg_color, &block.effect};
        if (!PyArg_ParseTuple(style, "|iii", values[0], values[1], values[2]))
            return nullptr;
        block.count = static_cast<int>(PyTuple_GET_SIZE(style));
        block_pointer = &block;
    }

    if (PyObject_TypeCheck(object, api->logger_type)) {
        auto* self = reinterpret_cast<zelto::LoggerObject*>(object);
        level_entry<zelto::LoggerTable, zelto::LoggerObject>(*self->native_table, index)(self, msg, skip_override,
                                                                                         block_pointer);
    } else if (PyObject_TypeCheck(object, api->default_logger_type)) {
        auto* self = reinterpret_cast<zelto::DefaultLoggerObject*>(object);
        level_entry<zelto::DefaultLoggerTable, zelto::DefaultLoggerObject>(*self->native_table, index)(
            self, msg, skip_override, block_pointer);
    } else {
        PyErr_SetString(PyExc_TypeError, "a Logger or DefaultLogger is required");
        return nullptr;
    }
    if (PyErr_Occurred())
        return nullptr;
    Py_RETURN_NONE;
}

}  // namespace

PyMethodDef scribalt_probes[] = {
    {"scribalt_logger_by_name", logger_by_name, METH_O,
     "scribalt_logger_by_name(name) -> description or None, through get_logger_by_name"},
    {"scribalt_logger_ptr", as_cfunction(logger_ptr), METH_VARARGS | METH_KEYWORDS,
     "scribalt_logger_ptr(count=None, name=None, flag=0) -> description, through get_logger_ptr"},
    {"scribalt_get_logger", as_cfunction(get_logger), METH_VARARGS | METH_KEYWORDS,
     "scribalt_get_logger(count=None, name=None, flag=0, prefilled=False) -> (description, exception)"},
    {"scribalt_spd_logger", spd_logger, METH_O,
     "scribalt_spd_logger(logger) -> description, through the Logger table's get_spd_logger"},
    {"scribalt_log_natively", log_natively, METH_VARARGS,
     "scribalt_log_natively(logger, msg, count): `count` infos through the spdlog logger, without the GIL"},
    {"scribalt_call_level", as_cfunction(call_level), METH_VARARGS | METH_KEYWORDS,
     "scribalt_call_level(obj, method, msg, skip_override, style=None), through the method table"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace zelto_testing
