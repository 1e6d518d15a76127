#include "durability.hpp"

#include <pyext/error.hpp>
#include <pyext/gil.hpp>
#include <pyext/ref.hpp>
#include <scribalt/scribalt.hpp>

namespace scribalt::py {

namespace {

PyObject* flush_all_sinks(PyObject*, PyObject*)
{
    return pyext::guarded_object([] {
        {
            const pyext::WithoutGil unlocked;  // writing may block
            flush_all();
        }
        return pyext::Ref::none();
    });
}

// A sink's writer holds it without the GIL, but may be blocked on a pipe
// that a Python thread of this process drains: a fork() made with the GIL
// held lets the GIL go while it waits for such a sink.
void* release_gil_if_held()
{
    if (!Py_IsInitialized() || !PyGILState_Check())
        return nullptr;
    return PyEval_SaveThread();
}

void reacquire_gil(void* released)
{
    if (released)
        PyEval_RestoreThread(static_cast<PyThreadState*>(released));
}

// CPython sets sys.__stdout__ (sys.__stderr__) to None when descriptor 1
// (2) was not open as the interpreter started; a file opened since may have
// taken the number.
StandardStreams standard_streams_at_start() noexcept
{
    const auto present = [](const char* name) {
        PyObject* stream = PySys_GetObject(name);  // borrowed; null, without an error, if missing
        return stream != Py_None;
    };
    return {present("__stdout__"), present("__stderr__")};
}

PyMethodDef functions[] = {
    {"flush_all", flush_all_sinks, METH_NOARGS,
     "flush_all() -> void\n\nHands every record that the sinks of every live logger still hold to the "
     "operating system."},
    {},
};

}  // namespace

void add_durability(PyObject* module)
{
    pyext::require_status(PyModule_AddFunctions(module, functions));
    set_fork_wait_hooks({release_gil_if_held, reacquire_gil});
    set_standard_streams(standard_streams_at_start());
}

}  // namespace scribalt::py
