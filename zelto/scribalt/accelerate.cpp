#include "accelerate.hpp"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <pyext/args.hpp>
#include <pyext/convert.hpp>
#include <pyext/error.hpp>
#include <pyext/lookup.hpp>
#include <pyext/ref.hpp>

#include "accelerated_call.hpp"
#include "logging_handler.hpp"
#include "module_state.hpp"
#include "standard_classes.hpp"
#include "standard_globals.hpp"

namespace scribalt::py {

namespace {

using pyext::Ref;

// The level methods replaced. exception(), warn() and fatal() stay
// logging's: they call error(), warning() and critical(), from a frame of
// logging's that findCaller() passes over, as it does on the standard path.
enum class Method { debug, info, warning, error, critical, log };

constexpr std::array<Method, 6> methods{Method::debug, Method::info,     Method::warning,
                                        Method::error, Method::critical, Method::log};

// A replaced method: logging's own function, which every call that is not
// made natively runs, and the method descriptor that replaces it.
struct Replacement {
    Ref original;
    Ref descriptor;
};
// Never destroyed: its references outlive the interpreter.
auto& replacements = *new std::array<Replacement, methods.size()>;

// The class whose methods were replaced: logging.Logger then. A reload of
// logging makes another, and the loggers made before keep the first.
auto& patched_class = *new Ref;

// Whether calls may be made natively. A method bound while accelerated
// (`info = logging.getLogger(__name__).info` at a module's top) outlives
// accelerate_logging(False), and must then take the standard path too.
// Read and written under the GIL.
bool accelerated = false;

// The call `original(self, *args, **kwargs)`: the standard path.
Ref call_standard(Method method, PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    const Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
    std::vector<PyObject*> arguments;
    arguments.reserve(static_cast<std::size_t>(total) + 1);
    arguments.push_back(self);
    arguments.insert(arguments.end(), args, args + total);
    // Held: accelerate_logging(), run meanwhile, may replace what is remembered.
    const Ref original = replacements[static_cast<std::size_t>(method)].original.copy();
    return pyext::require(
        PyObject_Vectorcall(original.get(), arguments.data(), static_cast<std::size_t>(nargs) + 1, kwnames));
}

// The call as log_natively() takes it; nothing when its positional
// arguments do not fit (the standard path raises the TypeError).
std::optional<LevelCall> level_call(Method method, PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                    PyObject* kwnames)
{
    const bool takes_level = method == Method::log;
    const Py_ssize_t leading = takes_level ? 2 : 1;
    if (nargs < leading)
        return std::nullopt;
    LevelCall call{self,
                   takes_level ? std::nullopt : std::optional(static_cast<FixedLevel>(method)),
                   takes_level ? args[0] : nullptr,
                   args[leading - 1],
                   {args + leading, static_cast<std::size_t>(nargs - leading)},
                   kwnames,
                   args + nargs};
    // log()'s level must be an int; the standard path says so (or not).
    if (takes_level && !PyLong_Check(call.level))
        return std::nullopt;
    return call;
}

template <Method method>
PyObject* accelerated_method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    return pyext::guarded_object([&] {
        const std::optional<LevelCall> call = level_call(method, self, args, nargs, kwnames);
        if (accelerated && call && log_natively(*call) == CallOutcome::done)
            return Ref::none();
        return call_standard(method, self, args, nargs, kwnames);
    });
}

#define ZELTO_LEVEL_METHOD_DOC(signature, text)                                                                        \
    signature "\n--\n\n" text                                                                                          \
              "\n\nPut in place of the logging package's method by zelto.scribalt.scribalt.accelerate_logging(): "     \
              "the call is made natively when only zelto's LoggingHandler can observe its record, and by the "         \
              "logging package's own method otherwise, with the same result."

PyMethodDef method_definitions[] = {
    {"debug", pyext::as_cfunction(accelerated_method<Method::debug>), METH_FASTCALL | METH_KEYWORDS,
     ZELTO_LEVEL_METHOD_DOC("debug($self, msg, *args, **kwargs)", "Log 'msg % args' with severity 'DEBUG'.")},
    {"info", pyext::as_cfunction(accelerated_method<Method::info>), METH_FASTCALL | METH_KEYWORDS,
     ZELTO_LEVEL_METHOD_DOC("info($self, msg, *args, **kwargs)", "Log 'msg % args' with severity 'INFO'.")},
    {"warning", pyext::as_cfunction(accelerated_method<Method::warning>), METH_FASTCALL | METH_KEYWORDS,
     ZELTO_LEVEL_METHOD_DOC("warning($self, msg, *args, **kwargs)", "Log 'msg % args' with severity 'WARNING'.")},
    {"error", pyext::as_cfunction(accelerated_method<Method::error>), METH_FASTCALL | METH_KEYWORDS,
     ZELTO_LEVEL_METHOD_DOC("error($self, msg, *args, **kwargs)", "Log 'msg % args' with severity 'ERROR'.")},
    {"critical", pyext::as_cfunction(accelerated_method<Method::critical>), METH_FASTCALL | METH_KEYWORDS,
     ZELTO_LEVEL_METHOD_DOC("critical($self, msg, *args, **kwargs)", "Log 'msg % args' with severity 'CRITICAL'.")},
    {"log", pyext::as_cfunction(accelerated_method<Method::log>), METH_FASTCALL | METH_KEYWORDS,
     ZELTO_LEVEL_METHOD_DOC("log($self, level, msg, *args, **kwargs)",
                            "Log 'msg % args' with the integer severity 'level'.")},
};

#undef ZELTO_LEVEL_METHOD_DOC

// What the class itself defines under `name` (borrowed from its dict, or null).
PyObject* own_attribute(PyObject* cls, const char* name)
{
    return PyDict_GetItemString(pyext::type_dict(reinterpret_cast<PyTypeObject*>(cls)).get(), name);
}

void set_class_attribute(PyObject* cls, const char* name, PyObject* value)
{
    pyext::require_status(PyObject_SetAttrString(cls, name, value));
}

// Puts a descriptor in place of each of logging's own level methods; a
// method that the program (or another library) replaced already is left as
// it is.
void replace_methods(PyObject* logger_class)
{
    for (std::size_t i = 0; i < methods.size(); ++i) {
        PyMethodDef& definition = method_definitions[i];
        Replacement& replacement = replacements[i];
        PyObject* current = own_attribute(logger_class, definition.ml_name);
        if (current && current == replacement.descriptor.get())
            continue;
        const std::string qualname = std::string("Logger.") + definition.ml_name;
        if (!is_logging_function(current, qualname.c_str()))
            continue;
        Ref original = Ref::borrow(current);
        Ref descriptor = pyext::require(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(logger_class), &definition));
        set_class_attribute(logger_class, definition.ml_name, descriptor.get());
        replacement = {std::move(original), std::move(descriptor)};
    }
}

// Puts logging's methods back where the descriptors still are. The originals
// stay known: a method bound while accelerated still runs them, and only them.
void restore_methods(PyObject* logger_class)
{
    for (std::size_t i = 0; i < methods.size(); ++i) {
        const Replacement& replacement = replacements[i];
        const char* name = method_definitions[i].ml_name;
        if (replacement.descriptor && own_attribute(logger_class, name) == replacement.descriptor.get())
            set_class_attribute(logger_class, name, replacement.original.get());
    }
}

PyObject* accelerate_logging(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    return pyext::guarded_object([&] {
        static constexpr pyext::Signature<1> signature{"accelerate_logging", {"enabled"}, 0};
        const auto [enabled] = pyext::parse(signature, args, nargs, kwnames);
        if (enabled && !pyext::to_bool(enabled)) {
            accelerated = false;
            if (patched_class)
                restore_methods(patched_class.get());
            return Ref::none();
        }
        Ref logging = module_global("py_logging");
        Ref logger_class = pyext::require(PyObject_GetAttrString(logging.get(), "Logger"));
        if (!PyType_Check(logger_class.get()))
            pyext::raise(PyExc_TypeError, "logging.Logger is no class: %R", logger_class.get());
        watch_standard_globals(logging.get());
        forget_standard_classes();
        prepare_accelerated_calls(logging.get());
        if (patched_class && patched_class.get() != logger_class.get())
            restore_methods(patched_class.get());  // before its descriptors are forgotten
        replace_methods(logger_class.get());
        patched_class = std::move(logger_class);
        accelerated = true;
        return Ref::none();
    });
}

PyMethodDef functions[] = {
    {"accelerate_logging", pyext::as_cfunction(accelerate_logging), METH_FASTCALL | METH_KEYWORDS,
     "accelerate_logging(enabled=True) -> None\n\n"
     "Makes the standard logging package's calls (debug, info, warning, warn, error, exception, critical, log on "
     "every logging.Logger and LoggerAdapter) run natively whenever nothing but zelto's LoggingHandler can observe "
     "their record: no filter on the way, no other handler that the record's level admits, the logging package's "
     "own classes, record factory and globals. The result is the standard path's, byte for byte; every other call "
     "takes the standard path. accelerate_logging(False) puts the logging package's own methods back."},
    {},
};

}  // namespace

void add_accelerate(PyObject* module)
{
    Ref emit = pyext::require(PyObject_GetAttrString(logging_handler_class(), "emit"));
    remember_logging_handler_emit(emit.get());
    pyext::require_status(PyModule_AddFunctions(module, functions));
}

}  // namespace scribalt::py
