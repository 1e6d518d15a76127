#include "dispatcher_setup.hpp"

#include "parts.hpp"

namespace ductwell {

void check_callback(PyObject* callback, CallbackKind kind, const char* class_name)
{
    if (!PyCallable_Check(callback))
        pyext::raise(PyExc_TypeError, "%s: the callback must be callable, not '%.200s'", class_name,
                     Py_TYPE(callback)->tp_name);
    if (kind != CallbackKind::plain)
        return;
    // asyncio's test, which also knows the marker that native coroutine
    // methods carry on 3.10 and 3.11.
    pyext::Ref is_coroutine_function = asyncio_attribute("iscoroutinefunction");
    pyext::Ref answer = pyext::require(PyObject_CallOneArg(is_coroutine_function.get(), callback));
    if (pyext::to_bool(answer.get()))
        pyext::raise(PyExc_TypeError,
                     "%s: the callback is a coroutine function, and nothing would await its coroutines; "
                     "use an AsyncDispatcher or a BatchDispatcher for it",
                     class_name);
}

}  // namespace ductwell
