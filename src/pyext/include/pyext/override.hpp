// Virtual entries of native method tables: an entry that is also a Python
// method runs a Python subclass's override instead of its own body when it
// is called natively.
//
//     int setup_entry(PyObject* self, int skip_override, ...)
//     {
//         if (!skip_override) {
//             if (pyext::Ref override = pyext::find_override(self, "setup", pyext::as_cfunction(setup_method)))
//                 ... call it and return ...
//         }
//         ... the class's own body ...
//     }
//
// find_override looks the method up on every call: for entries that run now
// and then (set-up, close). An entry on a hot path keeps an OverrideCache,
// which skips the lookup for a class already seen to leave the method alone.
#pragma once

#include <Python.h>

#include "error.hpp"
#include "lookup.hpp"
#include "ref.hpp"

namespace pyext {

// Only classes defined in Python, or whose instances carry a dict, can
// replace a method.
inline bool may_override(PyTypeObject* type) noexcept
{
    return (type->tp_flags & Py_TPFLAGS_HEAPTYPE) || type->tp_dictoffset != 0;
}

namespace detail {

// Whether `method`, what `self.name` found, is the class's own native
// method `native` (the C function of its PyMethodDef) bound to `self`.
inline bool is_own_native_method(PyObject* self, PyObject* method, PyCFunction native) noexcept
{
    return PyCFunction_Check(method) && PyCFunction_GET_FUNCTION(method) == native
        && PyCFunction_GET_SELF(method) == self;
}

// Whether the instance's own attribute dict holds `name`, hiding the class's.
inline bool instance_dict_has(PyObject* self, PyObject* name)
{
    Ref dict = instance_dict(self);
    if (!dict)
        return false;
    if (PyDict_GetItemWithError(dict.get(), name))
        return true;
    if (PyErr_Occurred())
        throw_python_error();
    return false;
}

// A class's answer can be reused while its attribute dictionaries (its own
// and its bases', which the version tag covers) stay as they are, and while
// attribute lookup is the generic one.
inline bool has_stable_lookup(PyTypeObject* type) noexcept
{
    return type->tp_getattro == PyObject_GenericGetAttr && (type->tp_flags & Py_TPFLAGS_VALID_VERSION_TAG);
}

}  // namespace detail

// The last class whose answer a hot path may reuse, at the version of its
// attribute dictionaries it had then.
class RememberedClass {
public:
    bool is(PyTypeObject* type) const noexcept
    {
        return type == type_ && type->tp_version_tag == version_ && detail::has_stable_lookup(type);
    }

    void remember(PyTypeObject* type) noexcept
    {
        if (detail::has_stable_lookup(type)) {
            type_ = type;
            version_ = type->tp_version_tag;
        }
    }

private:
    PyTypeObject* type_ = nullptr;
    unsigned int version_ = 0;
};

// What `self.name` finds when it is not the class's own native method
// `native`: the bound override, or null when the native method would run
// anyway. `name` is best interned.
inline Ref find_override(PyObject* self, PyObject* name, PyCFunction native)
{
    if (!may_override(Py_TYPE(self)))
        return {};
    Ref method = require(PyObject_GetAttr(self, name));
    if (detail::is_own_native_method(self, method.get(), native))
        return {};
    return method;
}

inline Ref find_override(PyObject* self, const char* name, PyCFunction native)
{
    if (!may_override(Py_TYPE(self)))
        return {};
    Ref key = require(PyUnicode_InternFromString(name));
    return find_override(self, key.get(), native);
}

// find_override for an entry on a hot path (one cache per entry, e.g. a
// function-local static; used with the GIL held). It remembers the last
// class, at one version of its attribute dictionaries, whose lookup found
// the native method, and answers for it without a lookup while the
// instance's own dict does not hide the name.
class OverrideCache {
public:
    Ref find(PyObject* self, PyObject* name, PyCFunction native)
    {
        PyTypeObject* type = Py_TYPE(self);
        if (!may_override(type))
            return {};
        const bool shadowed = detail::instance_dict_has(self, name);
        if (!shadowed && native_class_.is(type))
            return {};
        Ref override = find_override(self, name, native);
        // The lookup gives the class a version tag if it had none.
        if (!override && !shadowed)
            native_class_.remember(type);
        return override;
    }

private:
    RememberedClass native_class_;
};

// For a hot path that runs a class attribute's work natively as long as the
// class keeps the attribute it expects (logging.LogRecord's own getMessage,
// say): whether `type`, or the first of its bases that defines `name`, still
// defines it as `expected`. Remembers the last class that did, at one
// version of its attribute dictionaries, and answers for it without a
// lookup. Used with the GIL held.
class ExpectedAttribute {
public:
    bool holds(PyTypeObject* type, PyObject* name, PyObject* expected)
    {
        if (keeping_class_.is(type))
            return true;
        if (lookup_in_type(type, name).get() != expected)
            return false;
        keeping_class_.remember(type);
        return true;
    }

private:
    RememberedClass keeping_class_;
};

}  // namespace pyext
