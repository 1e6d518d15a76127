/*
 * Turns a Python logging record into native values: a level, a time point, a thread, a line and
 * UTF-8 text. LogRecordView fetches the attributes, MessageText formats the message natively or
 * falls back to Python's `%`, and RecordText joins the traceback and the stack to it.
 * prepare_record_reading() has to run first, since the views compare against the class, the
 * function and the interned names it stores.
 */
#include "log_record.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <climits>
#include <cmath>

#include <pyext/convert.hpp>
#include <pyext/error.hpp>
#include <pyext/lookup.hpp>
#include <pyext/override.hpp>

#include "module_state.hpp"
#include "percent_format.hpp"

namespace scribalt::py {

using pyext::Ref;

RecordNames record_names{};

namespace {

// logging.CRITICAL, ERROR, WARNING, INFO and DEBUG, from the top.
struct StandardThreshold {
    long long levelno;
    LevelNumber level;
};

// Highest first, because level_of() returns the first threshold reached: 35 fails 50 and 40,
// passes 30 and gives warn_level. In ascending order 50 would already stop at debug_level.
constexpr std::array<StandardThreshold, 5> standard_thresholds{{
    {50, critical_level},
    {40, error_level},
    {30, warn_level},
    {20, info_level},
    {10, debug_level},
}};

// Kept for the process.
PyObject* standard_record_class = nullptr;  // logging.LogRecord
PyObject* standard_get_message = nullptr;   // logging.LogRecord.getMessage

PyObject* interned(const char* name) { return pyext::require(PyUnicode_InternFromString(name)).release(); }

// An integer (operator.index()) as a long long, with the sign of its
// overflow (0 when it fits).
struct IntegerValue {
    long long value;
    int overflow;
};

// A result of -1 can be the number itself, a failure or an overflow, so PyErr_Occurred() picks out
// the failure and callers must look at `overflow` before they use `value`.
IntegerValue integer_of(PyObject* object)
{
    Ref number = pyext::integer_value(object);
    IntegerValue result{0, 0};
    result.value = PyLong_AsLongLongAndOverflow(number.get(), &result.overflow);
    if (result.value == -1 && PyErr_Occurred())
        pyext::throw_python_error();
    return result;
}

// str(value); an exact str is its own.
Ref str_of(PyObject* value)
{
    return PyUnicode_CheckExact(value) ? Ref::borrow(value) : pyext::require(PyObject_Str(value));
}

// Unlike str_of(), this lets a str subclass through without running its `__str__`, so the
// characters it holds are used.
Ref as_str(Ref value)
{
    if (PyUnicode_Check(value.get()))
        return value;
    return pyext::require(PyObject_Str(value.get()));
}

}  // namespace

// exc_info is unpacked into positional arguments, so it must be iterable: a (type, value,
// traceback) triple works, a bare True raises TypeError.
Ref formatted_exception(PyObject* exc_info)
{
    Ref arguments = pyext::require(PySequence_Tuple(exc_info));
    Ref format = pyext::require(PyObject_GetAttrString(module_global("traceback").get(), "format_exception"));
    Ref lines = pyext::require(PyObject_Call(format.get(), arguments.get(), nullptr));
    Ref separator = pyext::require(PyUnicode_FromStringAndSize("", 0));
    return pyext::require(PyUnicode_Join(separator.get(), lines.get()));
}

void prepare_record_reading()
{
    // Filled by position, so the order must match the fields of RecordNames; two swapped names
    // would compile and read the wrong attributes.
    record_names = {
        interned("name"),       interned("msg"),      interned("args"),     interned("levelno"),
        interned("created"),    interned("thread"),   interned("pathname"), interned("lineno"),
        interned("funcName"),   interned("exc_info"), interned("exc_text"), interned("stack_info"),
        interned("getMessage"),
    };
    Ref record_class = pyext::require(PyObject_GetAttrString(module_global("py_logging").get(), "LogRecord"));
    // Fetched from the class, this is the plain function and not a bound method, which is what the
    // identity tests in message() and keeps_standard_get_message() need. Py_XSETREF drops the
    // reference held from an earlier call.
    Py_XSETREF(standard_get_message,
               pyext::require(PyObject_GetAttr(record_class.get(), record_names.getMessage)).release());
    Py_XSETREF(standard_record_class, record_class.release());
}

// `record` is borrowed and must outlive the view. The type test is exact, so a subclass leaves
// `dict_` empty even when it overrides nothing.
LogRecordView::LogRecordView(PyObject* record)
    : record_(record),
      dict_(Py_IS_TYPE(record, reinterpret_cast<PyTypeObject*>(standard_record_class)) ? pyext::instance_dict(record)
                                                                                       : Ref())
{
}

// A name missing from the dict is not an error yet: getattr still finds class attributes such as
// getMessage, and raises AttributeError if there is none.
Ref LogRecordView::get(PyObject* name) const
{
    if (dict_) {
        if (PyObject* value = PyDict_GetItemWithError(dict_.get(), name))
            return Ref::borrow(value);
        if (PyErr_Occurred())
            pyext::throw_python_error();
    }
    return pyext::require(PyObject_GetAttr(record_, name));
}

bool LogRecordView::keeps_standard_get_message() const
{
    if (dict_) {
        static pyext::ExpectedAttribute standard;
        // An attribute set on the instance shadows the class's method, so an entry here rules the
        // shortcut out before the class is examined.
        if (PyDict_GetItemWithError(dict_.get(), record_names.getMessage) || PyErr_Occurred())
            return false;
        return standard.holds(Py_TYPE(record_), record_names.getMessage, standard_get_message);
    }
    return false;
}

Ref LogRecordView::message() const
{
    if (!keeps_standard_get_message()) {
        Ref method = get(record_names.getMessage);
        // This catches a subclass that merely inherits getMessage. The self test matters because a
        // record can carry a method bound to another record, which has to be called to give that
        // record's text.
        const bool standard = PyMethod_Check(method.get())
            && PyMethod_GET_FUNCTION(method.get()) == standard_get_message
            && PyMethod_GET_SELF(method.get()) == record_;
        if (!standard)
            return pyext::require(PyObject_CallNoArgs(method.get()));
    }
    Ref message = str_of(get(record_names.msg).get());
    Ref args = get(record_names.args);
    // Without arguments the text is not a format: "100%" with empty args stays as it is, whereas
    // `"100%" % ()` would raise ValueError.
    if (!pyext::to_bool(args.get()))
        return message;
    return pyext::require(PyNumber_Remainder(message.get(), args.get()));
}

MessageText LogRecordView::message_text() const
{
    if (!keeps_standard_get_message())
        return MessageText(message());
    // args is read after str(msg), as getMessage() reads it: what fails first is what is reported.
    Ref message = str_of(get(record_names.msg).get());
    return MessageText::formatted(std::move(message), get(record_names.args).get());
}

MessageText::MessageText(Ref message) : text_(as_str(std::move(message))) {}

MessageText MessageText::of(PyObject* msg, PyObject* args) { return formatted(str_of(msg), args); }

MessageText MessageText::formatted(Ref message, PyObject* args)
{
    if (!pyext::to_bool(args))
        return MessageText(std::move(message));
    MessageText text;
    if (append_percent_formatted(message.get(), args, text.made_))
        return text;
    // The fallback builds a new object, so anything a refused attempt left in `made_` is dropped
    // along with `text`.
    return MessageText(pyext::require(PyNumber_Remainder(message.get(), args)));
}

std::string_view MessageText::utf8() const
{
    // The test is for a null Ref, so an empty str still counts as `text_`.
    return text_ ? utf8_bytes(text_.get()) : std::string_view(made_.data(), made_.size());
}

Ref LogRecordView::traceback() const
{
    Ref exc_text = get(record_names.exc_text);
    if (pyext::to_bool(exc_text.get()))
        return as_str(std::move(exc_text));
    Ref exc_info = get(record_names.exc_info);
    if (!pyext::to_bool(exc_info.get()))
        return {};
    return formatted_exception(exc_info.get());
}

Ref LogRecordView::stack() const
{
    Ref stack_info = get(record_names.stack_info);
    if (!pyext::to_bool(stack_info.get()))
        return {};
    return as_str(std::move(stack_info));
}

std::string_view utf8_bytes(PyObject* text)
{
    const pyext::Utf8View utf8 = pyext::utf8_of(text);
    return {utf8.data, static_cast<std::size_t>(utf8.size)};
}

void RecordText::append_section(std::string_view section)
{
    if (section.ends_with('\n'))
        section.remove_suffix(1);
    // Only the first section copies the borrowed message; after that `text_` already views
    // `composed_`. Message "a" with sections "b\n" and "c" becomes "a\nb", then "a\nb\nc".
    if (text_.data() != composed_.data())
        composed_.assign(text_);
    if (!composed_.ends_with('\n'))
        composed_ += '\n';
    composed_ += section;
    // Appending may have moved the buffer, so the view is taken again; the old one could point at
    // freed memory.
    text_ = composed_;
}

RecordTextField::RecordTextField(Ref value)
{
    value = as_str(std::move(value));
    Py_ssize_t size = 0;
    // The bytes belong to the str, so `owner_` must keep it for as long as `data_` is used.
    if (const char* data = PyUnicode_AsUTF8AndSize(value.get(), &size)) {
        owner_ = std::move(value);
        data_ = data;
        size_ = static_cast<std::size_t>(size);
        return;
    }
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError))
        pyext::throw_python_error();
    PyErr_Clear();
    owner_ = pyext::require(PyUnicode_AsEncodedString(value.get(), "utf-8", "backslashreplace"));
    data_ = PyBytes_AS_STRING(owner_.get());
    size_ = static_cast<std::size_t>(PyBytes_GET_SIZE(owner_.get()));
}

spdlog::log_clock::time_point record_time(PyObject* created)
{
    // The clock counts in a 64-bit duration (nanoseconds: up to April 2262);
    // up to its last whole second, adding the fraction cannot overflow.
    // Times before the epoch are refused too: spdlog's patterns show their
    // fractions of a second wrongly.
    using clock_seconds = std::chrono::duration<double>;
    static const double latest =
        std::floor(std::chrono::duration_cast<clock_seconds>(spdlog::log_clock::duration::max()).count());
    const double seconds = PyFloat_AsDouble(created);
    if (seconds == -1.0 && PyErr_Occurred())
        pyext::throw_python_error();
    if (!(seconds >= 0 && seconds < latest))  // NaN fails too
        pyext::raise(PyExc_ValueError, "record.created is out of range: %R", created);
    // The whole seconds stay exact; the fraction is cut, not rounded, so that
    // the milliseconds shown agree with the record's own msecs.
    const double whole = std::floor(seconds);
    // 1.5 becomes 1 s plus 500000000 ns. Multiplying the whole value by 1e9 instead would lose the
    // low digits of present-day times, as a double holds about 16.
    const auto since_epoch = std::chrono::seconds(static_cast<long long>(whole))
        + std::chrono::nanoseconds(static_cast<long long>((seconds - whole) * 1e9));
    return spdlog::log_clock::time_point(std::chrono::duration_cast<spdlog::log_clock::duration>(since_epoch));
}

std::size_t record_thread(PyObject* thread)
{
    if (thread == Py_None)
        return 0;
    // The mask form wraps modulo 2^64 instead of raising on a negative or oversized number. A
    // wrapped -1 equals the failure marker, hence the error test.
    const unsigned long long ident = PyLong_AsUnsignedLongLongMask(thread);
    if (ident == static_cast<unsigned long long>(-1) && PyErr_Occurred())
        pyext::throw_python_error();
    return static_cast<std::size_t>(ident);
}

int record_line(PyObject* lineno)
{
    if (lineno == Py_None)
        return 0;
    const auto [line, overflow] = integer_of(lineno);
    if (overflow)
        return overflow > 0 ? INT_MAX : INT_MIN;
    // Saturates, since a plain cast would wrap: with a 32-bit int, 3000000000 gives INT_MAX and
    // not a negative line.
    return static_cast<int>(std::clamp<long long>(line, INT_MIN, INT_MAX));
}

namespace {

// Compares in the argument's own type, so 29.5 stays below 30 and gives info_level; an infinite
// levelno gives critical_level or trace_level by its sign.
template <class Number>
LevelNumber level_of(Number levelno)
{
    for (const StandardThreshold& threshold : standard_thresholds) {
        if (levelno >= static_cast<Number>(threshold.levelno))  // NaN reaches none
            return threshold.level;
    }
    return trace_level;
}

}  // namespace

LevelNumber standard_level(PyObject* levelno)
{
    // A float compares with the levels as the logging package compares it
    // with a handler's level. (An exact int, the common case, is tested for
    // first: PyFloat_Check() of an int walks the int's bases.)
    if (!PyLong_CheckExact(levelno) && PyFloat_Check(levelno))
        return level_of(PyFloat_AS_DOUBLE(levelno));
    const auto [value, overflow] = integer_of(levelno);
    // On overflow `value` is -1, which would send 10**30 to trace_level; the sign of the overflow
    // decides instead.
    if (overflow)
        return overflow > 0 ? critical_level : trace_level;
    return level_of(value);
}

}  // namespace scribalt::py
