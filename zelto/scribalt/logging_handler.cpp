#include "logging_handler.hpp"

#include <string>
#include <string_view>

#include <pyext/args.hpp>
#include <pyext/convert.hpp>
#include <pyext/error.hpp>
#include <pyext/lookup.hpp>
#include <pyext/override.hpp>
#include <pyext/ref.hpp>
#include <scribalt/scribalt.hpp>

#include "durability.hpp"
#include "handler_base.hpp"
#include "log_record.hpp"
#include "module_state.hpp"
#include "replayed_failure.hpp"
#include "sink_output.hpp"

namespace scribalt::py {

namespace {

using pyext::Ref;

// Kept for the process.
PyObject* handler_class = nullptr;
PyObject* standard_format = nullptr;  // logging.Handler.format

// The handler's attributes that emit reads, interned.
struct HandlerNames {
    PyObject* logger;
    PyObject* formatter;
    PyObject* format;
};
HandlerNames handler_names{};

PyObject* interned(const char* name) { return pyext::require(PyUnicode_InternFromString(name)).release(); }

Ref handler_attribute(PyObject* self, PyObject* name) { return pyext::require(PyObject_GetAttr(self, name)); }

// The Logger that a handler's `logger` attribute names; null when none of
// that name is alive.
std::shared_ptr<spdlog::logger> find_target(PyObject* name)
{
    if (name == Py_None)
        return LoggerRegistry::default_logger();
    if (!PyUnicode_Check(name))
        pyext::raise(PyExc_TypeError, "LoggingHandler.logger must be a str or None, not %.200s",
                     Py_TYPE(name)->tp_name);
    return LoggerRegistry::get_logger(std::string(utf8_bytes(name)), false);
}

// ---- __init__ -------------------------------------------------------------------

PyObject* handler_init(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    return pyext::guarded_object([&] {
        static constexpr pyext::Signature<2> signature{"__init__", {"logger", "level"}, 0};
        const auto [logger, level] = pyext::parse(signature, args, nargs, kwnames);
        pyext::check_argument_type(logger, &PyUnicode_Type, "logger");
        Ref base_level = level ? Ref::borrow(level)
                               : pyext::require(PyObject_GetAttrString(module_global("py_logging").get(), "NOTSET"));
        PyObject* const base_arguments[] = {base_level.get()};
        call_base_method(handler_class, self, "__init__", base_arguments);
        pyext::require_status(PyObject_SetAttr(self, handler_names.logger, logger ? logger : Py_None));
        return Ref::none();
    });
}

// ---- emit -----------------------------------------------------------------------

// The attributes of a LoggingHandler that emit reads. The class's own
// instances keep them in their instance dict, which is read directly;
// instances of subclasses (which may define properties) through getattr.
class HandlerView {
public:
    explicit HandlerView(PyObject* self)
        : self_(self),
          dict_(Py_IS_TYPE(self, reinterpret_cast<PyTypeObject*>(handler_class)) ? pyext::instance_dict(self) : Ref())
    {
    }

    Ref get(PyObject* name) const
    {
        if (dict_) {
            if (PyObject* value = PyDict_GetItemWithError(dict_.get(), name))
                return Ref::borrow(value);
            if (PyErr_Occurred())
                pyext::throw_python_error();
        }
        return handler_attribute(self_, name);
    }

    // self.format, bound, when it makes a text of its own: the handler has a
    // Formatter, or its class (or the handler itself) replaces
    // logging.Handler.format. Empty when the default Formatter's text
    // applies, which emit makes itself.
    Ref own_format() const
    {
        if (!get(handler_names.formatter).is_none())
            return handler_attribute(self_, handler_names.format);
        if (dict_ && keeps_standard_format())
            return {};
        Ref format = handler_attribute(self_, handler_names.format);
        const bool standard = PyMethod_Check(format.get()) && PyMethod_GET_FUNCTION(format.get()) == standard_format
            && PyMethod_GET_SELF(format.get()) == self_;
        return standard ? Ref() : std::move(format);
    }

private:
    bool keeps_standard_format() const
    {
        static pyext::ExpectedAttribute standard;
        if (PyDict_GetItemWithError(dict_.get(), handler_names.format) || PyErr_Occurred())
            return false;
        return standard.holds(Py_TYPE(self_), handler_names.format, standard_format);
    }

    PyObject* self_;
    Ref dict_;  // the instance dict of a LoggingHandler; empty for subclasses
};

Ref formatted_text(PyObject* format, PyObject* record)
{
    Ref text = pyext::require(PyObject_CallOneArg(format, record));
    if (!PyUnicode_Check(text.get()))
        pyext::raise(PyExc_TypeError, "format() returned %.200s, not str", Py_TYPE(text.get())->tp_name);
    return text;
}

// The message of the default Formatter's text: what "%(message)s" shows.
Ref message_text(const LogRecordView& record)
{
    Ref message = record.message();
    if (PyUnicode_Check(message.get()))
        return message;
    return pyext::require(PyObject_Str(message.get()));
}

void write_to_target(PyObject* self, PyObject* record_object)
{
    raise_replayed_failure(self, record_object);  // a failure of accelerate_logging()'s path, reported here
    const HandlerView handler(self);
    const LogRecordView record(record_object);
    const auto level = static_cast<spdlog::level::level_enum>(standard_level(record.get(record_names.levelno).get()));
    const std::shared_ptr<spdlog::logger> logger = target_logger(handler.get(handler_names.logger).get());
    if (!logger->should_log(level))
        return;

    const Ref format = handler.own_format();
    const Ref message = format ? formatted_text(format.get(), record_object) : message_text(record);
    const Ref traceback = format ? Ref() : record.traceback();
    const Ref stack = format ? Ref() : record.stack();
    RecordText text(utf8_bytes(message.get()));
    if (traceback)
        text.append_section(utf8_bytes(traceback.get()));
    if (stack)
        text.append_section(utf8_bytes(stack.get()));

    const RecordTextField name(record.get(record_names.name));
    const RecordTextField pathname(record.get(record_names.pathname));
    const RecordTextField funcname(record.get(record_names.funcName));
    const RecordFields fields{
        name.view(),
        record_time(record.get(record_names.created).get()),
        record_thread(record.get(record_names.thread).get()),
        {pathname.c_str(), record_line(record.get(record_names.lineno).get()), funcname.c_str()},
        level,
        text.plain(),
    };
    // The sinks may block. What the record points to is held by the Refs
    // above, whatever other threads do to the record meanwhile.
    write_without_gil([&] { write_record(*logger, fields); });
}

PyObject* handler_emit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    return emit_method(self, args, nargs, kwnames, write_to_target);
}

// ---- flush and close ------------------------------------------------------------

void flush_target(PyObject* self)
{
    // A Logger that is gone holds nothing to hand over.
    const std::shared_ptr<spdlog::logger> logger = find_target(handler_attribute(self, handler_names.logger).get());
    if (!logger)
        return;
    write_without_gil([&] { flush_sinks(*logger); });
}

PyObject* handler_flush(PyObject* self, PyObject*)
{
    return pyext::guarded_object([&] {
        flush_target(self);
        return Ref::none();
    });
}

// What waits in the target's sinks is handed over. The target stays as it
// is, and the handler goes on writing: it owns nothing that a later record
// needs (logging.config closes every handler it knew whenever a
// configuration is applied, also those that stay attached).
PyObject* handler_close(PyObject* self, PyObject*)
{
    return pyext::guarded_object([&] {
        call_base_method(handler_class, self, "close", {});
        Ref ignored = pyext::require(PyObject_CallMethod(self, "flush", nullptr));
        return Ref::none();
    });
}

PyMethodDef handler_methods[] = {
    {"__init__", pyext::as_cfunction(handler_init), METH_FASTCALL | METH_KEYWORDS,
     "LoggingHandler.__init__(self, str logger=None, level=logging.NOTSET) -> None"},
    {"emit", pyext::as_cfunction(handler_emit), METH_FASTCALL | METH_KEYWORDS, "LoggingHandler.emit(self, record)"},
    {"flush", handler_flush, METH_NOARGS,
     "LoggingHandler.flush(self) -> None\n\nHands every record that the target Logger's sinks still hold to the "
     "operating system."},
    {"close", handler_close, METH_NOARGS,
     "LoggingHandler.close(self) -> None\n\nFlushes, and tells the logging package that the handler is closed. The "
     "handler still writes the records it is given."},
};

constexpr const char* handler_doc =
    "LoggingHandler(logger=None, level=logging.NOTSET)\n\n"
    "A logging.Handler that writes each record into the sinks of the zelto Logger named `logger` (a str), or of "
    "the process default logger of the moment when `logger` is None. A record keeps its own logger name (%n), time "
    "(record.created), thread (%t, record.thread) and source location (%s/%g, %#, %!: record.pathname, lineno, "
    "funcName). The text is self.format(record) when a Formatter is set, otherwise the message, the traceback and "
    "the stack as logging.Formatter's default joins them. Levels map as PyLogHandler maps them; writing, "
    "durability and fork safety are the target Logger's. Every failure goes to handleError().";

}  // namespace

std::shared_ptr<spdlog::logger> target_logger(PyObject* name)
{
    std::shared_ptr<spdlog::logger> logger = find_target(name);
    if (!logger)
        pyext::raise(PyExc_LookupError, "no Logger named %R is alive", name);
    return logger;
}

PyObject* logging_handler_class() noexcept { return handler_class; }

void add_logging_handler(PyObject* module)
{
    handler_names = {interned("logger"), interned("formatter"), interned("format")};
    Ref base = pyext::require(PyObject_GetAttrString(module_global("py_logging").get(), "Handler"));
    Py_XSETREF(standard_format, pyext::require(PyObject_GetAttr(base.get(), handler_names.format)).release());
    Ref cls = make_handler_class("LoggingHandler", handler_doc, handler_methods);
    pyext::require_status(PyModule_AddObjectRef(module, "LoggingHandler", cls.get()));
    Py_XSETREF(handler_class, cls.release());
}

}  // namespace scribalt::py
