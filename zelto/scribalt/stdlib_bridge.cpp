#include "stdlib_bridge.hpp"

#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include <pyext/args.hpp>
#include <pyext/convert.hpp>
#include <pyext/error.hpp>
#include <pyext/gil.hpp>
#include <pyext/ref.hpp>
#include <scribalt/scribalt.hpp>

#include "caller_location.hpp"
#include "levels.hpp"
#include "module_state.hpp"
#include "sink_output.hpp"

namespace scribalt::py {

namespace {

using pyext::Ref;

PyObject* handler_class = nullptr;  // PyLogHandler, kept for the process (its methods call super())

Ref attribute(PyObject* object, const char* name) { return pyext::require(PyObject_GetAttrString(object, name)); }

template <class... Arguments>
Ref call(PyObject* callable, const Arguments&... arguments)
{
    return pyext::require(PyObject_CallFunctionObjArgs(callable, arguments.get()..., nullptr));
}

template <class... Arguments>
Ref call_method(PyObject* object, const char* name, const Arguments&... arguments)
{
    return call(attribute(object, name).get(), arguments...);
}

std::string_view utf8_view(PyObject* text)
{
    const pyext::Utf8View utf8 = pyext::utf8_of(text);
    return {utf8.data, static_cast<std::size_t>(utf8.size)};
}

// ---- PyLogHandler.__init__ ---------------------------------------------------

// The mapping thresholds, in the order __init__ sets them.
struct Threshold {
    const char* attribute;
    const char* logging_constant;
    LevelNumber level;
};

constexpr std::array<Threshold, 5> thresholds{{
    {"_debug", "DEBUG", debug_level},
    {"_info", "INFO", info_level},
    {"_warn", "WARN", warn_level},
    {"_error", "ERROR", error_level},
    {"_critical", "CRITICAL", critical_level},
}};

PyObject* handler_init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    return pyext::guarded_object([&] {
        static constexpr pyext::Signature<1> signature{"__init__", {"level"}, 1};
        const auto [level] = pyext::parse(signature, args, nargs, kwnames);
        Ref level_number = pyext::require(PyLong_FromLong(pyext::to_int32(level)));

        Ref parent = call(reinterpret_cast<PyObject*>(&PySuper_Type), Ref::borrow(handler_class), Ref::borrow(self));
        call_method(parent.get(), "__init__", level_number);

        Ref logging = module_global("py_logging");
        for (const Threshold& threshold : thresholds) {
            Ref value = attribute(logging.get(), threshold.logging_constant);
            pyext::require_status(PyObject_SetAttrString(self, threshold.attribute, value.get()));
        }
        return Ref::none();
    });
}

// ---- PyLogHandler.emit -------------------------------------------------------

// The bytes of a record: its message, then, each after a newline, the
// formatted exception and the stack text. Only a message with appended
// sections is copied.
class RecordText {
public:
    explicit RecordText(Ref message) : message_(std::move(message)) {}

    bool is_none() const noexcept { return message_.is_none(); }

    void append_section(std::string_view section)
    {
        if (is_none())
            pyext::raise_message(PyExc_TypeError, "unsupported operand type(s) for +=: 'NoneType' and 'bytes'");
        if (!extended_) {
            composed_.assign(message_bytes());
            extended_ = true;
        }
        composed_ += '\n';
        composed_ += section;
    }

    // Up to the first NUL byte.
    std::string_view plain() const noexcept
    {
        const std::string_view text = extended_ ? std::string_view(composed_) : message_bytes();
        return text.substr(0, text.find('\0'));
    }

private:
    std::string_view message_bytes() const noexcept
    {
        return {PyBytes_AS_STRING(message_.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(message_.get()))};
    }

    Ref message_;  // bytes or None
    std::string composed_;
    bool extended_ = false;
};

// `record.getMessage().encode()`, which must give bytes or None.
Ref encoded_message(PyObject* record)
{
    Ref message = call_method(record, "getMessage");
    Ref encoded = call_method(message.get(), "encode");
    pyext::check_value_type(encoded.get(), &PyBytes_Type);
    return encoded;
}

std::string formatted_exception(PyObject* exc_info)
{
    Ref arguments = pyext::require(PySequence_Tuple(exc_info));
    Ref format = attribute(module_global("traceback").get(), "format_exception");
    Ref lines = pyext::require(PyObject_Call(format.get(), arguments.get(), nullptr));
    Ref separator = pyext::require(PyUnicode_FromStringAndSize("", 0));
    Ref joined = pyext::require(PyUnicode_Join(separator.get(), lines.get()));
    return std::string(utf8_view(joined.get()));
}

std::string stack_text(PyObject* stack_info)
{
    Ref text = pyext::require(PyObject_Str(stack_info));
    return std::string(utf8_view(text.get()));
}

// The first threshold, from critical down, that levelno reaches; trace if none.
LevelNumber mapped_level(PyObject* self, std::int32_t levelno)
{
    Ref number = pyext::require(PyLong_FromLong(levelno));
    for (auto threshold = thresholds.rbegin(); threshold != thresholds.rend(); ++threshold) {
        Ref value = attribute(self, threshold->attribute);
        if (pyext::require_status(PyObject_RichCompareBool(number.get(), value.get(), Py_GE)))
            return threshold->level;
    }
    return trace_level;
}

// Steps 1 to 12 of emit; every failure escapes to handler_emit.
void emit_record(PyObject* self, PyObject* record)
{
    RecordText text(encoded_message(record));
    const std::int32_t levelno = pyext::to_int32(attribute(record, "levelno").get());
    Ref exc_info = attribute(record, "exc_info");
    Ref stack_info = attribute(record, "stack_info");
    if (!exc_info.is_none())
        text.append_section(formatted_exception(exc_info.get()));
    if (!stack_info.is_none())
        text.append_section(stack_text(stack_info.get()));
    const auto level = static_cast<spdlog::level::level_enum>(mapped_level(self, levelno));
    if (text.is_none())
        pyext::raise_message(PyExc_TypeError, "expected bytes, NoneType found");

    static const std::string default_name;
    const std::shared_ptr<spdlog::logger> logger = LoggerRegistry::get_logger(default_name, true);
    const std::string_view plain = text.plain();
    if (!logger->should_log(level))
        return;
    const spdlog::source_loc location = logging_caller_location();
    // The sinks may block; `text` and the frames on the stack keep what the
    // record points to alive meanwhile.
    const pyext::WithoutGil unlocked;
    write_to_sinks(*logger, level, location, plain);
}

// What every logging handler does with a failure: an Exception goes to
// self.handleError(record), which is called while the exception is being
// handled (it reads sys.exc_info()) and which logging.raiseExceptions
// governs. RecursionError, and what is no Exception, propagate.
void pass_to_handle_error(PyObject* self, PyObject* record)
{
    if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_RecursionError))
        pyext::throw_python_error();
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback)
        PyException_SetTraceback(value, traceback);
    PyObject *outer_type, *outer_value, *outer_traceback;
    PyErr_GetExcInfo(&outer_type, &outer_value, &outer_traceback);
    PyErr_SetExcInfo(type, value, traceback);  // takes over the references it is given
    PyObject* result = PyObject_CallMethod(self, "handleError", "O", record);
    PyErr_SetExcInfo(outer_type, outer_value, outer_traceback);
    pyext::require(result);
}

PyObject* handler_emit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    return pyext::guarded_object([&] {
        static constexpr pyext::Signature<1> signature{"emit", {"record"}, 1};
        const auto [record] = pyext::parse(signature, args, nargs, kwnames);
        try {
            emit_record(self, record);
        } catch (...) {
            pyext::set_python_error_from_exception();  // rethrows the unwind that ends the thread
            pass_to_handle_error(self, record);
        }
        return Ref::none();
    });
}

PyMethodDef handler_methods[] = {
    {"__init__", pyext::as_cfunction(handler_init), METH_FASTCALL | METH_KEYWORDS,
     "PyLogHandler.__init__(self, int level) -> None"},
    {"emit", pyext::as_cfunction(handler_emit), METH_FASTCALL | METH_KEYWORDS, "PyLogHandler.emit(self, record)"},
};

// A plain Python class deriving from logging.Handler, whose methods are
// native method descriptors (so they bind to instances like functions).
Ref make_handler_class()
{
    Ref base = attribute(module_global("py_logging").get(), "Handler");
    Ref name_space =
        pyext::require(Py_BuildValue("{s:s,s:s}", "__module__", module_name, "__qualname__", "PyLogHandler"));
    Ref cls = pyext::require(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O)O", "PyLogHandler",
                                                   base.get(), name_space.get()));
    for (PyMethodDef& method : handler_methods) {
        Ref descriptor = pyext::require(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.get()), &method));
        pyext::require_status(PyObject_SetAttrString(cls.get(), method.ml_name, descriptor.get()));
    }
    return cls;
}

}  // namespace

void add_stdlib_bridge(PyObject* module)
{
    Ref cls = make_handler_class();
    pyext::require_status(PyModule_AddObjectRef(module, "PyLogHandler", cls.get()));
    Py_XSETREF(handler_class, cls.release());
}

// The root logger's handlers are replaced in one step, by a new list: a
// thread logging meanwhile meets either the old list, which it goes through
// to the end, or the new one, and never an empty one (whose records would go
// to logging.lastResort). logging's module lock (the private `_lock`, which
// addHandler and removeHandler hold while they change a list) keeps their
// changes from landing in the list being replaced.
void redirect_pylog()
{
    Ref logging = module_global("py_logging");
    Ref debug = attribute(logging.get(), "DEBUG");
    Ref handler = call(module_global("PyLogHandler").get(), debug);
    Ref root = call_method(logging.get(), "getLogger");
    Ref handlers = pyext::require(PyList_New(0));
    pyext::require_status(PyList_Append(handlers.get(), handler.get()));

    Ref lock = attribute(logging.get(), "_lock");
    call_method(lock.get(), "acquire");
    try {
        pyext::require_status(PyObject_SetAttrString(root.get(), "handlers", handlers.get()));
        call_method(root.get(), "setLevel", debug);
    } catch (...) {
        if (pyext::handling_foreign_exception())
            throw;
        const pyext::SavedError failure;
        if (PyObject* released = PyObject_CallMethod(lock.get(), "release", nullptr))
            Py_DECREF(released);
        else
            PyErr_Clear();  // the failure that brought us here is the one to report
        throw;
    }
    call_method(lock.get(), "release");
}

}  // namespace scribalt::py
