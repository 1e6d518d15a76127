// Conversions from Python objects to native values, with the package's
// error messages. Each throws `PythonError` with the exception set.
#pragma once

#include <Python.h>

#include <cstdint>
#include <limits>

#include "error.hpp"
#include "ref.hpp"

namespace pyext {

// How a non-int object is turned into an integer.
enum class IntegerProtocol {
    index,  // operator.index(): only true integers (the default for parameters)
    int_,   // int(): anything with __int__, as description fields accept
};

// A new reference to the `int` value of `object`.
inline Ref integer_value(PyObject* object, IntegerProtocol protocol = IntegerProtocol::index)
{
    if (PyLong_Check(object))
        return Ref::borrow(object);
    if (protocol == IntegerProtocol::index)
        return require(PyNumber_Index(object));

    PyNumberMethods* number = Py_TYPE(object)->tp_as_number;
    if (!number || !number->nb_int)
        raise_message(PyExc_TypeError, "an integer is required");
    Ref value = require(number->nb_int(object));
    if (!PyLong_Check(value.get()))
        raise(PyExc_TypeError, "__int__ returned non-int (type %.200s)", Py_TYPE(value.get())->tp_name);
    return value;
}

inline long long to_long_long(PyObject* object, IntegerProtocol protocol = IntegerProtocol::index)
{
    Ref value = integer_value(object, protocol);
    long long result = PyLong_AsLongLong(value.get());
    if (result == -1 && PyErr_Occurred())
        throw_python_error();
    return result;
}

inline std::int32_t to_int32(PyObject* object, IntegerProtocol protocol = IntegerProtocol::index)
{
    Ref value = integer_value(object, protocol);
    int overflow = 0;
    long long result = PyLong_AsLongLongAndOverflow(value.get(), &overflow);
    if (result == -1 && PyErr_Occurred())
        throw_python_error();
    if (overflow || result < std::numeric_limits<std::int32_t>::min()
        || result > std::numeric_limits<std::int32_t>::max())
        raise_message(PyExc_OverflowError, "value too large to convert to int");
    return static_cast<std::int32_t>(result);
}

// Whether an int is below zero. (_PyLong_Sign is private, and 3.14 is the
// first with a public sign accessor.)
inline bool is_negative(PyObject* integer)
{
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(integer, &overflow);
    if (value == -1 && !overflow && PyErr_Occurred())
        throw_python_error();
    return overflow ? overflow < 0 : value < 0;
}

// Unsigned conversions name the native type in their messages, e.g.
// "can't convert negative value to size_t".
template <class Unsigned>
Unsigned to_unsigned(PyObject* object, const char* type_name, IntegerProtocol protocol = IntegerProtocol::index)
{
    Ref value = integer_value(object, protocol);
    if (is_negative(value.get()))
        raise(PyExc_OverflowError, "can't convert negative value to %s", type_name);
    unsigned long long result = PyLong_AsUnsignedLongLong(value.get());
    if (result == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_OverflowError))
            throw_python_error();
        PyErr_Clear();
        raise(PyExc_OverflowError, "value too large to convert to %s", type_name);
    }
    if (result > std::numeric_limits<Unsigned>::max())
        raise(PyExc_OverflowError, "value too large to convert to %s", type_name);
    return static_cast<Unsigned>(result);
}

inline std::size_t to_size_t(PyObject* object, IntegerProtocol protocol = IntegerProtocol::index)
{
    return to_unsigned<std::size_t>(object, "size_t", protocol);
}

inline std::uint16_t to_uint16(PyObject* object) { return to_unsigned<std::uint16_t>(object, "uint16_t"); }

// Flags take the truth value of any object.
inline bool to_bool(PyObject* object) { return require_status(PyObject_IsTrue(object)) != 0; }

inline Ref from_bool(bool value) { return Ref::borrow(value ? Py_True : Py_False); }

// Parameters typed `str` or `list` take exactly that type, or None. An
// omitted optional argument (null) passes: its default applies.
inline void check_argument_type(PyObject* object, PyTypeObject* expected, const char* parameter)
{
    if (!object || object == Py_None || Py_IS_TYPE(object, expected))
        return;
    raise(PyExc_TypeError, "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)", parameter,
          expected->tp_name, Py_TYPE(object)->tp_name);
}

// Property setters and state restoration use the shorter form.
inline void check_value_type(PyObject* object, PyTypeObject* expected, bool none_allowed = true)
{
    if ((none_allowed && object == Py_None) || Py_IS_TYPE(object, expected))
        return;
    raise(PyExc_TypeError, "Expected %s, got %.200s", expected->tp_name, Py_TYPE(object)->tp_name);
}

// The UTF-8 form cached inside a `str` (strict errors), as a view.
struct Utf8View {
    const char* data;
    Py_ssize_t size;
};

inline Utf8View utf8_of(PyObject* str)
{
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str, &size);
    if (!data)
        throw_python_error();
    return {data, size};
}

}  // namespace pyext
