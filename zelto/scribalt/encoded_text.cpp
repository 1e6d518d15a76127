/*
 * Copies a Python object's text into a std::string, either from a UTF-8 view of the str or from
 * the bytes or bytearray that its encode method returns.
 */
#include "encoded_text.hpp"

#include <pyext/convert.hpp>
#include <pyext/error.hpp>
#include <pyext/ref.hpp>

namespace scribalt::py {

std::string encoded_text(PyObject* text)
{
    // A str subclass fails this exact test, so an encode method it overrides is honoured.
    if (PyUnicode_CheckExact(text)) {
        const pyext::Utf8View utf8 = pyext::utf8_of(text);
        return {utf8.data, static_cast<std::size_t>(utf8.size)};
    }
    pyext::Ref encoded = pyext::require(PyObject_CallMethod(text, "encode", nullptr));
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_Check(encoded.get())) {
        pyext::require_status(PyBytes_AsStringAndSize(encoded.get(), &data, &size));
    } else if (PyByteArray_Check(encoded.get())) {
        data = PyByteArray_AS_STRING(encoded.get());
        size = PyByteArray_GET_SIZE(encoded.get());
    } else {
        pyext::raise(PyExc_TypeError, "expected bytes, %.200s found", Py_TYPE(encoded.get())->tp_name);
    }
    // The explicit length keeps embedded NULs, and the copy is made while `encoded` still owns the
    // buffer.
    return {data, static_cast<std::size_t>(size)};
}

}  // namespace scribalt::py
