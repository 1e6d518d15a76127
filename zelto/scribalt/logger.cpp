// Logger: a named spdlog logger built once, in __new__, from handler
// descriptions.
#include <chrono>
#include <new>
#include <string>

#include <pyext/args.hpp>
#include <pyext/convert.hpp>
#include <pyext/error.hpp>
#include <pyext/gil.hpp>
#include <pyext/module.hpp>
#include <pyext/native_table.hpp>
#include <pyext/pickle.hpp>
#include <pyext/ref.hpp>
#include <pyext/repr.hpp>

#include "color_scheme.hpp"
#include "durability.hpp"
#include "encoded_text.hpp"
#include "handler_descriptions.hpp"
#include "level_methods.hpp"
#include "levels.hpp"
#include "logger_objects.hpp"
#include "sink_output.hpp"
#include "stdlib_bridge.hpp"

namespace scribalt::py {

static_assert(sizeof(LoggerInstance) == zelto::logger_basicsize,
              "zelto/scribalt.hpp publishes the size of Logger instances; update logger_basicsize");

namespace {

using pyext::Ref;

// The signature in logger_type's docstring repeats this text, so the two must change together.
constexpr const char* fallback_pattern = "[%d-%m-%Y %H:%M:%S.%f] [%n] [%^%l%$] %v";

// `name`, `handlers` and `color_scheme` are borrowed from the constructor's arguments, so this
// must not outlive the call. `pattern` is owned because the default is a str made here.
struct LoggerArguments {
    PyObject* name;  // str or None (None fails at build)
    std::int32_t level;
    Ref pattern;             // str or None (None fails if the fallback sink is needed)
    PyObject* handlers;      // list or None
    PyObject* color_scheme;  // ColorScheme or None
    bool set_default;
    bool intercept_stdlib_logging;
};

// apply_color_scheme() casts the object without a test of its own, so nothing but None or an
// instance of ColorScheme (or a subclass) may pass.
void check_color_scheme(PyObject* argument)
{
    if (argument == Py_None || PyObject_TypeCheck(argument, &color_scheme_type))
        return;
    pyext::raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", "color_scheme",
                 color_scheme_type.tp_name, Py_TYPE(argument)->tp_name);
}

LoggerArguments convert_arguments(PyObject* args, PyObject* kwargs)
{
    // The names are in the order of the structured binding below, which goes by position; moving
    // one without the other would hand an argument to the wrong variable.
    static constexpr pyext::Signature<7> signature{
        "Logger",
        {"name", "level", "pattern", "handlers", "color_scheme", "set_default", "intercept_stdlib_logging"},
        1};
    const auto [name, level, pattern, handlers, color_scheme, set_default, intercept] =
        pyext::parse(signature, args, kwargs);
    pyext::check_argument_type(name, &PyUnicode_Type, "name");
    // An argument that was not given is a null pointer, unlike an explicit None, which is an
    // object and goes through the conversion or type check.
    const std::int32_t level_number = level ? level_value(level) : trace_level;
    if (pattern)
        pyext::check_argument_type(pattern, &PyUnicode_Type, "pattern");
    if (handlers)
        pyext::check_argument_type(handlers, &PyList_Type, "handlers");
    if (color_scheme)
        check_color_scheme(color_scheme);
    // The initializers follow the field order of LoggerArguments and are evaluated left to right,
    // so the truth test of `set_default` runs before that of `intercept`. Either may run Python
    // code and raise.
    return {
        name,
        level_number,
        pattern ? Ref::borrow(pattern) : pyext::require(PyUnicode_FromString(fallback_pattern)),
        handlers ? handlers : Py_None,
        color_scheme ? color_scheme : Py_None,
        set_default ? pyext::to_bool(set_default) : false,
        intercept ? pyext::to_bool(intercept) : true,
    };
}

// Attributes of a description are read as Python code would read them, so
// that a subclass's properties are honoured.
Ref attribute(PyObject* handler, const char* name) { return pyext::require(PyObject_GetAttrString(handler, name)); }

// In these helpers the temporary Ref lives to the end of the full expression, so a value that a
// property has just created survives until it is converted.
bool flag_attribute(PyObject* handler, const char* name) { return pyext::to_bool(attribute(handler, name).get()); }
std::string text_attribute(PyObject* handler, const char* name) { return encoded_text(attribute(handler, name).get()); }
std::int32_t level_attribute(PyObject* handler, const char* name)
{
    return level_value(attribute(handler, name).get());
}

// Sizes do not take the 32-bit route of the levels, so a `max_size` of 5000000000 bytes fits where
// size_t has 64 bits.
std::size_t size_attribute(PyObject* handler, const char* name)
{
    return pyext::to_size_t(attribute(handler, name).get(), pyext::IntegerProtocol::int_);
}

// One factory call per description, chosen by the first class in this
// order that the description is an instance of. Each argument is read and
// converted in parameter order.
void add_handler(LoggerFactory& factory, PyObject* handler)
{
    if (PyObject_TypeCheck(handler, &stdout_handler_type)) {
        // The values go through locals because C++ leaves the evaluation order of call arguments
        // open, and each read may run a Python property with side effects or an error of its own.
        const bool color = flag_attribute(handler, "color");
        const std::string pattern = text_attribute(handler, "pattern");
        const std::int32_t level = level_attribute(handler, "level");
        const std::int32_t max_level = level_attribute(handler, "max_level");
        // `level` and `max_level` have the same type, so swapping them would compile; the same
        // holds for the two levels of the console handler and the two sizes of the rotating file
        // handler.
        factory.add_stdout_handler(color, pattern, level, max_level);
    } else if (PyObject_TypeCheck(handler, &stderr_handler_type)) {
        const bool color = flag_attribute(handler, "color");
        const std::string pattern = text_attribute(handler, "pattern");
        const std::int32_t level = level_attribute(handler, "level");
        factory.add_stderr_handler(color, pattern, level);
    } else if (PyObject_TypeCheck(handler, &console_handler_type)) {
        const bool color = flag_attribute(handler, "color");
        const std::string pattern = text_attribute(handler, "pattern");
        const std::int32_t max_stdout_level = level_attribute(handler, "max_stdout_level");
        const std::int32_t min_level = level_attribute(handler, "min_level");
        factory.add_console_handler(color, pattern, max_stdout_level, min_level);
    } else if (PyObject_TypeCheck(handler, &basic_console_handler_type)) {
        const bool color = flag_attribute(handler, "color");
        const std::string pattern = text_attribute(handler, "pattern");
        const std::int32_t level = level_attribute(handler, "level");
        factory.add_basic_console_handler(color, pattern, level);
    } else if (PyObject_TypeCheck(handler, &rotating_file_handler_type)) {
        const std::string filename = text_attribute(handler, "filename");
        const std::size_t max_size = size_attribute(handler, "max_size");
        const std::size_t max_files = size_attribute(handler, "max_files");
        const std::string pattern = text_attribute(handler, "pattern");
        const std::int32_t level = level_attribute(handler, "level");
        // By now each value is a native copy, so the lambda touches no Python object, which it
        // must not do while the GIL is released.
        open_without_gil([&] { factory.add_rotating_file_handler(filename, max_size, max_files, pattern, level); });
    } else if (PyObject_TypeCheck(handler, &file_handler_type)) {
        const std::string filename = text_attribute(handler, "filename");
        const std::string pattern = text_attribute(handler, "pattern");
        const std::int32_t level = level_attribute(handler, "level");
        const bool overwrite = flag_attribute(handler, "overwrite");
        open_without_gil([&] { factory.add_file_handler(filename, pattern, level, overwrite); });
    } else {
        // Fails the whole construction. Descriptions earlier in the list have been added by then,
        // so their files may already have been created or, with `overwrite`, emptied.
        pyext::raise_message(PyExc_TypeError, "Unknown handler type");
    }
}

void add_handlers(LoggerFactory& factory, PyObject* handlers)
{
    // By index, as the list may change while Python properties run.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(handlers); ++i) {
        // The list's own reference is not enough: a property read in add_handler() could remove
        // the description from the list while it is still in use.
        Ref handler = Ref::borrow(PyList_GET_ITEM(handlers, i));
        add_handler(factory, handler.get());
    }
}

void apply_color_scheme(LoggerFactory& factory, PyObject* scheme_object)
{
    // Valid only because convert_arguments() has checked the type.
    const auto& scheme = *reinterpret_cast<const ColorSchemeObject*>(scheme_object);
    factory.set_colors(scheme.trace_color, scheme.debug_color, scheme.info_color, scheme.warn_color, scheme.error_color,
                       scheme.critical_color);
}

// The construction steps, in their documented order.
void build_logger(LoggerInstance& self, const LoggerArguments& arguments)
{
    self.factory.set_level(arguments.level);
    // None and an empty list both select the fallback: Logger("x", level=WARN) gets one coloured
    // console handler at level 3. With handlers present, the `pattern` argument is not used, as
    // each description brings its own.
    const bool has_handlers = arguments.handlers != Py_None && PyList_GET_SIZE(arguments.handlers) > 0;
    if (has_handlers)
        add_handlers(self.factory, arguments.handlers);
    else
        self.factory.add_basic_console_handler(true, encoded_text(arguments.pattern.get()), arguments.level);
    if (arguments.color_scheme != Py_None)
        apply_color_scheme(self.factory, arguments.color_scheme);
    // The process default changes only after build() has succeeded, so a bad handler or name
    // leaves the previous default in place.
    self.logger_ptr = self.factory.build(encoded_text(arguments.name), false);
    if (arguments.set_default)
        LoggerRegistry::set_default(self.logger_ptr);
    self.spd_logger = SpdLogger(self.logger_ptr);
    // Interception needs both flags. It is on by default but `set_default` is not, so a plain
    // Logger("x") leaves the standard logging package alone.
    if (arguments.set_default && arguments.intercept_stdlib_logging)
        redirect_pylog();
}

SpdLogger get_spd_logger(zelto::LoggerObject* self) { return reinterpret_cast<LoggerInstance*>(self)->spd_logger; }

// Filled by slot position. The six level entries share one signature, so the compiler would accept
// them in a wrong order and native callers would then log at the wrong level.
const zelto::LoggerTable logger_table = {
    get_spd_logger,
    level_entry<LoggerSource::own, trace_level>,
    level_entry<LoggerSource::own, debug_level>,
    level_entry<LoggerSource::own, info_level>,
    level_entry<LoggerSource::own, warn_level>,
    level_entry<LoggerSource::own, error_level>,
    level_entry<LoggerSource::own, critical_level>,
};

PyObject* new_logger(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    // On failure tp_alloc has already set the Python error, so returning null is enough.
    Ref object = Ref::steal(type->tp_alloc(type, 0));
    if (!object)
        return nullptr;
    auto* self = reinterpret_cast<LoggerInstance*>(object.get());
    self->head.native_table = &logger_table;
    // tp_alloc gives zeroed memory but runs no C++ constructor. All three members are constructed
    // before anything can throw, because dealloc_logger() destroys all three however far the
    // construction got.
    new (&self->factory) LoggerFactory();
    new (&self->spd_logger) SpdLogger();
    new (&self->logger_ptr) std::shared_ptr<spdlog::logger>();
    // A failure releases the half-built object, with whatever it holds.
    return pyext::guarded_object([&] {
        // The arguments are converted in full before build_logger() is entered, so a wrong type
        // among them is reported before any log file is opened.
        build_logger(*self, convert_arguments(args, kwargs));
        return std::move(object);
    });
}

// What the sinks still hold (the fast mode) is handed over, within the back
// end's bound; a failure, which has nobody to raise to, and one that the
// background hand-over kept, go to the unraisable hook.
void hand_over_at_end(const LoggerInstance& self)
{
    // Null when construction failed before build() returned: there is no logger to flush.
    if (!self.logger_ptr)
        return;
    // An object can be deallocated while an exception is on its way up. That error is set aside,
    // so the test after the hand-over sees only a failure from here, and it is put back on return.
    const pyext::SavedError saved;
    pyext::guarded_void([&] {
        const auto deadline = std::chrono::steady_clock::now() + hand_over_bound;
        if (pyext::interpreter_is_finalizing()) {  // no thread could take the GIL back from us
            hand_over_by(*self.logger_ptr, deadline);
            return;
        }
        // The lock is taken back at the end of the lambda, also when the hand-over throws. That
        // must come before guarded_void() turns the exception into a Python error and before
        // PyErr_Occurred() is called.
        const pyext::WithoutGil unlocked;  // writing may block, up to the deadline
        hand_over_by(*self.logger_ptr, deadline);
    });
    if (PyErr_Occurred())
        pyext::report_unraisable("zelto.scribalt.scribalt.Logger.__dealloc__");
}

// Not noexcept: it lets the GIL go (see pyext/error.hpp on threads ended at
// interpreter shutdown).
void dealloc_logger(PyObject* object)
{
    auto* self = reinterpret_cast<LoggerInstance*>(object);
    // Comes first because it still needs `logger_ptr`. The members were made with placement new
    // and tp_free only returns memory, so their destructors are called by hand, in reverse order
    // of construction.
    hand_over_at_end(*self);
    self->logger_ptr.~shared_ptr();
    self->spd_logger.~SpdLogger();
    self->factory.~LoggerFactory();
    Py_TYPE(object)->tp_free(object);
}

// ---- durability: the opt-in flush policy and flushing on demand ---------------

// Long enough for any use, short enough for the sinks' nanosecond clocks.
constexpr double max_flush_interval = 24 * 60 * 60;

// Accepts anything that converts to a float: 0.5 gives 500000000 ns and 86400 is the largest value
// allowed. Zero, negative numbers and infinity raise ValueError.
std::chrono::nanoseconds flush_interval(PyObject* argument)
{
    const double seconds = PyFloat_AsDouble(argument);
    if (seconds == -1.0 && PyErr_Occurred())
        pyext::throw_python_error();
    if (!(seconds > 0 && seconds <= max_flush_interval))  // NaN fails too
        pyext::raise(PyExc_ValueError, "interval must be more than 0 and at most %d seconds (got %R)",
                     static_cast<int>(max_flush_interval), argument);
    // The range test above keeps this cast defined: the largest product is 8.64e13, far below the
    // 64-bit limit.
    return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds * 1e9));
}

PyObject* set_flush_policy(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    return pyext::guarded_object([&] {
        static constexpr pyext::Signature<2> signature{"set_flush_policy", {"level", "interval"}, 0};
        const auto [level, interval] = pyext::parse(signature, args, nargs, kwnames);
        // Starts from the defaults and not from the policy in force, so an omitted argument resets
        // its half: set_flush_policy(interval=5) also puts the level back to its default.
        FlushPolicy policy;
        if (level)
            policy.immediate_level = clamp_level(level_value(level));
        if (interval)
            policy.interval = flush_interval(interval);
        // Both arguments are converted before the first sink is touched, so a bad one changes
        // nothing. Sinks that are not a DurableSink are passed over without an error.
        for (const auto& sink : logger_instance(self).spd_logger.logger->sinks()) {
            if (auto* durable = dynamic_cast<spdlog_internal::DurableSink*>(sink.get()))
                durable->set_flush_policy(policy);
        }
        return Ref::none();
    });
}

PyObject* flush_logger(PyObject* self, PyObject*)
{
    return pyext::guarded_object([&] {
        // The reference stays valid while the GIL is released because the caller of the method
        // holds `self`, which holds the logger.
        spdlog::logger& logger = *logger_instance(self).spd_logger.logger;
        write_without_gil([&] { flush_sinks(logger); });
        return Ref::none();
    });
}

// These must be the same level_method instantiations that level_entry() passes to call_override().
// With a different function here, the lookup would take Logger's own method for an override and
// native calls would detour through Python. The empty entry ends the table.
PyMethodDef logger_methods[] = {
    level_method_def<LoggerSource::own, trace_level>(),
    level_method_def<LoggerSource::own, debug_level>(),
    level_method_def<LoggerSource::own, info_level>(),
    level_method_def<LoggerSource::own, warn_level>(),
    level_method_def<LoggerSource::own, error_level>(),
    level_method_def<LoggerSource::own, critical_level>(),
    logger_warning_def(),
    logger_exception_def(),
    {"set_flush_policy", pyext::as_cfunction(set_flush_policy), METH_FASTCALL | METH_KEYWORDS,
     "Logger.set_flush_policy(self, Level level=Level.TRACE, double interval=1.0) -> void\n\n"
     "Records at or above `level` reach the operating system before the call that logs them returns; "
     "the others wait in the sinks' buffers for at most about `interval` seconds. The default, TRACE, "
     "hands every record over at once; Level.OFF lets every record wait."},
    {"flush", flush_logger, METH_NOARGS,
     "Logger.flush(self) -> void\n\nHands every record the sinks still hold to the operating system."},
    pyext::refuse_reduce_method,
    pyext::refuse_setstate_method,
    {},
};

// ---- read-only views of the built spdlog logger --------------------------------

PyObject* logger_name(PyObject* self, void*)
{
    return pyext::guarded_object([&] {
        const std::string& name = logger_instance(self).spd_logger.logger->name();
        // With "replace", bytes that are not valid UTF-8 become U+FFFD, so reading the name does
        // not fail on decoding.
        return pyext::require(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace"));
    });
}

// A `Level` member; the bare number for a level outside 0..6, which the
// constructor accepts untested (and which, above OFF, admits nothing).
PyObject* logger_level(PyObject* self, void*)
{
    return pyext::guarded_object([&] {
        // level_member() raises ValueError outside its range, so the range is tested first:
        // level=2 reads back as Level.INFO and level=9 as the int 9.
        const std::int32_t level = logger_instance(self).spd_logger.logger->level();
        if (level >= trace_level && level <= off_level)
            return level_member(level);
        return pyext::require(PyLong_FromLong(level));
    });
}

// The null setters make assignment raise AttributeError.
PyGetSetDef logger_properties[] = {
    {"name", logger_name, nullptr, "The logger's name, as given to the constructor (read-only).", nullptr},
    {"level", logger_level, nullptr,
     "The logger's own threshold, a Level (read-only): messages below it reach no sink.", nullptr},
    {},
};

// Its name and level, as the built spdlog logger has them.
PyObject* logger_repr(PyObject* self)
{
    return pyext::guarded_object([&] {
        pyext::Repr repr(self);
        // With no logger built, both fields are left out and the null pointer is not followed.
        if (const auto& logger = logger_instance(self).logger_ptr)
            describe_spdlog_logger(repr, "name", *logger);
        return repr.finish();
    });
}

}  // namespace

// Py_TPFLAGS_BASETYPE allows subclasses, which is why the native entries look for overrides. There
// is no tp_init: new_logger() does all the work, so a subclass's `__init__` need not call the base
// one, but a subclass with other constructor arguments has to override `__new__` as well.
PyTypeObject logger_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "zelto.scribalt.scribalt.Logger",
    .tp_basicsize = sizeof(LoggerInstance),
    .tp_dealloc = dealloc_logger,
    .tp_repr = logger_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "Logger(str name, Level level=Level.TRACE, str pattern='[%d-%m-%Y %H:%M:%S.%f] [%n] [%^%l%$] %v', "
              "list handlers=[], ColorScheme color_scheme=None, bool set_default=False, "
              "bool intercept_stdlib_logging=True)",
    .tp_methods = logger_methods,
    .tp_getset = logger_properties,
    .tp_new = new_logger,
};

// `key` is the label for the name, so that a caller can show it under another word. The level goes
// through level_text(), which accepts any number, so a logger with level 9 still has a repr.
void describe_spdlog_logger(pyext::Repr& repr, const char* key, const spdlog::logger& logger)
{
    const std::string& name = logger.name();
    pyext::Ref name_text =
        pyext::require(PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "replace"));
    repr.object(key, name_text.get());
    repr.text("level", level_text(logger.level()));
}

// Publishes for the class the same table that new_logger() stores in each instance, so both routes
// lead native callers to the same entries.
void add_logger(PyObject* module)
{
    pyext::add_type(module, &logger_type);
    pyext::publish_native_table(&logger_type, &logger_table);
}

}  // namespace scribalt::py
