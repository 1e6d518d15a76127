#include "handler_base.hpp"

#include <frameobject.h>

#include <pyext/raised_exception.hpp>

#include "module_state.hpp"

namespace scribalt::py {

using pyext::Ref;

Ref make_handler_class(const char* name, const char* doc, std::span<PyMethodDef> methods)
{
    Ref base = pyext::require(PyObject_GetAttrString(module_global("py_logging").get(), "Handler"));
    Ref name_space =
        pyext::require(Py_BuildValue("{s:s,s:s,s:z}", "__module__", module_name, "__qualname__", name, "__doc__", doc));
    Ref cls = pyext::require(
        PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O)O", name, base.get(), name_space.get()));
    for (PyMethodDef& method : methods) {
        Ref descriptor = pyext::require(PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.get()), &method));
        pyext::require_status(PyObject_SetAttrString(cls.get(), method.ml_name, descriptor.get()));
    }
    return cls;
}

Ref call_base_method(PyObject* cls, PyObject* self, const char* method, std::span<PyObject* const> arguments)
{
    Ref parent =
        pyext::require(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type), cls, self, nullptr));
    Ref bound = pyext::require(PyObject_GetAttrString(parent.get(), method));
    return pyext::require(PyObject_Vectorcall(bound.get(), arguments.data(), arguments.size(), nullptr));
}

LoggingLock::LoggingLock() : lock_(pyext::require(PyObject_GetAttrString(module_global("py_logging").get(), "_lock")))
{
    Ref acquired = pyext::require(PyObject_CallMethod(lock_.get(), "acquire", nullptr));
}

LoggingLock::~LoggingLock()
{
    if (pyext::thread_is_being_ended())
        return;
    // A failure on its way out stays the one to report; releasing an RLock
    // that this thread holds does not fail otherwise.
    const pyext::SavedError failure;
    if (PyObject* released = PyObject_CallMethod(lock_.get(), "release", nullptr))
        Py_DECREF(released);
    else
        PyErr_Clear();
}

void pass_to_handle_error(PyObject* self, PyObject* record)
{
    pyext::set_python_error_from_exception();  // rethrows the unwind that ends the thread
    if (!PyErr_ExceptionMatches(PyExc_Exception) || PyErr_ExceptionMatches(PyExc_RecursionError))
        pyext::throw_python_error();
    // A failure raised here, in native code, passed through no Python frame
    // and has no traceback of its own: it gets the frame that called emit(),
    // as if emit() had been a Python function that let it through.
    if (PyFrameObject* caller = PyEval_GetFrame(); caller && PyTraceBack_Here(caller) < 0)
        pyext::throw_python_error();
    Ref failure = pyext::take_exception();
    static PyObject* const handle_error = pyext::require(PyUnicode_InternFromString("handleError")).release();
    const pyext::HandlingException handling(failure.get());
    Ref ignored = pyext::require(PyObject_CallMethodOneArg(self, handle_error, record));
}

}  // namespace scribalt::py
