// CBufferView: a reusable converter from Python messages to (data, len),
// whose message kind is fixed when it is made. Its loaders keep alive what
// they point into until the next load of the same kind (zelto/ductwell.hpp).
#include <pyext/args.hpp>
#include <pyext/convert.hpp>
#include <pyext/error.hpp>
#include <pyext/module.hpp>
#include <pyext/native_table.hpp>
#include <pyext/pickle.hpp>
#include <pyext/repr.hpp>
#include <zelto/ductwell.hpp>

#include "conversion.hpp"
#include "parts.hpp"

namespace ductwell {

namespace {

using View = zelto::CBufferViewObject;

View* as_view(PyObject* self) { return reinterpret_cast<View*>(self); }

void release_held_buffer(View* self)
{
    PyBuffer_Release(&self->buf);  // nothing to do for an empty record
    self->buf = Py_buffer{};
}

int load_bytes(View* self, PyObject* obj) noexcept { return bytes_to_cbuf(obj, &self->data, &self->len); }

int load_str(View* self, PyObject* obj) noexcept { return str_to_cbuf(obj, &self->data, &self->len); }

int load_buf(View* self, PyObject* obj)
{
    release_held_buffer(self);
    return buf_to_cbuf(obj, &self->buf, &self->data, &self->len);
}

int load_obj(View* self, PyObject* obj)
{
    Py_CLEAR(self->tmp);
    return obj_to_cbuf(obj, &self->tmp, &self->data, &self->len);
}

int load(View* self, PyObject* obj)
{
    if (PyBytes_Check(obj))
        return load_bytes(self, obj);
    if (PyUnicode_Check(obj))
        return load_str(self, obj);
    if (PyObject_CheckBuffer(obj))
        return load_buf(self, obj);
    return load_obj(self, obj);
}

constexpr zelto::CBufferViewTable native_table{load_bytes, load_buf, load_str, load_obj, load};

zelto::CBufferViewLoader loader_for(std::int32_t kind)
{
    switch (kind) {
    case zelto::MsgBytes:
        return load_bytes;
    case zelto::MsgStr:
        return load_str;
    case zelto::MsgBuf:
        return load_buf;
    case zelto::MsgObj:
        return load_obj;
    default:
        return load;
    }
}

PyObject* view_new(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    return pyext::guarded_object([&] {
        static constexpr pyext::Signature<1> signature{"__cinit__", {"msg_kind"}, 0};
        auto [msg_kind] = pyext::parse(signature, args, kwargs);
        const std::int32_t kind = msg_kind ? pyext::to_int32(msg_kind) : zelto::MsgAuto;

        pyext::Ref self = pyext::require(type->tp_alloc(type, 0));  // zeroed: no message, buffer or tmp
        View* view = as_view(self.get());
        view->native_table = &native_table;
        view->msg_kind = kind;
        view->loader = loader_for(kind);
        return self;
    });
}

void view_dealloc(PyObject* self)
{
    {
        pyext::SavedError pending;  // releasing may run Python code
        release_held_buffer(as_view(self));
        Py_CLEAR(as_view(self)->tmp);
    }
    Py_TYPE(self)->tp_free(self);
}

PyMethodDef view_methods[] = {
    pyext::refuse_reduce_method,
    pyext::refuse_setstate_method,
    {nullptr, nullptr, 0, nullptr},
};

// Its message kind by name; a kind outside the named ones follows the AUTO
// rule, and shows its number too.
PyObject* view_repr(PyObject* self)
{
    static constexpr const char* kind_names[] = {"BYTES", "STR", "BUF", "OBJ", "AUTO"};
    return pyext::guarded_object([&] {
        const std::int32_t kind = as_view(self)->msg_kind;
        pyext::Repr repr(self);
        if (kind >= 0 && kind < static_cast<std::int32_t>(std::size(kind_names)))
            repr.text("msg_kind", kind_names[kind]);
        else
            repr.text("msg_kind", std::to_string(kind) + " (AUTO)");
        return repr.finish();
    });
}

// Not collectable: a view holds only the message it converts (a buffer's
// exporter, a bytes object), which has no business referring back to it.
PyTypeObject view_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "zelto.utils.ductwell.ductwell.CBufferView",
    .tp_basicsize = sizeof(View),
    .tp_dealloc = view_dealloc,
    .tp_repr = view_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "CBufferView(int msg_kind=4) -> None",
    .tp_methods = view_methods,
    .tp_new = view_new,
};

}  // namespace

void add_buffer_view(PyObject* module)
{
    pyext::add_type(module, &view_type);
    pyext::publish_native_table(&view_type, &native_table);
}

}  // namespace ductwell
