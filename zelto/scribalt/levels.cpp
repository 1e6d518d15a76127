/*
 * Builds the Python IntEnum `Level` at import and converts between its members, plain 32-bit
 * numbers and display text. One table of names serves both directions: it supplies the (name,
 * value) pairs for the enum call, and later it is indexed by value to fetch a member or to spell
 * one.
 */
#include "levels.hpp"

#include <array>

#include <pyext/convert.hpp>
#include <pyext/error.hpp>

#include "module_state.hpp"

namespace scribalt::py {

namespace {

// The index of a name is its value, so the order must follow LevelNumber.
constexpr std::array<const char*, off_level + 1> member_names{
    "TRACE", "DEBUG", "INFO", "WARN", "ERROR", "CRITICAL", "OFF",
};

// Values are given explicitly because IntEnum numbers bare names from 1, which would make TRACE 1
// instead of 0.
pyext::Ref member_pairs()
{
    pyext::Ref pairs = pyext::require(PyList_New(0));
    for (std::size_t value = 0; value < member_names.size(); ++value) {
        pyext::Ref pair = pyext::require(Py_BuildValue("(sn)", member_names[value], static_cast<Py_ssize_t>(value)));
        pyext::require_status(PyList_Append(pairs.get(), pair.get()));
    }
    return pairs;
}

// The value of `__module__` among the module's globals, else its full name.
pyext::Ref owning_module_name(PyObject* module)
{
    if (PyObject* declared = PyDict_GetItemString(PyModule_GetDict(module), "__module__"))
        return pyext::Ref::borrow(declared);
    return pyext::require(PyUnicode_FromString(module_name));
}

}  // namespace

void create_level_enum(PyObject* module)
{
    pyext::Ref enum_module = pyext::require(PyImport_ImportModule("enum"));
    pyext::Ref int_enum = pyext::require(PyObject_GetAttrString(enum_module.get(), "IntEnum"));
    // `N` takes over the reference that release() gives up; `O` would leak the list.
    pyext::Ref arguments = pyext::require(Py_BuildValue("(sN)", "Level", member_pairs().release()));
    pyext::Ref keywords = pyext::require(Py_BuildValue("{sN}", "module", owning_module_name(module).release()));
    pyext::Ref level = pyext::require(PyObject_Call(int_enum.get(), arguments.get(), keywords.get()));
    pyext::require_status(PyModule_AddObjectRef(module, "Level", level.get()));
}

pyext::Ref level_member(std::int32_t value)
{
    // Tested before the table is indexed: 6 gives OFF, while 7 and -1 raise.
    if (value < 0 || value >= static_cast<std::int32_t>(member_names.size()))
        pyext::raise(PyExc_ValueError, "%d is not a valid Level", static_cast<int>(value));
    pyext::Ref level = module_global("Level");
    return pyext::require(PyObject_GetAttrString(level.get(), member_names[static_cast<std::size_t>(value)]));
}

std::int32_t level_value(PyObject* object) { return pyext::to_int32(object, pyext::IntegerProtocol::int_); }

std::string level_text(std::int32_t value)
{
    if (value < 0 || value >= static_cast<std::int32_t>(member_names.size()))
        return std::to_string(value);
    return std::string("Level.") + member_names[static_cast<std::size_t>(value)];
}

}  // namespace scribalt::py
