#include "stdlib_bridge.hpp"

#include <array>
#include <optional>
#include <string_view>

#include <pyext/args.hpp>
#include <pyext/convert.hpp>
#include <pyext/error.hpp>
#include <pyext/ref.hpp>
#include <scribalt/scribalt.hpp>

#include "caller_location.hpp"
#include "durability.hpp"
#include "handler_base.hpp"
#include "levels.hpp"
#include "log_record.hpp"
#include "module_state.hpp"
#include "sink_output.hpp"

namespace scribalt::py {

namespace {

using pyext::Ref;

PyObject* handler_class = nullptr;  // PyLogHandler, kept for the process (its methods call super())

Ref attribute(PyObject* object, const char* name) { return pyext::require(PyObject_GetAttrString(object, name)); }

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

// The threshold attributes' names, interned, in the order of `thresholds`.
std::array<PyObject*, thresholds.size()> threshold_names{};  // kept for the process

void intern_threshold_names()
{
    for (std::size_t i = 0; i < thresholds.size(); ++i)
        threshold_names[i] = pyext::require(PyUnicode_InternFromString(thresholds[i].attribute)).release();
}

PyObject* handler_init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    return pyext::guarded_object([&] {
        static constexpr pyext::Signature<1> signature{"__init__", {"level"}, 1};
        const auto [level] = pyext::parse(signature, args, nargs, kwnames);
        Ref level_number = pyext::require(PyLong_FromLong(pyext::to_int32(level)));
        PyObject* const base_arguments[] = {level_number.get()};
        call_base_method(handler_class, self, "__init__", base_arguments);

        Ref logging = module_global("py_logging");
        for (std::size_t i = 0; i < thresholds.size(); ++i) {
            Ref value = attribute(logging.get(), thresholds[i].logging_constant);
            pyext::require_status(PyObject_SetAttr(self, threshold_names[i], value.get()));
        }
        return Ref::none();
    });
}

// ---- PyLogHandler.emit -------------------------------------------------------

// A record's msg and args, read once.
struct MessageParts {
    Ref msg;
    Ref args;
};

// The parts of a record whose getMessage() is LogRecord's own and makes an
// exact str: its msg is one, and `msg % args` is str.__mod__'s, which gives
// one (args of a str subclass would have their class's __rmod__ make
// anything at all). None for any other record.
std::optional<MessageParts> exact_str_message(const LogRecordView& record)
{
    if (!record.keeps_standard_get_message())
        return std::nullopt;
    Ref msg = record.get(record_names.msg);
    if (!PyUnicode_CheckExact(msg.get()))
        return std::nullopt;
    Ref args = record.get(record_names.args);
    if (PyUnicode_Check(args.get()) && !PyUnicode_CheckExact(args.get()))
        return std::nullopt;
    return MessageParts{std::move(msg), std::move(args)};
}

// `record.getMessage().encode()`, which must give bytes (or None, which
// leaves the record without a text), for as long as this lives. An exact str
// that LogRecord's own getMessage() makes is encoded by str.encode(): its
// UTF-8 form, made as LoggingHandler makes it. Any other exact str is encoded
// in place.
class EncodedMessage {
public:
    explicit EncodedMessage(const LogRecordView& record)
    {
        if (const std::optional<MessageParts> parts = exact_str_message(record)) {
            text_.emplace(MessageText::of(parts->msg.get(), parts->args.get()));
            text_->utf8();  // the encoding's error, if any, is this call's
            return;
        }
        encoded_ = record.message();
        if (PyUnicode_CheckExact(encoded_.get())) {
            pyext::utf8_of(encoded_.get());  // the UTF-8 form, cached in the str, or the encoding's error
            return;
        }
        static PyObject* const encode = pyext::require(PyUnicode_InternFromString("encode")).release();
        encoded_ = pyext::require(PyObject_CallMethodNoArgs(encoded_.get(), encode));
        pyext::check_value_type(encoded_.get(), &PyBytes_Type);
    }

    std::string_view bytes() const
    {
        if (text_)
            return text_->utf8();
        if (PyUnicode_CheckExact(encoded_.get()))
            return utf8_bytes(encoded_.get());
        if (encoded_.is_none())
            pyext::raise_message(PyExc_TypeError, "expected bytes, NoneType found");
        return {PyBytes_AS_STRING(encoded_.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded_.get()))};
    }

private:
    std::optional<MessageText> text_;
    Ref encoded_;
};

// levelno >= threshold, as Python compares them; an exact int is compared here.
bool reaches(std::int32_t levelno, PyObject* threshold, Ref& number)
{
    if (PyLong_CheckExact(threshold)) {
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(threshold, &overflow);
        if (!overflow)
            return levelno >= value;
        return overflow < 0;
    }
    if (!number)
        number = pyext::require(PyLong_FromLong(levelno));
    return pyext::require_status(PyObject_RichCompareBool(number.get(), threshold, Py_GE));
}

// The first threshold, from critical down, that levelno reaches; trace if
// none. The thresholds are the instance's attributes as they are now.
LevelNumber mapped_level(PyObject* self, std::int32_t levelno)
{
    Ref number;  // levelno as an int, for thresholds that compare themselves
    for (std::size_t i = thresholds.size(); i-- > 0;) {
        Ref value = pyext::require(PyObject_GetAttr(self, threshold_names[i]));
        if (reaches(levelno, value.get(), number))
            return thresholds[i].level;
    }
    return trace_level;
}

// Writes one record to the process default logger, at the location of the
// function that called into the logging package; every failure escapes to
// pass_to_handle_error.
void emit_record(PyObject* self, PyObject* record_object)
{
    const LogRecordView record(record_object);
    const EncodedMessage message(record);
    const std::int32_t levelno = pyext::to_int32(record.get(record_names.levelno).get());
    Ref traceback = record.traceback();
    Ref stack = record.stack();
    RecordText text(message.bytes());
    if (traceback)
        text.append_section(utf8_bytes(traceback.get()));
    if (stack)
        text.append_section(utf8_bytes(stack.get()));
    const auto level = static_cast<spdlog::level::level_enum>(mapped_level(self, levelno));

    const std::shared_ptr<spdlog::logger> logger = LoggerRegistry::default_logger();
    if (!logger->should_log(level))
        return;
    // The frames are walked only for a logger that shows where records come from.
    const spdlog::source_loc location =
        details_shown_by(*logger).location ? logging_caller_location() : spdlog::source_loc{};
    // The sinks may block; `text` and the frames on the stack keep what the
    // record points to alive meanwhile.
    write_without_gil([&] { write_to_sinks(*logger, level, location, text.plain()); });
}

PyObject* handler_emit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    return emit_method(self, args, nargs, kwnames, emit_record);
}

PyMethodDef handler_methods[] = {
    {"__init__", pyext::as_cfunction(handler_init), METH_FASTCALL | METH_KEYWORDS,
     "PyLogHandler.__init__(self, int level) -> None"},
    {"emit", pyext::as_cfunction(handler_emit), METH_FASTCALL | METH_KEYWORDS, "PyLogHandler.emit(self, record)"},
};

}  // namespace

PyObject* pylog_handler_class() noexcept { return handler_class; }

void add_stdlib_bridge(PyObject* module)
{
    intern_threshold_names();
    Ref cls = make_handler_class("PyLogHandler", nullptr, handler_methods);
    pyext::require_status(PyModule_AddObjectRef(module, "PyLogHandler", cls.get()));
    Py_XSETREF(handler_class, cls.release());
}

// The root logger's handlers are replaced in one step, by a new list: a
// thread logging meanwhile meets either the old list, which it goes through
// to the end, or the new one, and never an empty one (whose records would go
// to logging.lastResort). logging's module lock keeps the changes of
// addHandler and removeHandler from landing in the list being replaced.
void redirect_pylog()
{
    Ref logging = module_global("py_logging");
    Ref debug = attribute(logging.get(), "DEBUG");
    Ref handler = pyext::require(PyObject_CallOneArg(module_global("PyLogHandler").get(), debug.get()));
    Ref root = pyext::require(PyObject_CallMethod(logging.get(), "getLogger", nullptr));
    Ref handlers = pyext::require(PyList_New(0));
    pyext::require_status(PyList_Append(handlers.get(), handler.get()));

    const LoggingLock locked;
    pyext::require_status(PyObject_SetAttrString(root.get(), "handlers", handlers.get()));
    Ref ignored = pyext::require(PyObject_CallMethod(root.get(), "setLevel", "O", debug.get()));
}

}  // namespace scribalt::py
