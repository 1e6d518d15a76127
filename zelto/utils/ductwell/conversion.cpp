#include "conversion.hpp"

#include <pyext/native_table.hpp>
#include <zelto/ductwell.hpp>

#include "parts.hpp"

namespace ductwell {

// PyObject_Bytes is bytes(obj) without the integer form (__bytes__, then the
// buffer, then an iterable of small integers): bytes(3) would make three zero
// bytes, which is never what a message means.
int obj_to_cbuf(PyObject* obj, PyObject** tmp, const char** data, std::size_t* len)
{
    *tmp = PyObject_Bytes(obj);
    if (!*tmp)
        return -1;
    *data = PyBytes_AS_STRING(*tmp);
    *len = static_cast<std::size_t>(PyBytes_GET_SIZE(*tmp));
    return 0;
}

int buf_to_cbuf(PyObject* obj, Py_buffer* view, const char** data, std::size_t* len)
{
    if (PyObject_GetBuffer(obj, view, PyBUF_SIMPLE) < 0)
        return -1;
    *data = static_cast<const char*>(view->buf);
    *len = static_cast<std::size_t>(view->len);
    return 0;
}

// The type is checked: the storage of anything else is not a message, and
// reading it as one reads memory the object does not have.
int bytes_to_cbuf(PyObject* obj, const char** data, std::size_t* len) noexcept
{
    if (!PyBytes_Check(obj)) {
        PyErr_Format(PyExc_TypeError, "expected bytes, got %.200s", Py_TYPE(obj)->tp_name);
        return -1;
    }
    *data = PyBytes_AS_STRING(obj);
    *len = static_cast<std::size_t>(PyBytes_GET_SIZE(obj));
    return 0;
}

int str_to_cbuf(PyObject* obj, const char** data, std::size_t* len) noexcept
{
    Py_ssize_t size = 0;
    *data = PyUnicode_AsUTF8AndSize(obj, &size);
    if (!*data)
        return -1;
    *len = static_cast<std::size_t>(size);
    return 0;
}

namespace {

// Typed through the public declarations, so a mismatch fails to compile.
template <class Function>
void publish(PyObject* module, const char* name, Function function, const char* signature)
{
    pyext::publish_function(module, name, reinterpret_cast<void*>(function), signature);
}

}  // namespace

void add_conversions(PyObject* module)
{
    // The insertion order is the published order.
    publish<zelto::ObjToCbuf>(module, "obj_to_cbuf", &obj_to_cbuf, zelto::obj_to_cbuf_signature);
    publish<zelto::BufToCbuf>(module, "buf_to_cbuf", &buf_to_cbuf, zelto::buf_to_cbuf_signature);
    publish<zelto::BytesToCbuf>(module, "bytes_to_cbuf", &bytes_to_cbuf, zelto::bytes_to_cbuf_signature);
    publish<zelto::StrToCbuf>(module, "str_to_cbuf", &str_to_cbuf, zelto::str_to_cbuf_signature);
}

}  // namespace ductwell
