#include "durability.hpp"

#include <memory>
#include <utility>
#include <vector>

#include <pyext/error.hpp>
#include <pyext/ref.hpp>

namespace scribalt::py {

namespace {

PyObject* flush_all_sinks(PyObject*, PyObject*)
{
    return pyext::guarded_object([] {
        write_without_gil([] { flush_all(); });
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

namespace detail {

void run_signal_handlers()
{
    if (PyErr_CheckSignals() < 0)
        pyext::throw_python_error();
}

void resume_interrupted_writes(std::exception_ptr outcome)
{
    std::vector<std::shared_ptr<spdlog::sinks::sink>> interrupted;
    std::exception_ptr first_failure;
    const auto sort_out = [&](std::exception_ptr step_outcome) {
        try {
            std::rethrow_exception(step_outcome);
        } catch (SinksInterrupted& some) {
            interrupted = std::move(some.sinks);
            if (!first_failure)
                first_failure = some.failure;
        } catch (const std::exception&) {
            if (!first_failure)
                first_failure = std::current_exception();
        }
    };
    sort_out(std::move(outcome));
    while (!interrupted.empty()) {
        run_signal_handlers();  // what a handler raises wins; the records wait
        auto resume = [sinks = std::exchange(interrupted, {})] {
            for_each_in_turn(sinks, [](const std::shared_ptr<spdlog::sinks::sink>& sink) { sink->flush(); });
        };
        if (std::exception_ptr resumed = run_without_gil(resume))
            sort_out(std::move(resumed));
    }
    if (first_failure)
        std::rethrow_exception(first_failure);
}

}  // namespace detail

void add_durability(PyObject* module)
{
    pyext::require_status(PyModule_AddFunctions(module, functions));
    set_fork_wait_hooks({release_gil_if_held, reacquire_gil});
    set_standard_streams(standard_streams_at_start());
}

}  // namespace scribalt::py
