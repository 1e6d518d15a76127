// Pickling schemes.
//
// By value: `__reduce__` returns a module-level restore function
// `_unpickle_<Class>`, the class, a layout tag and the fields as a tuple
// sorted by field name. The restore function accepts three tags (digests of
// the field names), so a pickle stays loadable while the field list stays.
//
// Refused: classes whose construction does native work cannot be rebuilt
// from plain state; their `__reduce__` and `__setstate__` raise TypeError.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdio>

#include "args.hpp"
#include "convert.hpp"
#include "error.hpp"
#include "lookup.hpp"
#include "module.hpp"
#include "ref.hpp"

namespace pyext {

// One pickled field: its accessors take and give Python values, converting
// exactly as the class's properties do.
struct PickledField {
    getter get;
    setter set;
    bool may_be_none;  // an object field; the three-item form is used while any is set
};

struct PickleLayout {
    PyTypeObject* type;
    const char* module_name;   // where the restore function lives
    const char* restore_name;  // "_unpickle_<Class>"
    std::array<long, 3> tags;  // the first is written; all three are accepted
    const char* field_list;    // the sorted field names joined by ", "
    const PickledField* fields;
    std::size_t field_count;
    bool dict_even_if_empty;  // append any instance dict, even an empty one (not only a non-empty one)
};

namespace detail {

inline Ref instance_dict_for_state(PyObject* self, const PickleLayout& layout)
{
    // As getattr(self, "__dict__", None): a dict not made yet is made now,
    // so the state does not depend on whether anything touched it before.
    Ref dict = instance_dict(self);
    if (!dict || (!layout.dict_even_if_empty && PyDict_GET_SIZE(dict.get()) == 0))
        return {};
    return dict;
}

inline Ref build_state(PyObject* self, const PickleLayout& layout, bool& any_object_set)
{
    Ref dict = instance_dict_for_state(self, layout);
    Ref state = require(PyTuple_New(static_cast<Py_ssize_t>(layout.field_count + (dict ? 1 : 0))));
    any_object_set = false;
    for (std::size_t i = 0; i < layout.field_count; ++i) {
        const PickledField& field = layout.fields[i];
        Ref value = require(field.get(self, nullptr));
        if (field.may_be_none && !value.is_none())
            any_object_set = true;
        PyTuple_SET_ITEM(state.get(), static_cast<Py_ssize_t>(i), value.release());
    }
    if (dict) {
        any_object_set = true;  // an instance dict always needs __setstate__
        PyTuple_SET_ITEM(state.get(), static_cast<Py_ssize_t>(layout.field_count), dict.release());
    }
    return state;
}

inline void apply_state(PyObject* self, const PickleLayout& layout, PyObject* state)
{
    check_value_type(state, &PyTuple_Type, /*none_allowed=*/false);
    const Py_ssize_t size = PyTuple_GET_SIZE(state);
    for (std::size_t i = 0; i < layout.field_count; ++i) {
        if (static_cast<Py_ssize_t>(i) >= size)
            raise_message(PyExc_IndexError, "tuple index out of range");
        require_status(layout.fields[i].set(self, PyTuple_GET_ITEM(state, i), nullptr));
    }
    const Py_ssize_t extra = static_cast<Py_ssize_t>(layout.field_count);
    if (size > extra && to_bool(PyTuple_GET_ITEM(state, extra))) {
        Ref dict = require(PyObject_GetAttrString(self, "__dict__"));
        Ref result = require(PyObject_CallMethod(dict.get(), "update", "O", PyTuple_GET_ITEM(state, extra)));
    }
}

[[noreturn]] inline void raise_incompatible_checksum(const PickleLayout& layout, PyObject* checksum)
{
    Ref pickle = require(PyImport_ImportModule("pickle"));
    Ref error_type = require(PyObject_GetAttrString(pickle.get(), "PickleError"));
    // The given checksum is formatted by Python's own %x, so any int prints as Python would.
    char format[512];
    std::snprintf(format, sizeof format, "Incompatible checksums (0x%%x vs (0x%lx, 0x%lx, 0x%lx) = (%s))",
                  static_cast<unsigned long>(layout.tags[0]), static_cast<unsigned long>(layout.tags[1]),
                  static_cast<unsigned long>(layout.tags[2]), layout.field_list);
    Ref template_text = require(PyUnicode_FromString(format));
    Ref message = require(PyUnicode_Format(template_text.get(), checksum));
    PyErr_SetObject(error_type.get(), message.get());
    throw_python_error();
}

// `layout.type.__new__(type)` runs the nearest __new__ up the class's MRO.
// For a class that inherits its base's tp_new that is the base's, which
// accepts the base itself and makes an object too small for this layout's
// fields. The test is the one a __new__ of the class's own would make.
inline void check_restored_type(const PickleLayout& layout, PyObject* type)
{
    const char* name = layout.type->tp_name;
    if (!PyType_Check(type))
        raise(PyExc_TypeError, "%s.__new__(X): X is not a type object (%s)", name, Py_TYPE(type)->tp_name);
    PyTypeObject* subtype = reinterpret_cast<PyTypeObject*>(type);
    if (!PyType_IsSubtype(subtype, layout.type))
        raise(PyExc_TypeError, "%s.__new__(%s): %s is not a subtype of %s", name, subtype->tp_name, subtype->tp_name,
              name);
}

}  // namespace detail

template <const PickleLayout& layout>
PyObject* reduce_by_value(PyObject* self, PyObject*)
{
    return guarded_object([&] {
        bool any_object_set = false;
        Ref state = detail::build_state(self, layout, any_object_set);
        Ref restore = module_global(layout.module_name, layout.restore_name);
        PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
        Ref tag = require(PyLong_FromLong(layout.tags[0]));
        if (any_object_set)
            return require(
                Py_BuildValue("(O(OON)N)", restore.get(), type, tag.get(), Py_NewRef(Py_None), state.release()));
        return require(Py_BuildValue("(O(OON))", restore.get(), type, tag.get(), state.release()));
    });
}

template <const PickleLayout& layout>
PyObject* setstate_by_value(PyObject* self, PyObject* state)
{
    return guarded_object([&] {
        detail::apply_state(self, layout, state);
        return Ref::none();
    });
}

// _unpickle_<Class>(type, checksum, state)
template <const PickleLayout& layout>
PyObject* restore_by_value(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    return guarded_object([&] {
        static constexpr Signature<3> signature{layout.restore_name, {"type", "checksum", "state"}, 3};
        auto [type, checksum, state] = parse(signature, args, nargs, kwnames);
        const long long tag = to_long_long(checksum);
        check_argument_type(state, &PyTuple_Type, "state");
        if (tag != layout.tags[0] && tag != layout.tags[1] && tag != layout.tags[2])
            detail::raise_incompatible_checksum(layout, checksum);
        detail::check_restored_type(layout, type);
        Ref object = require(PyObject_CallMethod(reinterpret_cast<PyObject*>(layout.type), "__new__", "O", type));
        if (state != Py_None)
            detail::apply_state(object.get(), layout, state);
        return object;
    });
}

// Method table entries for a by-value class and its module's restore function.
template <const PickleLayout& layout>
constexpr PyMethodDef reduce_method()
{
    return {"__reduce__", reduce_by_value<layout>, METH_NOARGS, nullptr};
}

template <const PickleLayout& layout>
constexpr PyMethodDef setstate_method()
{
    return {"__setstate__", setstate_by_value<layout>, METH_O, nullptr};
}

template <const PickleLayout& layout>
PyMethodDef restore_function()
{
    return {layout.restore_name, as_cfunction(restore_by_value<layout>), METH_FASTCALL | METH_KEYWORDS, nullptr};
}

// The refusing form, for classes with native construction.
inline PyObject* refuse_pickling(PyObject*, PyObject*) noexcept
{
    PyErr_SetString(PyExc_TypeError, "no default __reduce__ due to non-trivial __cinit__");
    return nullptr;
}

inline constexpr PyMethodDef refuse_reduce_method{"__reduce__", refuse_pickling, METH_NOARGS, nullptr};
inline constexpr PyMethodDef refuse_setstate_method{"__setstate__", refuse_pickling, METH_O, nullptr};

}  // namespace pyext
