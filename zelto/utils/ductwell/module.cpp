// zelto.utils.ductwell.ductwell: the message bridge between native threads
// and Python. Each part adds itself to the module; this file only says what
// the module is made of, in the order the parts depend on each other.
#include <pyext/error.hpp>
#include <pyext/module.hpp>

#include "lifecycle.hpp"
#include "parts.hpp"

namespace ductwell {

namespace {

PyObject* the_module = nullptr;

// What the module imports and keeps under its own names, as Python code
// would with `import sys` and `from zelto.scribalt import DefaultLogger`.
void add_global(PyObject* module, const char* name, pyext::Ref value)
{
    pyext::require_status(PyModule_AddObjectRef(module, name, value.get()));
}

void import_dependencies(PyObject* module)
{
    using pyext::require;
    add_global(module, "asyncio", require(PyImport_ImportModule("asyncio")));
    add_global(module, "sys", require(PyImport_ImportModule("sys")));
    pyext::Ref scribalt = require(PyImport_ImportModule("zelto.scribalt"));
    pyext::Ref default_logger = require(PyObject_GetAttrString(scribalt.get(), "DefaultLogger"));
    add_global(module, "DefaultLogger", default_logger.copy());
    add_global(module, "logger", require(PyObject_CallNoArgs(default_logger.get())));
}

void initialise(PyObject* module)
{
    bind_queue_type();
    import_dependencies(module);
    add_conversions(module);
    add_buffer_view(module);
    add_pipe(module);
    add_socket_setup(module);
    add_wake_probe(module);
    add_async_queue(module);
    add_async_dispatcher(module);
    add_sync_dispatcher(module);
    add_batch_dispatcher(module);
    // Last: atexit runs its callbacks in reverse, so every dispatcher's life
    // ends before the consumers' gate closes.
    watch_process_events();
    the_module = module;
}

}  // namespace

PyObject* module() { return the_module; }

pyext::Ref asyncio_module() { return pyext::module_global(the_module, "asyncio"); }

pyext::Ref asyncio_attribute(const char* name)
{
    return pyext::require(PyObject_GetAttrString(asyncio_module().get(), name));
}

pyext::Ref running_loop()
{
    pyext::Ref get_running_loop = asyncio_attribute("get_running_loop");
    pyext::Ref loop = pyext::Ref::steal(PyObject_CallNoArgs(get_running_loop.get()));
    if (!loop) {
        if (!PyErr_ExceptionMatches(PyExc_RuntimeError))
            pyext::throw_python_error();
        PyErr_Clear();
    }
    return loop;
}

}  // namespace ductwell

PYEXT_MODULE(ductwell, "zelto.utils.ductwell.ductwell",
             "The message bridge: native producers to Python consumers through lock-free queues.", nullptr,
             ductwell::initialise)
