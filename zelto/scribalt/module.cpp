// zelto.scribalt.scribalt: log levels, handler descriptions, native loggers
// on spdlog and the bridge from the standard logging package.
#include <Python.h>

#include <pyext/error.hpp>
#include <pyext/module.hpp>
#include <pyext/ref.hpp>

#include "color_scheme.hpp"
#include "handler_descriptions.hpp"
#include "levels.hpp"
#include "module_state.hpp"

namespace scribalt::py {

namespace {

void initialise(PyObject* module)
{
    set_module(module);
    create_level_enum(module);
    add_handler_descriptions(module);
    add_color_scheme(module);
}

}  // namespace

}  // namespace scribalt::py

PYEXT_MODULE(scribalt, "zelto.scribalt.scribalt", "Native loggers on spdlog.", nullptr, scribalt::py::initialise)
