// Argument parsing for METH_FASTCALL | METH_KEYWORDS functions and for
// constructors (tuple + dict), with positional-or-keyword parameters.
//
//     static constexpr pyext::Signature<2> signature{"setup", {"host", "recvbuf"}, 0};
//     auto [host, recvbuf] = pyext::parse(signature, args, nargs, kwnames);
//
// Parameters past `positional` are keyword-only, as after a bare `*`.
//
// The result holds borrowed references; an omitted optional parameter is null.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>

#include "error.hpp"

namespace pyext {

template <std::size_t N>
struct Signature {
    const char* function;  // the name used in error messages
    std::array<const char*, N> names;
    std::size_t required;        // the leading parameters without a default
    std::size_t positional = N;  // the leading parameters that may be given by position; the rest are keyword-only
};

template <std::size_t N>
using Arguments = std::array<PyObject*, N>;

namespace detail {

[[noreturn]] inline void raise_argument_count(const char* function, std::size_t required, std::size_t total,
                                              Py_ssize_t given)
{
    const bool exact = required == total;
    const bool too_many = static_cast<std::size_t>(given) > total;
    const char* quantity = exact ? "exactly" : too_many ? "at most" : "at least";
    const Py_ssize_t expected = static_cast<Py_ssize_t>(too_many ? total : required);
    raise(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", function, quantity, expected,
          expected == 1 ? "" : "s", given);
}

inline std::size_t parameter_index(const char* const* names, std::size_t count, PyObject* keyword)
{
    for (std::size_t i = 0; i < count; ++i) {
        if (PyUnicode_CompareWithASCIIString(keyword, names[i]) == 0)
            return i;
    }
    // Doubles as "not found", so the caller must compare it with count before indexing.
    return count;
}

inline void bind_keyword(const char* function, const char* const* names, std::size_t count, PyObject** out,
                         PyObject* keyword, PyObject* value)
{
    if (!PyUnicode_Check(keyword))
        raise(PyExc_TypeError, "%.200s() keywords must be strings", function);
    std::size_t index = parameter_index(names, count, keyword);
    if (index == count)
        raise(PyExc_TypeError, "%.200s() got an unexpected keyword argument '%U'", function, keyword);
    if (out[index])
        raise(PyExc_TypeError, "%.200s() got multiple values for keyword argument '%U'", function, keyword);
    out[index] = value;
}

inline void check_required(const char* function, std::size_t required, std::size_t total, PyObject* const* out,
                           Py_ssize_t nargs)
{
    for (std::size_t i = static_cast<std::size_t>(nargs); i < required; ++i) {
        if (!out[i])
            raise_argument_count(function, required, total, nargs);
    }
}

}  // namespace detail

// Vectorcall form: keyword values follow the positional ones in `args`.
template <std::size_t N>
Arguments<N> parse(const Signature<N>& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    Arguments<N> out{};
    if (nargs < 0 || static_cast<std::size_t>(nargs) > signature.positional)
        detail::raise_argument_count(signature.function, signature.required, signature.positional, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i)
        out[i] = args[i];
    if (kwnames) {
        Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < keywords; ++k)
            detail::bind_keyword(signature.function, signature.names.data(), N, out.data(),
                                 PyTuple_GET_ITEM(kwnames, k), args[nargs + k]);
    }
    detail::check_required(signature.function, signature.required, signature.positional, out.data(), nargs);
    return out;
}

// Tuple and dict form, for tp_new and tp_init.
template <std::size_t N>
Arguments<N> parse(const Signature<N>& signature, PyObject* args, PyObject* kwargs)
{
    Arguments<N> out{};
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    if (static_cast<std::size_t>(nargs) > signature.positional)
        detail::raise_argument_count(signature.function, signature.required, signature.positional, nargs);
    for (Py_ssize_t i = 0; i < nargs; ++i)
        out[i] = PyTuple_GET_ITEM(args, i);
    if (kwargs) {
        Py_ssize_t position = 0;
        PyObject *keyword, *value;
        while (PyDict_Next(kwargs, &position, &keyword, &value))
            detail::bind_keyword(signature.function, signature.names.data(), N, out.data(), keyword, value);
    }
    detail::check_required(signature.function, signature.required, signature.positional, out.data(), nargs);
    return out;
}

// METH_FASTCALL functions go into method tables through the generic type.
template <class Function>
PyCFunction as_cfunction(Function* function) noexcept
{
    // The step through void (*)() keeps compilers from warning about mismatched function types.
    // The method table's flags must still match the real signature, because the interpreter picks
    // the calling form from them.
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace pyext
