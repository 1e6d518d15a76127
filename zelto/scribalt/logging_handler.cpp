#include "logging_handler.hpp"

#include <array>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include <pyext/args.hpp>
#include <pyext/convert.hpp>
#include <pyext/error.hpp>
#include <pyext/lookup.hpp>
#include <pyext/override.hpp>
#include <pyext/ref.hpp>
#include <scribalt/scribalt.hpp>

#include "durability.hpp"
#include "handler_base.hpp"
#include "handler_lock.hpp"
#include "instance_attributes.hpp"
#include "log_record.hpp"
#include "module_state.hpp"
#include "reentrant_lock.hpp"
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

// What logging.Handler.handle reads from the instance, and the methods it
// calls that an instance attribute could replace.
enum HandleAttribute { handle_filters, handle_lock };
AttributeNames<2> handle_attributes;
enum HandleMethod { method_filter, method_acquire, method_release, method_emit, method_handle };
AttributeNames<5> handle_methods;

// What handle() stands in for, kept for the process.
struct StandardHandle {
    PyObject* handle;      // logging.Handler.handle
    PyObject* filter;      // logging.Filterer.filter
    PyObject* acquire;     // logging.Handler.acquire
    PyObject* release;     // logging.Handler.release
    PyObject* own_handle;  // LoggingHandler.handle and emit, as defined here
    PyObject* own_emit;
};
StandardHandle standard_handle{};

PyObject* interned(const char* name) { return pyext::require(PyUnicode_InternFromString(name)).release(); }

Ref handler_attribute(PyObject* self, PyObject* name) { return pyext::require(PyObject_GetAttr(self, name)); }

// What the registry found for the last names that handlers asked for, so
// that a record finds its Logger without a lookup: an answer holds while
// the registry's generation stays and the Logger found is alive. Used with
// the GIL held.
class RecentTargets {
public:
    std::shared_ptr<spdlog::logger> find(PyObject* name)
    {
        const std::uint64_t generation = LoggerRegistry::generation();
        for (const Entry& entry : entries_) {
            if (entry.name == name && entry.generation == generation) {
                if (std::shared_ptr<spdlog::logger> logger = entry.logger.lock())
                    return logger;
                break;
            }
        }
        std::shared_ptr<spdlog::logger> logger = LoggerRegistry::get_logger(std::string(utf8_bytes(name)), false);
        Entry& entry = entries_[next_];
        next_ = (next_ + 1) % entries_.size();
        // Held, so that no other str takes its address; kept for the process.
        Py_INCREF(name);
        Py_XSETREF(entry.name, name);
        entry.generation = generation;
        entry.logger = logger;
        return logger;
    }

private:
    struct Entry {
        PyObject* name = nullptr;
        std::uint64_t generation = 0;
        std::weak_ptr<spdlog::logger> logger;
    };
    std::array<Entry, 4> entries_{};
    std::size_t next_ = 0;
};

// The Logger that a handler's `logger` attribute names; null when none of
// that name is alive.
std::shared_ptr<spdlog::logger> find_target(PyObject* name)
{
    if (name == Py_None)
        return LoggerRegistry::default_logger();
    if (!PyUnicode_Check(name))
        pyext::raise(PyExc_TypeError, "LoggingHandler.logger must be a str or None, not %.200s",
                     Py_TYPE(name)->tp_name);
    static RecentTargets recent;
    return recent.find(name);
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

MessageText formatted_text(PyObject* format, PyObject* record)
{
    Ref text = pyext::require(PyObject_CallOneArg(format, record));
    if (!PyUnicode_Check(text.get()))
        pyext::raise(PyExc_TypeError, "format() returned %.200s, not str", Py_TYPE(text.get())->tp_name);
    return MessageText(std::move(text));
}

// Where a record says it was made. Read only for a target that shows it:
// otherwise neither the attributes are read nor their values converted, and
// the location is empty.
class RecordSource {
public:
    RecordSource() noexcept = default;
    explicit RecordSource(const LogRecordView& record)
        : pathname_(record.get(record_names.pathname)),
          funcname_(record.get(record_names.funcName)),
          line_(record_line(record.get(record_names.lineno).get()))
    {
    }

    // The whole path: the pattern's %s shows its last part, %g all of it.
    spdlog::source_loc location() const noexcept { return {pathname_.c_str(), line_, funcname_.c_str()}; }

private:
    RecordTextField pathname_;
    RecordTextField funcname_;
    int line_ = 0;
};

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
    // Without a Formatter of its own, the text is what "%(message)s" shows.
    const MessageText message = format ? formatted_text(format.get(), record_object) : record.message_text();
    const Ref traceback = format ? Ref() : record.traceback();
    const Ref stack = format ? Ref() : record.stack();
    RecordText text(message.utf8());
    if (traceback)
        text.append_section(utf8_bytes(traceback.get()));
    if (stack)
        text.append_section(utf8_bytes(stack.get()));

    // The thread and the location only where a sink of the target shows them.
    const RecordDetails shown = details_shown_by(*logger);
    const RecordTextField name(record.get(record_names.name));
    const RecordSource source = shown.location ? RecordSource(record) : RecordSource();
    const RecordFields fields{
        name.view(),
        record_time(record.get(record_names.created).get()),
        shown.thread ? record_thread(record.get(record_names.thread).get()) : 0,
        source.location(),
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

// ---- handle ---------------------------------------------------------------------
// logging.Handler.handle, done here for a handler without filters whose
// class leaves every part of it as logging defines it; any other handler
// (and a handler whose lock is not the RLock that createLock() makes) runs
// the Python method.

// The handle() that `type` would find if LoggingHandler defined none: the
// first definition after LoggingHandler in its method resolution order.
Ref inherited_handle(PyTypeObject* type)
{
    PyObject* mro = type->tp_mro;
    Py_ssize_t i = 0;
    while (i < PyTuple_GET_SIZE(mro) && PyTuple_GET_ITEM(mro, i) != handler_class)
        ++i;
    for (++i; i < PyTuple_GET_SIZE(mro); ++i) {
        Ref dict = pyext::type_dict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i)));
        if (PyObject* found = PyDict_GetItemWithError(dict.get(), handle_methods.names[method_handle]))
            return Ref::borrow(found);
        if (PyErr_Occurred())
            pyext::throw_python_error();
    }
    return {};
}

bool keeps_standard_handle(PyTypeObject* type)
{
    if (type->tp_getattro != PyObject_GenericGetAttr)
        return false;
    const std::pair<PyObject*, PyObject*> expected[] = {
        {handle_methods.names[method_handle], standard_handle.own_handle},
        {handle_methods.names[method_filter], standard_handle.filter},
        {handle_methods.names[method_acquire], standard_handle.acquire},
        {handle_methods.names[method_release], standard_handle.release},
        {handle_methods.names[method_emit], standard_handle.own_emit},
        {handle_attributes.names[handle_filters], nullptr},  // nothing stands before the instance's
        {handle_attributes.names[handle_lock], nullptr},
    };
    for (const auto& [name, value] : expected) {
        if (pyext::lookup_in_type(type, name).get() != value)
            return false;
    }
    return inherited_handle(type).get() == standard_handle.handle;
}

// super(LoggingHandler, self).handle(record): logging.Handler.handle,
// unless a program replaced it or a subclass brought in another.
Ref inherited_handle_of(PyObject* self, PyObject* record)
{
    const Ref inherited = inherited_handle(Py_TYPE(self));
    if (!inherited || !PyFunction_Check(inherited.get())) {
        PyObject* const arguments[] = {record};
        return call_base_method(handler_class, self, "handle", arguments);
    }
    PyObject* const arguments[] = {self, record};
    return pyext::require(PyObject_Vectorcall(inherited.get(), arguments, std::size(arguments), nullptr));
}

// What Filterer.filter answers for a handler without filters.
Ref passed_without_filters(PyObject* record)
{
#if PY_VERSION_HEX >= 0x030C0000
    return Ref::borrow(record);  // the record to emit
#else
    (void)record;
    return Ref::borrow(Py_True);
#endif
}

Ref handle_record(PyObject* self, PyObject* record)
{
    const InstanceAttributes<2> attributes(self, handle_attributes, handle_methods);
    const bool standard = attributes.complete() && PyList_CheckExact(attributes[handle_filters])
        && PyList_GET_SIZE(attributes[handle_filters]) == 0 && is_standard_handler_lock(attributes[handle_lock])
        && handles_as_logging_does(Py_TYPE(self));
    if (!standard)
        return inherited_handle_of(self, record);
    HeldHandlerLock held(Ref::borrow(attributes[handle_lock]));
    try {
        write_to_target(self, record);
    } catch (...) {
        pyext::set_python_error_from_exception();  // rethrows the unwind that ends the thread
        Ref failure = pyext::take_exception();
        held.release();
        // The failure is reported from the Python method's emit(), as it is
        // for any other handler: the report shows the traceback through
        // logging.Handler.handle. With no filters, the method does nothing
        // else before.
        const ReplayedFailure replay(self, record, std::move(failure));
        return inherited_handle_of(self, record);
    }
    held.release();
    return passed_without_filters(record);
}

PyObject* handler_handle(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    return pyext::guarded_object([&] {
        static constexpr pyext::Signature<1> signature{"handle", {"record"}, 1};
        const auto [record] = pyext::parse(signature, args, nargs, kwnames);
        return handle_record(self, record);
    });
}

// ---- createLock -----------------------------------------------------------------

// logging.Handler.createLock() makes the handler an RLock and registers the
// handler for its lock's renewal in the child of a fork(). The lock it then
// gets is a HandlerLock, which that renewal (_at_fork_reinit) frees too, and
// which handle() takes without a method call.
PyObject* handler_create_lock(PyObject* self, PyObject*)
{
    return pyext::guarded_object([&] {
        call_base_method(handler_class, self, "createLock", {});
        const Ref lock = new_reentrant_lock();
        pyext::require_status(PyObject_SetAttr(self, handle_attributes.names[handle_lock], lock.get()));
        return Ref::none();
    });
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
    {"handle", pyext::as_cfunction(handler_handle), METH_FASTCALL | METH_KEYWORDS,
     "LoggingHandler.handle(self, record)\n\nWhat logging.Handler.handle does: emits the record, holding the "
     "handler's lock, if the handler's filters pass it, and returns what filter() returned."},
    {"createLock", handler_create_lock, METH_NOARGS,
     "LoggingHandler.createLock(self) -> None\n\nGives the handler its lock: a reentrant lock with "
     "threading.RLock's methods, which a record takes without a Python call."},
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

// What handle() needs to know of logging and of the class, at import.
void remember_standard_handle(PyObject* base)
{
    handle_attributes.intern({"filters", "lock"});
    handle_methods.intern({"filter", "acquire", "release", "emit", "handle"});
    const auto taken = [](PyObject* owner, PyObject* name) {
        return pyext::require(PyObject_GetAttr(owner, name)).release();
    };
    const auto own = [](PyObject* name) {
        return Py_NewRef(pyext::lookup_in_type(reinterpret_cast<PyTypeObject*>(handler_class), name).get());
    };
    standard_handle = {
        taken(base, handle_methods.names[method_handle]),  taken(base, handle_methods.names[method_filter]),
        taken(base, handle_methods.names[method_acquire]), taken(base, handle_methods.names[method_release]),
        own(handle_methods.names[method_handle]),          own(handle_methods.names[method_emit]),
    };
}

}  // namespace

bool handles_as_logging_does(PyTypeObject* type)
{
    static pyext::RememberedClass standard_class;
    if (standard_class.is(type))
        return true;
    if (!keeps_standard_handle(type))
        return false;
    standard_class.remember(type);
    return true;
}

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
    prepare_handler_lock();
    Ref cls = make_handler_class("LoggingHandler", handler_doc, handler_methods);
    pyext::require_status(PyModule_AddObjectRef(module, "LoggingHandler", cls.get()));
    Py_XSETREF(handler_class, cls.release());
    remember_standard_handle(base.get());
}

}  // namespace scribalt::py
