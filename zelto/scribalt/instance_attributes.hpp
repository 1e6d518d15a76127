// Reading the attributes of a logging object straight from its instance
// dict, in one pass, as the standard path's attribute reads would find them
// (once its class is known to keep them plain: standard_classes.hpp).
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <span>
#include <utility>

#include <pyext/error.hpp>
#include <pyext/lookup.hpp>
#include <pyext/ref.hpp>

namespace scribalt::py {

// Attribute names, interned once (at the module's import).
template <std::size_t N>
struct AttributeNames {
    std::array<PyObject*, N> names{};

    void intern(const std::array<const char*, N>& texts)
    {
        for (std::size_t i = 0; i < N; ++i)
            names[i] = pyext::require(PyUnicode_InternFromString(texts[i])).release();
    }
};

// The values of `wanted` in one object's instance dict, borrowed from it:
// valid while no Python code runs. `complete` is false when one of them is
// missing, or when the dict holds one of `shadowing` (an instance attribute
// that would replace the method of that name).
template <std::size_t Wanted>
class InstanceAttributes {
public:
    template <std::size_t Shadowing>
    InstanceAttributes(PyObject* object, const AttributeNames<Wanted>& wanted,
                       const AttributeNames<Shadowing>& shadowing)
        : InstanceAttributes(pyext::instance_dict(object), wanted, shadowing)
    {
    }

    // `dict`: the object's instance dict, or an empty Ref when it has none.
    template <std::size_t Shadowing>
    InstanceAttributes(pyext::Ref dict, const AttributeNames<Wanted>& wanted,
                       const AttributeNames<Shadowing>& shadowing)
        : dict_(std::move(dict))
    {
        complete_ = dict_ && read(wanted.names, shadowing.names);
    }

    bool complete() const noexcept { return complete_; }
    PyObject* operator[](std::size_t i) const noexcept { return values_[i]; }

private:
    // Attribute names that were set as attributes are interned, and equal
    // interned strings are one object; a key put into the dict by hand may
    // not be, and is compared by value.
    static bool same_name(PyObject* key, PyObject* name) noexcept
    {
        return key == name || (!PyUnicode_CHECK_INTERNED(key) && PyUnicode_Compare(key, name) == 0);
    }

    template <std::size_t Shadowing>
    bool read(const std::array<PyObject*, Wanted>& wanted, const std::array<PyObject*, Shadowing>& shadowing) noexcept
    {
        std::size_t found = 0;
        Py_ssize_t position = 0;
        PyObject *key, *value;
        while (PyDict_Next(dict_.get(), &position, &key, &value)) {
            if (!PyUnicode_CheckExact(key))
                continue;  // no attribute has such a name
            for (std::size_t i = 0; i < Wanted; ++i) {
                if (!values_[i] && same_name(key, wanted[i])) {
                    values_[i] = value;
                    ++found;
                    break;
                }
            }
            for (PyObject* name : shadowing) {
                if (same_name(key, name))
                    return false;
            }
        }
        return found == Wanted;
    }

    pyext::Ref dict_;
    std::array<PyObject*, Wanted> values_{};
    bool complete_ = false;
};

}  // namespace scribalt::py
