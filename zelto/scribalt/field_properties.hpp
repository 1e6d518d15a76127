// Read/write properties over the native fields of the description classes.
//
// Each field kind converts exactly as the constructors convert their
// arguments, so a property, a constructor and __setstate__ treat a value
// alike. Pickling reuses the same accessors for its state tuples.
//
//     PyGetSetDef{"level", LevelField<&LogHandlerObject::level>::get,
//                 LevelField<&LogHandlerObject::level>::set, nullptr, nullptr}
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>

#include <pyext/convert.hpp>
#include <pyext/error.hpp>
#include <pyext/pickle.hpp>
#include <pyext/property.hpp>
#include <pyext/ref.hpp>

#include "levels.hpp"

namespace scribalt::py {

namespace detail {

template <class>
struct MemberOf;

template <class Object, class Value>
struct MemberOf<Value Object::*> {
    using object = Object;
};

template <auto member>
auto& field_of(PyObject* self) noexcept
{
    using Object = typename MemberOf<decltype(member)>::object;
    return reinterpret_cast<Object*>(self)->*member;
}

// The setter of every field but text fields, which alone can be deleted
// (they become None).
template <class Assign>
int assign(PyObject* value, Assign&& assign_converted)
{
    return pyext::set_property(value, {PyExc_NotImplementedError, "__del__"}, assign_converted);
}

}  // namespace detail

// bool, seen as True/False; set from the truth value of any object.
template <auto member>
struct BoolField {
    static PyObject* get(PyObject* self, void*) noexcept { return PyBool_FromLong(detail::field_of<member>(self)); }
    static int set(PyObject* self, PyObject* value, void*)
    {
        return detail::assign(value, [&](PyObject* v) { detail::field_of<member>(self) = pyext::to_bool(v); });
    }
};

// A level, seen as a `Level` member (ValueError outside 0..6); set from any
// integer value without a range test.
template <auto member>
struct LevelField {
    static PyObject* get(PyObject* self, void*)
    {
        return pyext::guarded_object([&] { return level_member(detail::field_of<member>(self)); });
    }
    static int set(PyObject* self, PyObject* value, void*)
    {
        return detail::assign(value, [&](PyObject* v) { detail::field_of<member>(self) = level_value(v); });
    }
};

// A signed 32-bit int, set through __int__.
template <auto member>
struct IntField {
    static PyObject* get(PyObject* self, void*) noexcept { return PyLong_FromLong(detail::field_of<member>(self)); }
    static int set(PyObject* self, PyObject* value, void*)
    {
        return detail::assign(value, [&](PyObject* v) {
            detail::field_of<member>(self) = pyext::to_int32(v, pyext::IntegerProtocol::int_);
        });
    }
};

// A size_t; negative values raise OverflowError.
template <auto member>
struct SizeField {
    static PyObject* get(PyObject* self, void*) noexcept { return PyLong_FromSize_t(detail::field_of<member>(self)); }
    static int set(PyObject* self, PyObject* value, void*)
    {
        return detail::assign(value, [&](PyObject* v) {
            detail::field_of<member>(self) = pyext::to_size_t(v, pyext::IntegerProtocol::int_);
        });
    }
};

// An owned `str` or None; deleting it stores None.
template <auto member>
struct TextField {
    static PyObject* get(PyObject* self, void*) noexcept { return Py_NewRef(detail::field_of<member>(self)); }
    static int set(PyObject* self, PyObject* value, void*)
    {
        if (!value) {
            pyext::clear_to_none(detail::field_of<member>(self));
            return 0;
        }
        return pyext::guarded_status([&] {
            pyext::check_value_type(value, &PyUnicode_Type);
            pyext::assign_field(detail::field_of<member>(self), value);
        });
    }
};

template <class Field>
constexpr PyGetSetDef property(const char* name) noexcept
{
    return {name, Field::get, Field::set, nullptr, nullptr};
}

template <class Field>
constexpr pyext::PickledField pickled(bool may_be_none = false) noexcept
{
    return {Field::get, Field::set, may_be_none};
}

template <class Field>
constexpr pyext::PickledField pickled_text() noexcept
{
    return pickled<Field>(true);
}

}  // namespace scribalt::py
