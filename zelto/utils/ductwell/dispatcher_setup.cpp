#include "dispatcher_setup.hpp"

#include "parts.hpp"

namespace ductwell {

namespace {

bool test_with(PyObject* module, const char* test, PyObject* callable)
{
    pyext::Ref function = pyext::require(PyObject_GetAttrString(module, test));
    return pyext::to_bool(pyext::require(PyObject_CallOneArg(function.get(), callable)).get());
}

// What calling `callable` makes instead of running its body, if it is one
// of the function kinds whose calls only make something to drive.
enum class Deferred { nothing, coroutine, async_generator, generator };

Deferred deferred_by(PyObject* callable)
{
    // asyncio's test, which also knows the marker that native coroutine
    // methods carry on 3.10 and 3.11.
    if (pyext::to_bool(
            pyext::require(PyObject_CallOneArg(asyncio_attribute("iscoroutinefunction").get(), callable)).get()))
        return Deferred::coroutine;
    pyext::Ref inspect = pyext::require(PyImport_ImportModule("inspect"));
    if (test_with(inspect.get(), "isasyncgenfunction", callable))
        return Deferred::async_generator;
    if (test_with(inspect.get(), "isgeneratorfunction", callable))
        return Deferred::generator;
    return Deferred::nothing;
}

// The callback itself, or for an instance of a Python class, its __call__.
Deferred deferred_by_callback(PyObject* callback)
{
    const Deferred itself = deferred_by(callback);
    if (itself != Deferred::nothing || !PyType_HasFeature(Py_TYPE(callback), Py_TPFLAGS_HEAPTYPE))
        return itself;
    pyext::Ref call =
        pyext::Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(callback)), "__call__"));
    if (!call) {
        PyErr_Clear();
        return Deferred::nothing;
    }
    return deferred_by(call.get());
}

}  // namespace

void check_callback(PyObject* callback, CallbackKind kind, const char* class_name)
{
    if (!PyCallable_Check(callback))
        pyext::raise(PyExc_TypeError, "%s: the callback must be callable, not '%.200s'", class_name,
                     Py_TYPE(callback)->tp_name);
    switch (deferred_by_callback(callback)) {
    case Deferred::nothing:
        return;
    case Deferred::async_generator:
        pyext::raise(PyExc_TypeError,
                     "%s: the callback is an asynchronous generator function, whose calls cannot be awaited",
                     class_name);
    case Deferred::coroutine:
        if (kind == CallbackKind::plain)
            pyext::raise(PyExc_TypeError,
                         "%s: the callback is a coroutine function, and nothing would await its coroutines; "
                         "use an AsyncDispatcher or a BatchDispatcher for it",
                         class_name);
        return;
    case Deferred::generator:
        // An awaiting class may be given a generator-based coroutine.
        if (kind == CallbackKind::plain)
            pyext::raise(PyExc_TypeError,
                         "%s: the callback is a generator function, and nothing would run its generators", class_name);
        return;
    }
}

}  // namespace ductwell
