#include "handler_lock.hpp"

#include <utility>

#include <pyext/error.hpp>

namespace scribalt::py {

namespace {

using pyext::Ref;

// Kept for the process. The lock's methods are called as the functions of
// its class that they are: the class's own (an RLock has no instance dict
// to replace them in), without looking them up on each record.
struct StandardLock {
    PyObject* type;     // what threading.RLock() makes
    PyObject* acquire;  // its class's acquire and release
    PyObject* release;
};
StandardLock standard_lock{};

PyObject* call_on(PyObject* method, PyObject* lock)
{
    PyObject* const arguments[] = {lock};
    return PyObject_Vectorcall(method, arguments, 1, nullptr);
}

}  // namespace

void prepare_handler_lock()
{
    if (standard_lock.type)
        return;
    Ref threading = pyext::require(PyImport_ImportModule("threading"));
    Ref lock = pyext::require(PyObject_CallMethod(threading.get(), "RLock", nullptr));
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(lock.get()));
    standard_lock = {
        Py_NewRef(type),
        pyext::require(PyObject_GetAttrString(type, "acquire")).release(),
        pyext::require(PyObject_GetAttrString(type, "release")).release(),
    };
}

bool is_standard_handler_lock(PyObject* lock) noexcept
{
    return Py_IS_TYPE(lock, reinterpret_cast<PyTypeObject*>(standard_lock.type));
}

HeldHandlerLock::HeldHandlerLock(Ref lock) : lock_(std::move(lock))
{
    Ref acquired = pyext::require(call_on(standard_lock.acquire, lock_.get()));
}

HeldHandlerLock::~HeldHandlerLock()
{
    if (!lock_ || pyext::thread_is_being_ended())
        return;
    // Releasing an RLock that this thread holds does not fail otherwise.
    const pyext::SavedError failure;
    if (PyObject* released = call_on(standard_lock.release, lock_.get()))
        Py_DECREF(released);
    else
        PyErr_Clear();
}

void HeldHandlerLock::release()
{
    const Ref lock = std::move(lock_);
    Ref released = pyext::require(call_on(standard_lock.release, lock.get()));
}

}  // namespace scribalt::py
