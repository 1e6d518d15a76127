#include "accelerated_call.hpp"

#include <pythread.h>

#include <array>
#include <climits>
#include <ctime>
#include <memory>
#include <utility>

#include <pyext/convert.hpp>
#include <pyext/error.hpp>
#include <pyext/ref.hpp>

#include "durability.hpp"
#include "enabled_states.hpp"
#include "handler_lock.hpp"
#include "instance_attributes.hpp"
#include "log_record.hpp"
#include "logging_handler.hpp"
#include "replayed_failure.hpp"
#include "sink_output.hpp"
#include "standard_caller.hpp"
#include "standard_classes.hpp"

namespace scribalt::py {

namespace {

using pyext::Ref;

// ---- names and what accelerate_logging() took ---------------------------------------------------

// The logger a call is made on: what isEnabledFor(), _log(), handle() and
// callHandlers() read, and the methods they call that an instance attribute
// could replace.
enum LoggerAttribute {
    logger_disabled,
    logger_cache,
    logger_name,
    logger_filters,
    logger_handlers,
    logger_propagate,
    logger_parent
};
AttributeNames<7> logger_attributes;
enum LoggerMethod {
    method_is_enabled_for,
    method_log,
    method_find_caller,
    method_make_record,
    method_handle,
    method_call_handlers,
    method_filter
};
AttributeNames<7> logger_methods;
// A logger callHandlers() passes on its way up.
enum ParentAttribute { parent_handlers, parent_propagate, parent_parent };
AttributeNames<3> parent_attributes;
// A LoggingHandler: what callHandlers(), Handler.handle() and emit() read and call.
enum HandlerAttribute { handler_level, handler_filters, handler_formatter, handler_logger, handler_lock };
AttributeNames<5> handler_attributes;
AttributeNames<6> handler_methods;
AttributeNames<1> level_attribute;
AttributeNames<1> handle_method;
AttributeNames<0> no_names;
// The keywords that _log() takes.
enum Keyword { keyword_exc_info, keyword_extra, keyword_stack_info, keyword_stacklevel };
AttributeNames<4> keywords;
// Kept for the process once taken.
PyObject* mapping_class = nullptr;       // collections.abc.Mapping
PyObject* abc_cache_token = nullptr;     // abc.get_cache_token
PyObject* null_handler_class = nullptr;  // logging.NullHandler

void intern_names()
{
    if (keywords.names[0])
        return;
    logger_attributes.intern({"disabled", "_cache", "name", "filters", "handlers", "propagate", "parent"});
    logger_methods.intern({"isEnabledFor", "_log", "findCaller", "makeRecord", "handle", "callHandlers", "filter"});
    parent_attributes.intern({"handlers", "propagate", "parent"});
    handler_attributes.intern({"level", "filters", "formatter", "logger", "lock"});
    handler_methods.intern({"handle", "filter", "acquire", "release", "emit", "format"});
    level_attribute.intern({"level"});
    handle_method.intern({"handle"});
    keywords.intern({"exc_info", "extra", "stack_info", "stacklevel"});
}

// ---- plain values -------------------------------------------------------------------------------
// Values the standard path compares or tests for truth; these answer as it
// would without running any Python code, or say they cannot.

// An int compared by int's own comparison (a subclass such as IntEnum that
// keeps it included).
bool plain_int(PyObject* object, long long& value) noexcept
{
    if (!PyLong_Check(object) || Py_TYPE(object)->tp_richcompare != PyLong_Type.tp_richcompare)
        return false;
    int overflow = 0;
    value = PyLong_AsLongLongAndOverflow(object, &overflow);
    return !overflow && !(value == -1 && PyErr_Occurred());
}

// A bool, or an exact int (multiprocessing sets `propagate = 0`).
bool plain_flag(PyObject* object, bool& value) noexcept
{
    if (PyBool_Check(object)) {
        value = object == Py_True;
        return true;
    }
    if (!PyLong_CheckExact(object))
        return false;
    int overflow = 0;
    const long number = PyLong_AsLongAndOverflow(object, &overflow);
    value = overflow != 0 || number != 0;
    return true;
}

bool is_empty_list(PyObject* object) noexcept { return PyList_CheckExact(object) && PyList_GET_SIZE(object) == 0; }

// ---- the keywords -------------------------------------------------------------------------------

struct Keywords {
    PyObject* exc_info = Py_None;
    PyObject* stack_info = Py_False;
    long long stacklevel = 1;
};

bool same_keyword(PyObject* key, PyObject* name) noexcept
{
    return key == name || (PyUnicode_Check(key) && PyUnicode_Compare(key, name) == 0);
}

// _log()'s keywords; nothing for one it does not know (the standard path
// raises its TypeError), for extra= with fields (which the record would
// carry) and for a stacklevel that is no plain int.
std::optional<Keywords> read_keywords(PyObject* kwnames, PyObject* const* values) noexcept
{
    Keywords read;
    const Py_ssize_t count = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, i);
        PyObject* value = values[i];
        if (same_keyword(key, keywords.names[keyword_exc_info])) {
            read.exc_info = value;
        } else if (same_keyword(key, keywords.names[keyword_stack_info])) {
            read.stack_info = value;
        } else if (same_keyword(key, keywords.names[keyword_stacklevel])) {
            if (!plain_int(value, read.stacklevel))
                return std::nullopt;
        } else if (same_keyword(key, keywords.names[keyword_extra])) {
            // makeRecord() adds nothing for None or an empty dict.
            if (value != Py_None && !(PyDict_CheckExact(value) && PyDict_GET_SIZE(value) == 0))
                return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    return read;
}

// ---- who receives the record --------------------------------------------------------------------

// A LoggingHandler the record goes to, its `logger` attribute and its lock.
struct Writer {
    Ref handler;
    Ref target;
    Ref lock;
};

// callHandlers() walked natively: the handlers that would receive a record
// at `levelno`, as long as each of them is a LoggingHandler or a NullHandler.
class Route {
public:
    // False when the standard path must run: another handler would see the
    // record, something on the way is not plain, or no handler is found at
    // all (lastResort, or the one-off warning, is the standard path's).
    //
    // What it reads is held while it walks: taking a handler's dict may
    // allocate, and a collection that runs finalizers may change the tree.
    bool collect(Ref handlers, Ref propagate, Ref parent, long long levelno)
    {
        std::size_t found = 0;
        for (;;) {
            if (!PyList_CheckExact(handlers.get()))
                return false;
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(handlers.get()); ++i) {
                ++found;
                const Ref handler = Ref::borrow(PyList_GET_ITEM(handlers.get(), i));
                if (!take(handler.get(), levelno))
                    return false;
            }
            bool propagates = false;
            if (!plain_flag(propagate.get(), propagates))
                return false;
            if (!propagates || parent.get() == Py_None)
                break;
            if (!is_standard_class(StandardClass::parent_logger, Py_TYPE(parent.get())))
                return false;
            const InstanceAttributes<3> ancestor(parent.get(), parent_attributes, no_names);
            if (!ancestor.complete())
                return false;
            handlers = Ref::borrow(ancestor[parent_handlers]);
            propagate = Ref::borrow(ancestor[parent_propagate]);
            parent = Ref::borrow(ancestor[parent_parent]);
        }
        return found > 0;
    }

    std::span<const Writer> writers() const noexcept { return {writers_.data(), count_}; }

private:
    static bool level_admits(PyObject* level, long long levelno, bool& admits) noexcept
    {
        long long threshold = 0;
        if (!plain_int(level, threshold))
            return false;
        admits = levelno >= threshold;
        return true;
    }

    bool take(PyObject* handler, long long levelno)
    {
        PyTypeObject* type = Py_TYPE(handler);
        bool admits = false;
        if (type == reinterpret_cast<PyTypeObject*>(logging_handler_class())) {
            if (!is_standard_class(StandardClass::logging_handler, type))
                return false;
            const InstanceAttributes<5> attributes(handler, handler_attributes, handler_methods);
            if (!attributes.complete() || !level_admits(attributes[handler_level], levelno, admits))
                return false;
            if (!admits)
                return true;
            // Another kind of lock (or a handler's own createLock()) is Python code that sees the call.
            if (!is_empty_list(attributes[handler_filters]) || attributes[handler_formatter] != Py_None
                || !is_standard_handler_lock(attributes[handler_lock]) || count_ == writers_.size())
                return false;
            writers_[count_++] = {Ref::borrow(handler), Ref::borrow(attributes[handler_logger]),
                                  Ref::borrow(attributes[handler_lock])};
            return true;
        }
        if (type == reinterpret_cast<PyTypeObject*>(null_handler_class)) {
            // Its handle() does nothing, whatever the level says.
            if (!is_standard_class(StandardClass::null_handler, type))
                return false;
            const InstanceAttributes<1> attributes(handler, level_attribute, handle_method);
            return attributes.complete() && level_admits(attributes[0], levelno, admits);
        }
        // Any other handler may see the record, unless its level keeps it out.
        if (!is_standard_class(StandardClass::leveled_handler, type))
            return false;
        const InstanceAttributes<1> attributes(handler, level_attribute, no_names);
        return attributes.complete() && level_admits(attributes[0], levelno, admits) && !admits;
    }

    std::array<Writer, 8> writers_;
    std::size_t count_ = 0;
};

// ---- the record ---------------------------------------------------------------------------------

// threading.current_thread(), which LogRecord calls, makes a dummy Thread
// for a thread that threading does not know yet; such a thread's first
// record is the standard path's. Known once, known for the thread's life.
bool is_known_to_threading(PyObject* active_threads)
{
    thread_local bool known = false;
    if (!known) {
        Ref ident = pyext::require(PyLong_FromUnsignedLong(PyThread_get_thread_ident()));
        known = PyDict_GetItemWithError(active_threads, ident.get()) != nullptr;
        if (!known && PyErr_Occurred())
            pyext::throw_python_error();
    }
    return known;
}

// LogRecord.created: time.time() up to 3.12, time.time_ns() / 1e9 from 3.13 on.
Ref record_created()
{
#if PY_VERSION_HEX >= 0x030D0000
    PyTime_t now = 0;
    pyext::require_status(PyTime_Time(&now));
    return pyext::require(PyFloat_FromDouble(static_cast<double>(now) / 1e9));
#else
    // The system clock as time.time() reads it, made a float as it makes one.
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        pyext::raise(PyExc_OSError, "clock_gettime(CLOCK_REALTIME) failed");
    const long long nanoseconds = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
    const double seconds = nanoseconds % 1000000000LL == 0 ? static_cast<double>(nanoseconds / 1000000000LL)
                                                           : static_cast<double>(nanoseconds) / 1e9;
    return pyext::require(PyFloat_FromDouble(seconds));
#endif
}

Ref exception_triple(PyObject* type, PyObject* value, PyObject* traceback)
{
    return pyext::require(
        PyTuple_Pack(3, type ? type : Py_None, value ? value : Py_None, traceback ? traceback : Py_None));
}

// _log()'s exc_info: an exception becomes its triple, any other true value
// but a tuple sys.exc_info().
Ref resolved_exc_info(PyObject* exc_info)
{
    if (!pyext::to_bool(exc_info))
        return Ref::borrow(exc_info);
    if (PyExceptionInstance_Check(exc_info)) {
        Ref traceback = Ref::steal(PyException_GetTraceback(exc_info));
        return exception_triple(reinterpret_cast<PyObject*>(Py_TYPE(exc_info)), exc_info, traceback.get());
    }
    if (PyTuple_Check(exc_info))
        return Ref::borrow(exc_info);
    PyObject *type, *value, *traceback;
    PyErr_GetExcInfo(&type, &value, &traceback);
    Ref owned_type = Ref::steal(type), owned_value = Ref::steal(value), owned_traceback = Ref::steal(traceback);
    return exception_triple(type, value, traceback);
}

// isinstance(value, collections.abc.Mapping), as LogRecord asks it. The
// ABC's __instancecheck__ is Python code; for the built-in types that are no
// mapping, the answer stays known while no class is registered with any ABC
// (abc.get_cache_token() tells).
class MappingTest {
public:
    bool holds_for(PyObject* value)
    {
        if (PyDict_CheckExact(value))
            return true;
        if (!is_plain_builtin(value) || !known_now())
            return pyext::require_status(PyObject_IsInstance(value, mapping_class));
        return false;
    }

private:
    static bool is_plain_builtin(PyObject* value) noexcept
    {
        return PyLong_CheckExact(value) || PyUnicode_CheckExact(value) || PyFloat_CheckExact(value)
            || PyBool_Check(value) || value == Py_None || PyTuple_CheckExact(value) || PyList_CheckExact(value)
            || PyBytes_CheckExact(value);
    }

    // Whether the built-in types are known to be no mapping under the
    // registrations of now; asks again when they changed.
    bool known_now()
    {
        Ref token = pyext::require(PyObject_CallNoArgs(abc_cache_token));
        if (token_ && pyext::require_status(PyObject_RichCompareBool(token.get(), token_.get(), Py_EQ)))
            return true;
        const Ref samples[] = {
            pyext::require(PyLong_FromLong(0)),
            pyext::require(PyUnicode_FromStringAndSize("", 0)),
            pyext::require(PyFloat_FromDouble(0)),
            Ref::borrow(Py_True),
            Ref::none(),
            pyext::require(PyTuple_New(0)),
            pyext::require(PyList_New(0)),
            pyext::require(PyBytes_FromStringAndSize("", 0)),
        };
        for (const Ref& sample : samples) {
            if (pyext::require_status(PyObject_IsInstance(sample.get(), mapping_class)))
                return false;
        }
        token_ = std::move(token);
        return true;
    }

    Ref token_;  // abc.get_cache_token() when they were last found to be none
};

// LogRecord's args: a sole non-empty mapping stands for itself.
Ref record_args(Ref args)
{
    static auto& is_mapping = *new MappingTest;  // never destroyed: it holds a reference
    if (PyTuple_GET_SIZE(args.get()) != 1)
        return args;
    PyObject* only = PyTuple_GET_ITEM(args.get(), 0);
    const bool mapping = is_mapping.holds_for(only);
    if (mapping && pyext::to_bool(only))
        return Ref::borrow(only);
    return args;
}

// What the standard path's LogRecord would hold, and what each
// LoggingHandler.emit() makes of it.
class Record {
public:
    Record(const LevelCall& call, PyObject* level, Ref name, StandardCaller caller, Ref exc_info, Ref created,
           std::size_t thread)
        : call_(call),
          level_(Ref::borrow(level)),
          levelno_(static_cast<spdlog::level::level_enum>(standard_level(level))),
          name_(std::move(name)),
          caller_(std::move(caller)),
          exc_info_(std::move(exc_info)),
          args_(pyext::require(PyTuple_New(static_cast<Py_ssize_t>(call.args.size())))),
          name_field_(name_.copy()),
          pathname_field_(caller_.pathname.copy()),
          funcname_field_(caller_.funcname.copy()),
          time_(record_time(created.get())),
          thread_(thread)
    {
        for (std::size_t i = 0; i < call.args.size(); ++i)
            PyTuple_SET_ITEM(args_.get(), static_cast<Py_ssize_t>(i), Py_NewRef(call.args[i]));
        record_args_ = record_args(args_.copy());
    }

    // What Handler.handle() and LoggingHandler.emit() do with the record:
    // under the handler's lock, write it to its target's sinks, or report a
    // failure through the handler's handle().
    void emit(const Writer& writer)
    {
        // A thread that holds the lock (logging.shutdown() closing the handler,
        // a program keeping its output back) keeps the record waiting.
        HeldHandlerLock held(writer.lock.copy());
        try {
            write(writer);
        } catch (...) {
            pyext::set_python_error_from_exception();  // rethrows the unwind that ends the thread
            report_failure(writer.handler.get());
        }
        held.release();
    }

private:
    void write(const Writer& writer)
    {
        const std::shared_ptr<spdlog::logger> target = target_logger(writer.target.get());
        if (!target->should_log(levelno_))
            return;
        const MessageText message = MessageText::of(call_.msg, record_args_.get());
        const Ref traceback = pyext::to_bool(exc_info_.get()) ? formatted_exception(exc_info_.get()) : Ref();
        const Ref stack = pyext::to_bool(caller_.stack.get()) ? caller_.stack.copy() : Ref();  // a str, or None
        RecordText text(message.utf8());
        if (traceback)
            text.append_section(utf8_bytes(traceback.get()));
        if (stack)
            text.append_section(utf8_bytes(stack.get()));
        const RecordFields fields{
            name_field_.view(),
            time_,
            thread_,
            {pathname_field_.c_str(), record_line(caller_.lineno.get()), funcname_field_.c_str()},
            levelno_,
            text.plain(),
        };
        write_without_gil([&] { write_record(*target, fields); });  // the sinks may block; a signal meets it there
    }

    // The failure (pending) goes to the handler's handle() for the record the
    // standard path would have made, whose emit() raises it there.
    void report_failure(PyObject* handler)
    {
        Ref failure = pyext::take_exception();
        if (!record_) {
            PyObject* const arguments[] = {
                call_.logger,           name_.get(), level_.get(),        caller_.pathname.get(),
                caller_.lineno.get(),   call_.msg,   args_.get(),         exc_info_.get(),
                caller_.funcname.get(), Py_None,     caller_.stack.get(),
            };
            record_ = pyext::require(PyObject_VectorcallMethod(logger_methods.names[method_make_record], arguments,
                                                               std::size(arguments), nullptr));
        }
        const ReplayedFailure replay(handler, record_.get(), std::move(failure));
        Ref ignored = pyext::require(PyObject_CallMethodOneArg(handler, handle_method.names[0], record_.get()));
    }

    const LevelCall& call_;
    Ref level_;
    spdlog::level::level_enum levelno_;
    Ref name_;
    StandardCaller caller_;
    Ref exc_info_;
    Ref args_;         // the call's positional arguments after msg
    Ref record_args_;  // LogRecord.args
    RecordTextField name_field_;
    RecordTextField pathname_field_;
    RecordTextField funcname_field_;
    spdlog::log_clock::time_point time_;
    std::size_t thread_;
    Ref record_;  // the standard path's record, once a failure needs it
};

// A failure while the record is made (before any handler had it): an
// Exception leaves the call to the standard path, which meets it again and
// reports it its way; anything else (KeyboardInterrupt) goes on up.
CallOutcome leave_to_standard_path()
{
    if (!PyErr_ExceptionMatches(PyExc_Exception))
        pyext::throw_python_error();
    PyErr_Clear();
    return CallOutcome::standard;
}

// What isEnabledFor() reads of the logger's own attributes: nothing when it
// is not plain (a method of the instance's own, a `disabled` that is not a
// bool, no exact dict for a cache). Looked up in the dict, or remembered
// from the last time while the dict stays unchanged.
std::optional<EnabledState> enabled_state(PyObject* dict)
{
    if (const EnabledState* remembered = remembered_enabled_state(dict))
        return *remembered;
    const EnabledStateReading reading(dict);
    const auto lookup = [dict](PyObject* name) {
        PyObject* value = PyDict_GetItemWithError(dict, name);
        if (!value && PyErr_Occurred())
            pyext::throw_python_error();
        return value;
    };
    if (lookup(logger_methods.names[method_is_enabled_for]))
        return std::nullopt;
    PyObject* disabled = lookup(logger_attributes.names[logger_disabled]);
    PyObject* cache = lookup(logger_attributes.names[logger_cache]);
    if (disabled != Py_True && (disabled != Py_False || !cache || !PyDict_CheckExact(cache)))
        return std::nullopt;
    const EnabledState state{disabled == Py_True, cache};
    reading.remember(state);
    return state;
}

// Logger.isEnabledFor(level), natively: false for a disabled logger, else
// what the cache that the standard path fills holds; nothing when the answer
// is not plain (see enabled_state(), or a cache miss: the standard path
// computes and caches it).
std::optional<bool> is_enabled(PyObject* dict, PyObject* level)
{
    const std::optional<EnabledState> state = enabled_state(dict);
    if (!state)
        return std::nullopt;
    if (state->disabled)
        return false;
    const Ref cache = Ref::borrow(state->cache);  // the level's __hash__ or __eq__ may replace the logger's
    PyObject* enabled = PyDict_GetItemWithError(cache.get(), level);
    if (enabled == Py_True || enabled == Py_False)
        return enabled == Py_True;
    PyErr_Clear();  // an unhashable level raises on the standard path
    return std::nullopt;
}

// What the standard path reads of the logger a call is made on, held (the
// tree may change while the call is looked at: see Route::collect).
struct OriginLogger {
    Ref name;
    Ref filters;
    Ref handlers;
    Ref propagate;
    Ref parent;
};

std::optional<OriginLogger> origin_logger(Ref dict)
{
    const InstanceAttributes<7> logger(std::move(dict), logger_attributes, logger_methods);
    if (!logger.complete())
        return std::nullopt;
    return OriginLogger{Ref::borrow(logger[logger_name]), Ref::borrow(logger[logger_filters]),
                        Ref::borrow(logger[logger_handlers]), Ref::borrow(logger[logger_propagate]),
                        Ref::borrow(logger[logger_parent])};
}

// Whether the record of an enabled call may be made here: Logger.handle()'s
// filters, the record's class and callHandlers() as the standard path has
// them. Fills `route` on the way.
bool takes_native_path(const StandardGlobals& globals, long long levelno, const OriginLogger& logger, Route& route)
{
    return PyUnicode_CheckExact(logger.name.get()) && is_empty_list(logger.filters.get())
        && route.collect(logger.handlers.copy(), logger.propagate.copy(), logger.parent.copy(), levelno)
        && is_standard_class(StandardClass::log_record, reinterpret_cast<PyTypeObject*>(globals.record_class.get()))
        && (route.writers().empty() || !globals.log_threads || is_known_to_threading(globals.active_threads.get()));
}

}  // namespace

void prepare_accelerated_calls(PyObject* logging)
{
    intern_names();
    Ref abc = pyext::require(PyImport_ImportModule("collections.abc"));
    Py_XSETREF(mapping_class, pyext::require(PyObject_GetAttrString(abc.get(), "Mapping")).release());
    Ref abc_module = pyext::require(PyImport_ImportModule("abc"));
    Py_XSETREF(abc_cache_token, pyext::require(PyObject_GetAttrString(abc_module.get(), "get_cache_token")).release());
    Ref null_handler = pyext::require(PyObject_GetAttrString(logging, "NullHandler"));
    Py_XSETREF(null_handler_class, PyType_Check(null_handler.get()) ? null_handler.release() : nullptr);
}

CallOutcome log_natively(const LevelCall& call)
{
    const StandardGlobals* globals = standard_globals();
    if (!globals || !is_standard_class(StandardClass::origin_logger, Py_TYPE(call.logger)))
        return CallOutcome::standard;
    PyObject* level =
        call.fixed_level ? globals->levels[static_cast<std::size_t>(*call.fixed_level)].get() : call.level;
    Ref dict = pyext::instance_dict(call.logger);
    if (!dict)
        return CallOutcome::standard;
    const std::optional<bool> enabled = is_enabled(dict.get(), level);
    if (!enabled)
        return CallOutcome::standard;
    long long levelno = 0;
    if (!*enabled)
        return CallOutcome::done;
    if (!plain_int(level, levelno))  // compared with the handlers' levels below
        return CallOutcome::standard;

    const std::optional<OriginLogger> logger = origin_logger(std::move(dict));
    const std::optional<Keywords> keywords = read_keywords(call.kwnames, call.kwvalues);
    Route route;
    if (!logger || !keywords || !takes_native_path(*globals, levelno, *logger, route))
        return CallOutcome::standard;
    if (route.writers().empty())
        return CallOutcome::done;

    // From here on Python code may run (and change what was read above): what
    // the record needs is held.
    const Ref logging = globals->logging.copy();
    const Ref srcfile = globals->srcfile.copy();
    const Ref held_level = Ref::borrow(level);
    const std::size_t thread = globals->log_threads ? PyThread_get_thread_ident() : 0;
    std::optional<Record> record;
    try {
        std::optional<StandardCaller> caller = find_standard_caller(logging.get(), srcfile.get(), keywords->stacklevel,
                                                                    pyext::to_bool(keywords->stack_info));
        if (!caller)
            return CallOutcome::standard;
        Ref exc_info = resolved_exc_info(keywords->exc_info);
        record.emplace(call, held_level.get(), logger->name.copy(), std::move(*caller), std::move(exc_info),
                       record_created(), thread);
    } catch (const pyext::PythonError&) {
        return leave_to_standard_path();
    }
    for (const Writer& writer : route.writers())
        record->emit(writer);
    return CallOutcome::done;
}

}  // namespace scribalt::py
