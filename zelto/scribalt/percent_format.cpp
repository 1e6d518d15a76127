#include "percent_format.hpp"

#include <charconv>
#include <string_view>

namespace scribalt::py {

namespace {

// A str's UTF-8 form; false, with no error set, for text that has none (a
// lone surrogate): str.__mod__ makes that text, and the record's writing
// reports it as it reports any such message.
bool utf8_form(PyObject* text, std::string_view& utf8)
{
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(text, &size);
    if (!data) {
        PyErr_Clear();
        return false;
    }
    utf8 = {data, static_cast<std::size_t>(size)};
    return true;
}

// What %s, %d and %i make of an int: its decimal digits, as str(int) has them.
bool append_integer(PyObject* integer, std::string& out)
{
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(integer, &overflow);
    if (overflow)
        return false;
    char digits[24];
    const auto [end, failure] = std::to_chars(digits, digits + sizeof digits, value);
    out.append(digits, end);
    return true;
}

bool append_argument(char conversion, PyObject* argument, std::string& out)
{
    if (PyLong_CheckExact(argument))  // a bool, or any other subclass, formats as its class says
        return append_integer(argument, out);
    std::string_view text;
    if (conversion != 's' || !PyUnicode_CheckExact(argument) || !utf8_form(argument, text))
        return false;
    out.append(text);
    return true;
}

}  // namespace

bool append_percent_formatted(PyObject* format, PyObject* args, std::string& out)
{
    std::string_view rest;
    if (!PyUnicode_CheckExact(format) || !PyTuple_CheckExact(args) || !utf8_form(format, rest))
        return false;
    const std::size_t start = out.size();
    const auto declined = [&] {
        out.resize(start);
        return false;
    };
    // '%' is one byte in UTF-8, and no byte of a longer character.
    Py_ssize_t used = 0;
    for (std::size_t percent = rest.find('%'); percent != std::string_view::npos; percent = rest.find('%')) {
        out.append(rest.substr(0, percent));
        if (percent + 1 == rest.size())
            return declined();  // "incomplete format"
        const char conversion = rest[percent + 1];
        rest.remove_prefix(percent + 2);
        if (conversion == '%') {
            out += '%';
            continue;
        }
        if ((conversion != 's' && conversion != 'd' && conversion != 'i') || used == PyTuple_GET_SIZE(args)
            || !append_argument(conversion, PyTuple_GET_ITEM(args, used), out))
            return declined();
        ++used;
    }
    out.append(rest);
    return used == PyTuple_GET_SIZE(args) || declined();  // "not all arguments converted"
}

}  // namespace scribalt::py
