#include "handler_lock.hpp"

#include <utility>

#include <pyext/error.hpp>

#include "reentrant_lock.hpp"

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

ReentrantLock* own_lock(PyObject* lock) noexcept
{
    return Py_IS_TYPE(lock, &reentrant_lock_type) ? reinterpret_cast<ReentrantLock*>(lock) : nullptr;
}

void release_lock(PyObject* lock)
{
    if (ReentrantLock* own = own_lock(lock))
        release_reentrant_lock(*own);
    else
        Ref released = pyext::require(call_on(standard_lock.release, lock));
}

}  // namespace

void prepare_handler_lock()
{
    if (standard_lock.type)
        return;
    prepare_reentrant_lock();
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
    return Py_IS_TYPE(lock, reinterpret_cast<PyTypeObject*>(standard_lock.type)) || own_lock(lock);
}

HeldHandlerLock::HeldHandlerLock(Ref lock)
{
    if (ReentrantLock* own = own_lock(lock.get()))
        acquire_reentrant_lock(*own);
    else
        Ref acquired = pyext::require(call_on(standard_lock.acquire, lock.get()));
    lock_ = std::move(lock);
}

HeldHandlerLock::~HeldHandlerLock()
{
    if (!lock_ || pyext::thread_is_being_ended())
        return;
    // Releasing a lock that this thread holds does not fail otherwise.
    const pyext::SavedError failure;
    try {
        release_lock(lock_.get());
    } catch (const pyext::PythonError&) {
        PyErr_Clear();
    }
}

void HeldHandlerLock::release()
{
    const Ref lock = std::move(lock_);
    release_lock(lock.get());
}

}  // namespace scribalt::py
