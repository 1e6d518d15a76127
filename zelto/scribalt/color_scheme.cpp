/*
 * Implements the Python type ColorScheme, which holds one 32-bit colour code for each of six log
 * levels. The constructor, the properties, the repr and the pickle support all work on the same
 * six fields of ColorSchemeObject. The constructor and the repr go through them in level order,
 * while the pickle state lists them alphabetically, so a new colour has to be entered in both
 * orders. Registration adds the type and, beside it, the module function that restores pickled
 * schemes.
 */
#include "color_scheme.hpp"

#include <array>

#include <pyext/args.hpp>
#include <pyext/convert.hpp>
#include <pyext/error.hpp>
#include <pyext/module.hpp>
#include <pyext/pickle.hpp>
#include <pyext/repr.hpp>

#include "field_properties.hpp"
#include "module_state.hpp"

namespace scribalt::py {

namespace {

// Stored for a level whose argument was omitted; 0 is therefore an ordinary code and not a way to
// say "unset".
constexpr std::int32_t no_color = -1;

using Trace = IntField<&ColorSchemeObject::trace_color>;
using Debug = IntField<&ColorSchemeObject::debug_color>;
using Info = IntField<&ColorSchemeObject::info_color>;
using Warn = IntField<&ColorSchemeObject::warn_color>;
using Error = IntField<&ColorSchemeObject::error_color>;
using Critical = IntField<&ColorSchemeObject::critical_color>;

// In level order, which is also the constructor's parameter order.
constexpr std::array<std::int32_t ColorSchemeObject::*, 6> colors_by_level{
    &ColorSchemeObject::trace_color, &ColorSchemeObject::debug_color, &ColorSchemeObject::info_color,
    &ColorSchemeObject::warn_color,  &ColorSchemeObject::error_color, &ColorSchemeObject::critical_color,
};

int init_color_scheme(PyObject* self, PyObject* args, PyObject* kwargs)
{
    return pyext::guarded_status([&] {
        static constexpr pyext::Signature<6> signature{
            "__init__", {"trace_color", "debug_color", "info_color", "warn_color", "error_color", "critical_color"}, 0};
        const auto arguments = pyext::parse(signature, args, kwargs);
        std::array<std::int32_t, 6> codes{};
        // All six codes are converted before any is stored, so a bad value in a repeated __init__
        // call leaves the scheme as it was. ColorScheme(1, info_color=4) gives {1, -1, 4, -1, -1,
        // -1}.
        for (std::size_t i = 0; i < codes.size(); ++i)
            codes[i] = arguments[i] ? pyext::to_int32(arguments[i], pyext::IntegerProtocol::int_) : no_color;
        auto* scheme = reinterpret_cast<ColorSchemeObject*>(self);
        for (std::size_t i = 0; i < codes.size(); ++i)
            scheme->*colors_by_level[i] = codes[i];
    });
}

PyGetSetDef properties[] = {
    property<Trace>("trace_color"),
    property<Debug>("debug_color"),
    property<Info>("info_color"),
    property<Warn>("warn_color"),
    property<Error>("error_color"),
    property<Critical>("critical_color"),
    {},
};

// Alphabetical by attribute name, matching the name list in pickle_layout; change the two
// together.
constexpr pyext::PickledField state[] = {
    pickled<Critical>(), pickled<Debug>(), pickled<Error>(), pickled<Info>(), pickled<Trace>(), pickled<Warn>(),
};

// A pickle refers to its restore function by module and name, so renaming either one keeps stored
// pickles from loading.
constexpr pyext::PickleLayout pickle_layout{
    &color_scheme_type,
    module_name,
    "_unpickle_ColorScheme",
    {0x1f3eb33, 0x769ca9f, 0x8e69ee},
    "critical_color, debug_color, error_color, info_color, trace_color, warn_color",
    state,
    std::size(state),
    false,
};

PyMethodDef methods[] = {pyext::reduce_method<pickle_layout>(), pyext::setstate_method<pickle_layout>(), {}};

PyMethodDef restore_functions[] = {pyext::restore_function<pickle_layout>(), {}};

// Every code, in level order (-1: that level keeps its colour).
PyObject* color_scheme_repr(PyObject* self)
{
    // Runs parallel to colors_by_level: index 3 must be the warn entry in both, or the repr would
    // print a code under another level's name.
    static constexpr std::array<const char*, 6> names_by_level{
        "trace_color", "debug_color", "info_color", "warn_color", "error_color", "critical_color",
    };
    return pyext::guarded_object([&] {
        const auto* scheme = reinterpret_cast<const ColorSchemeObject*>(self);
        pyext::Repr repr(self);
        for (std::size_t i = 0; i < colors_by_level.size(); ++i)
            repr.number(names_by_level[i], scheme->*colors_by_level[i]);
        return repr.finish();
    });
}

}  // namespace

// Python code may subclass this type. PyType_GenericNew leaves the fields zeroed and only __init__
// puts in the -1 defaults, so a subclass with its own __init__ has to call the base one to get
// them.
PyTypeObject color_scheme_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "zelto.scribalt.scribalt.ColorScheme",
    .tp_basicsize = sizeof(ColorSchemeObject),
    .tp_repr = color_scheme_repr,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_doc = "ColorScheme(int trace_color=-1, int debug_color=-1, int info_color=-1, int warn_color=-1, "
              "int error_color=-1, int critical_color=-1)",
    .tp_methods = methods,
    .tp_getset = properties,
    .tp_init = init_color_scheme,
    .tp_new = PyType_GenericNew,
};

void add_color_scheme(PyObject* module)
{
    pyext::add_type(module, &color_scheme_type);
    pyext::require_status(PyModule_AddFunctions(module, restore_functions));
}

}  // namespace scribalt::py
