#include "percent_format.hpp"

#include <charconv>
#include <cstring>
#include <string_view>

#include <pyext/ref.hpp>

namespace scribalt::py {

namespace {

// A str's UTF-8 form, for as long as this lives; false, with no error set,
// for text that has none (a lone surrogate): str.__mod__ makes that text,
// and the record's writing reports it as it reports any such message.
// Text beyond ASCII is encoded into a bytes object of this one's: a UTF-8
// form cached in the str would stay with it for as long as the program
// keeps it.
class Utf8Form {
public:
    bool read(PyObject* text)
    {
        if (PyUnicode_IS_COMPACT_ASCII(text)) {  // its characters are its UTF-8 form
            view_ = {static_cast<const char*>(PyUnicode_DATA(text)),
                     static_cast<std::size_t>(PyUnicode_GET_LENGTH(text))};
            return true;
        }
        if (PyUnicode_IS_ASCII(text)) {
            Py_ssize_t size = 0;
            const char* data = PyUnicode_AsUTF8AndSize(text, &size);  // the str's own characters
            view_ = {data, static_cast<std::size_t>(size)};
            return data != nullptr || declined();
        }
        encoded_ = pyext::Ref::steal(PyUnicode_AsUTF8String(text));
        if (!encoded_)
            return declined();
        view_ = {PyBytes_AS_STRING(encoded_.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded_.get()))};
        return true;
    }

    std::string_view view() const noexcept { return view_; }

private:
    static bool declined() noexcept
    {
        PyErr_Clear();
        return false;
    }

    pyext::Ref encoded_;
    std::string_view view_;
};

void append(std::string_view text, FormattedText& out)
{
    const std::size_t size = out.size();
    out.resize(size + text.size());
    std::memcpy(out.data() + size, text.data(), text.size());
}

// What %s, %d and %i make of an int: its decimal digits, as str(int) has them.
bool append_integer(PyObject* integer, FormattedText& out)
{
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(integer, &overflow);
    if (overflow)
        return false;
    char digits[24];
    const auto [end, failure] = std::to_chars(digits, digits + sizeof digits, value);
    append({digits, static_cast<std::size_t>(end - digits)}, out);
    return true;
}

bool append_argument(char conversion, PyObject* argument, FormattedText& out)
{
    if (PyLong_CheckExact(argument))  // a bool, or any other subclass, formats as its class says
        return append_integer(argument, out);
    Utf8Form text;
    if (conversion != 's' || !PyUnicode_CheckExact(argument) || !text.read(argument))
        return false;
    append(text.view(), out);
    return true;
}

}  // namespace

bool append_percent_formatted(PyObject* format, PyObject* args, FormattedText& out)
{
    Utf8Form format_text;
    if (!PyUnicode_CheckExact(format) || !PyTuple_CheckExact(args) || !format_text.read(format))
        return false;
    std::string_view rest = format_text.view();
    const std::size_t start = out.size();
    const auto declined = [&] {
        out.resize(start);
        return false;
    };
    // '%' is one byte in UTF-8, and no byte of a longer character.
    Py_ssize_t used = 0;
    for (std::size_t percent = rest.find('%'); percent != std::string_view::npos; percent = rest.find('%')) {
        append(rest.substr(0, percent), out);
        if (percent + 1 == rest.size())
            return declined();  // "incomplete format"
        const char conversion = rest[percent + 1];
        rest.remove_prefix(percent + 2);
        if (conversion == '%') {
            out.push_back('%');
            continue;
        }
        if ((conversion != 's' && conversion != 'd' && conversion != 'i') || used == PyTuple_GET_SIZE(args)
            || !append_argument(conversion, PyTuple_GET_ITEM(args, used), out))
            return declined();
        ++used;
    }
    append(rest, out);
    return used == PyTuple_GET_SIZE(args) || declined();  // "not all arguments converted"
}

}  // namespace scribalt::py
