// zelto.scribalt.scribalt: log levels, handler descriptions, native loggers
// on spdlog and the bridge from the standard logging package.
#include <Python.h>

#include <pyext/error.hpp>
#include <pyext/module.hpp>
#include <pyext/ref.hpp>

#include "accelerate.hpp"
#include "capture_logging.hpp"
#include "color_scheme.hpp"
#include "durability.hpp"
#include "exports.hpp"
#include "handler_descriptions.hpp"
#include "levels.hpp"
#include "log_record.hpp"
#include "logging_handler.hpp"
#include "logger_objects.hpp"
#include "module_state.hpp"
#include "stdlib_bridge.hpp"

namespace scribalt::py {

namespace {

// `import <module> as <name>`; the bridge looks these globals up per use.
void import_as(PyObject* module, const char* module_to_import, const char* name)
{
    pyext::Ref imported = pyext::require(PyImport_ImportModule(module_to_import));
    pyext::require_status(PyModule_AddObjectRef(module, name, imported.get()));
}

void initialise(PyObject* module)
{
    set_module(module);
    import_as(module, "logging", "py_logging");
    import_as(module, "traceback", "traceback");
    create_level_enum(module);
    add_handler_descriptions(module);
    add_color_scheme(module);
    add_logger(module);
    add_default_logger(module);
    prepare_record_reading();
    add_stdlib_bridge(module);
    add_logging_handler(module);
    add_capture_logging(module);
    add_accelerate(module);
    publish_exports(module);
    add_durability(module);
}

}  // namespace

}  // namespace scribalt::py

PYEXT_MODULE(scribalt, "zelto.scribalt.scribalt", "Native loggers on spdlog.", nullptr, scribalt::py::initialise)
