/*
 * Carries out the logging calls of the Python logger classes, from the raw call arguments to the
 * sink writes. Arguments become a message and a style; an override defined in Python can take the
 * call through call_override, and otherwise write_message picks the object's own spdlog logger or
 * the registry's default one. Both end in emit, which makes the level test and lets the GIL go
 * only for the writes. The two standard library names at the end go straight to the native write,
 * exception() with the traceback added to its text.
 */
#include "level_methods.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include <pyext/convert.hpp>

#include "caller_location.hpp"
#include "durability.hpp"
#include "logger_objects.hpp"
#include "module_state.hpp"

namespace scribalt::py {

namespace {

constexpr std::size_t level_method_count = critical_level + 1;

// Indexed directly by level number, as are the doc tables, so the order here has to follow the
// levels, from trace at 0 to critical. The lookups are unchecked: a number outside that range
// reads past the array.
constexpr std::array<const char*, level_method_count> method_names{"trace", "debug", "info",
                                                                   "warn",  "error", "critical"};

// Stringizes both names and lets the adjacent literals join, so (Logger, warn) gives
// "Logger.warn(self, str msg, ...".
#define SCRIBALT_LEVEL_DOC(cls, method)                                                                                \
    #cls "." #method "(self, str msg, int fg_color=-1, int bg_color=-1, int effect=-1) -> void"
constexpr std::array<const char*, level_method_count> logger_docs{
    SCRIBALT_LEVEL_DOC(Logger, trace), SCRIBALT_LEVEL_DOC(Logger, debug), SCRIBALT_LEVEL_DOC(Logger, info),
    SCRIBALT_LEVEL_DOC(Logger, warn),  SCRIBALT_LEVEL_DOC(Logger, error), SCRIBALT_LEVEL_DOC(Logger, critical)};
constexpr std::array<const char*, level_method_count> default_logger_docs{
    SCRIBALT_LEVEL_DOC(DefaultLogger, trace), SCRIBALT_LEVEL_DOC(DefaultLogger, debug),
    SCRIBALT_LEVEL_DOC(DefaultLogger, info),  SCRIBALT_LEVEL_DOC(DefaultLogger, warn),
    SCRIBALT_LEVEL_DOC(DefaultLogger, error), SCRIBALT_LEVEL_DOC(DefaultLogger, critical)};
#undef SCRIBALT_LEVEL_DOC

// Stands for a colour or effect that was not given, and has to agree with the -1 defaults in the
// doc strings.
constexpr int unstyled = -1;

// The message's UTF-8 form (cached inside the str) up to its first NUL.
std::string_view message_text(PyObject* msg)
{
    // None gets the AttributeError that calling None.encode() would raise in Python.
    if (msg == Py_None)
        pyext::raise(PyExc_AttributeError, "'NoneType' object has no attribute '%.30s'", "encode");
    const pyext::Utf8View utf8 = pyext::utf8_of(msg);
    const auto size = static_cast<std::size_t>(utf8.size);
    // The search is bounded by size: "ab\0cd" has size 5 and gives a view of 2 bytes. The view
    // borrows the str's buffer, so msg has to outlive it.
    const void* nul = std::memchr(utf8.data, '\0', size);
    return {utf8.data, nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - utf8.data) : size};
}

// The level test, then styling, location and the sink writes.
// Everything that needs Python is done before the GIL is let go for the
// writes; the texts stay valid meanwhile, as the caller's frame holds the
// message and the frames on the stack hold the code objects of the location.
void emit(spdlog::logger& logger, LevelNumber level, std::string_view plain, const MessageStyle& style)
{
    const auto spdlog_level = static_cast<spdlog::level::level_enum>(level);
    // Tested first, so that a dropped record costs neither a location lookup nor styling.
    if (!logger.should_log(spdlog_level))
        return;
    const spdlog::source_loc location = caller_location();
    // The sinks are handed the plain text and, only if the style changes it, the styled one; a
    // null pointer tells them there is none.
    const bool styled = style.changes_text();
    const std::string styled_text = styled ? style_message(style, plain) : std::string();
    const std::string_view styled_view = styled_text;
    write_without_gil([&] { write_to_sinks(logger, spdlog_level, location, plain, styled ? &styled_view : nullptr); });
}

int style_argument(PyObject* argument) { return argument ? pyext::to_int32(argument) : unstyled; }

// ---- override check ------------------------------------------------------

PyObject* interned_method_name(LevelNumber level)
{
    // Filled on first use. A failed interning throws before the slot is set, so the next call
    // tries again.
    static std::array<PyObject*, level_method_count> names{};  // kept for the process
    PyObject*& name = names[static_cast<std::size_t>(level)];
    if (!name)
        name = pyext::require(PyUnicode_InternFromString(method_names[static_cast<std::size_t>(level)])).release();
    return name;
}

}  // namespace

const char* level_method_name(LevelNumber level) noexcept { return method_names[static_cast<std::size_t>(level)]; }

const char* level_method_doc(LoggerSource source, LevelNumber level) noexcept
{
    const auto& docs = source == LoggerSource::own ? logger_docs : default_logger_docs;
    return docs[static_cast<std::size_t>(level)];
}

// The msg returned is borrowed from args and is good only while the caller holds them. Style parts
// left out become -1: info("x", effect=1) gives {-1, -1, 1}.
LevelArguments parse_level_arguments(const char* name, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    // The common call, info("text"), takes no parsing at all.
    if (nargs == 1 && !kwnames) [[likely]] {
        pyext::check_argument_type(args[0], &PyUnicode_Type, "msg");
        return {args[0], {}};
    }
    const pyext::Signature<4> signature{name, {"msg", "fg_color", "bg_color", "effect"}, 1};
    const auto [msg, fg_color, bg_color, effect] = pyext::parse(signature, args, nargs, kwnames);
    pyext::check_argument_type(msg, &PyUnicode_Type, "msg");
    return {msg, {style_argument(fg_color), style_argument(bg_color), style_argument(effect)}};
}

// Only the first `count` fields are read: a count of 2 takes both colours and leaves the effect at
// -1. A null args counts as 0.
MessageStyle style_from(const zelto::LogStyleArgs* args) noexcept
{
    const int count = args ? args->count : 0;
    return {
        count >= 1 ? args->fg_color : unstyled,
        count >= 2 ? args->bg_color : unstyled,
        count >= 3 ? args->effect : unstyled,
    };
}

// False means that no override was found and nothing was written, so the caller still has to write
// the message itself. An exception raised by the override is thrown on.
bool call_override(PyObject* self, LevelNumber level, PyCFunction native, pyext::OverrideCache& cache, PyObject* msg,
                   const MessageStyle& style)
{
    pyext::Ref method = cache.find(self, interned_method_name(level), native);
    if (!method)
        return false;
    // self is not passed, so the method has to come from the cache already bound. The override
    // gets all four arguments by position, with -1 for parts not given, and its result is dropped.
    pyext::Ref ignored =
        pyext::require(PyObject_CallFunction(method.get(), "Oiii", msg, style.fg_color, style.bg_color, style.effect));
    return true;
}

void write_message(LoggerSource source, PyObject* self, LevelNumber level, PyObject* msg, const MessageStyle& style)
{
    // Converted before any level test, so a None message raises even when the level is off.
    const std::string_view plain = message_text(msg);
    if (source == LoggerSource::own) {
        emit(*logger_instance(self).spd_logger.logger, level, plain, style);
        return;
    }
    static const std::string default_name;
    // This shared_ptr keeps the logger alive through the write, when other threads may run.
    const std::shared_ptr<spdlog::logger> logger = LoggerRegistry::get_logger(default_name, true);
    emit(*logger, level, plain, style);
}

// ---- the standard library's names -----------------------------------------

namespace {

PyObject* logger_warning(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    return pyext::guarded_object([&] {
        const LevelArguments arguments = parse_level_arguments("warning", args, nargs, kwnames);
        write_message(LoggerSource::own, self, warn_level, arguments.msg, arguments.style);
        return pyext::Ref::none();
    });
}

// What logging.Formatter.formatException makes of sys.exc_info(): the
// traceback as traceback.print_exception prints it, without its last newline;
// "NoneType: None" when no exception is being handled.
std::string handled_exception_text()
{
    PyObject *type, *value, *traceback;
    PyErr_GetExcInfo(&type, &value, &traceback);
    // PyErr_GetExcInfo hands over new references, any of which may be null; the array releases
    // them on every way out.
    const pyext::Ref owned[] = {pyext::Ref::steal(type), pyext::Ref::steal(value), pyext::Ref::steal(traceback)};
    // A null would end the argument list of PyObject_CallFunctionObjArgs early, so None takes its
    // place.
    const auto or_none = [](const pyext::Ref& object) { return object ? object.get() : Py_None; };
    pyext::Ref format = pyext::require(PyObject_GetAttrString(module_global("traceback").get(), "format_exception"));
    pyext::Ref lines = pyext::require(
        PyObject_CallFunctionObjArgs(format.get(), or_none(owned[0]), or_none(owned[1]), or_none(owned[2]), nullptr));
    pyext::Ref empty = pyext::require(PyUnicode_FromStringAndSize("", 0));
    pyext::Ref joined = pyext::require(PyUnicode_Join(empty.get(), lines.get()));
    const pyext::Utf8View utf8 = pyext::utf8_of(joined.get());
    // Copied, because the joined str that owns the bytes goes away on return.
    std::string text(utf8.data, static_cast<std::size_t>(utf8.size));
    if (text.ends_with('\n'))
        text.pop_back();
    return text;
}

PyObject* logger_exception(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    return pyext::guarded_object([&] {
        const LevelArguments arguments = parse_level_arguments("exception", args, nargs, kwnames);
        const std::string_view message = message_text(arguments.msg);
        spdlog::logger& logger = *logger_instance(self).spd_logger.logger;
        if (!logger.should_log(static_cast<spdlog::level::level_enum>(error_level)))
            return pyext::Ref::none();  // no traceback is formatted for a record nobody takes
        std::string text(message);
        // Puts the traceback on a line of its own; a message that already ends in a newline gets
        // no second one.
        if (!text.ends_with('\n'))
            text += '\n';
        text += handled_exception_text();
        // The message was cut already, so a NUL found here comes from the traceback. Without one,
        // find gives npos, the largest size, and min keeps the whole length.
        text.resize(std::min(text.find('\0'), text.size()));  // cut at the first NUL, as every message is
        // The style applies to the whole text, traceback included.
        emit(logger, error_level, text, arguments.style);
        return pyext::Ref::none();
    });
}

}  // namespace

// The flags have to match the function's signature: an argument array with its count, and the
// keyword names as a tuple.
PyMethodDef logger_warning_def() noexcept
{
    return {"warning", pyext::as_cfunction(logger_warning), METH_FASTCALL | METH_KEYWORDS,
            "Logger.warning(self, str msg, int fg_color=-1, int bg_color=-1, int effect=-1) -> void\n\n"
            "The same as warn(), under the standard library's name."};
}

PyMethodDef logger_exception_def() noexcept
{
    return {"exception", pyext::as_cfunction(logger_exception), METH_FASTCALL | METH_KEYWORDS,
            "Logger.exception(self, str msg, int fg_color=-1, int bg_color=-1, int effect=-1) -> void\n\n"
            "Logs msg at ERROR with the traceback of the exception being handled appended, as "
            "logging.exception() does (\"NoneType: None\" outside an except block)."};
}

}  // namespace scribalt::py
