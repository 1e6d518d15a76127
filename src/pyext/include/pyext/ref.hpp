// Owning references to Python objects.
//
// A `Ref` owns exactly one reference. It is created either by taking over a
// new reference (`Ref::steal`) or by adding one (`Ref::borrow`), so every
// reference count change is visible where it happens. Refs move but do not
// copy; `copy()` adds a reference explicitly.
//
// Dropping a reference may free an object and so run Python code, which may
// end the thread while the interpreter finalises (error.hpp, "Threads ended
// at interpreter shutdown"): what drops references is not noexcept.
#pragma once

#include <Python.h>

#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define PYEXT_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PYEXT_ADDRESS_SANITIZER 1
#endif
#endif

#ifdef PYEXT_ADDRESS_SANITIZER
#include <pthread.h>
#include <sanitizer/asan_interface.h>

#include <cstddef>
#endif

namespace pyext {

// AddressSanitizer hears of a C++ throw (through __cxa_throw), not of the
// unwind that ends a thread: the red zones of the frames that unwind
// abandons would stay poisoned, and the thread's own clean-up in glibc, or
// ASan's, would be reported as a stack-buffer-underflow once it runs over
// them. This unpoisons the thread's stack as a whole: call it once the
// unwind is under way (from then on the thread only unwinds). The toolkit's
// catch-alls and destructors do; a frame that has neither may need to.
inline void forget_stack_poison() noexcept
{
#if defined(PYEXT_ADDRESS_SANITIZER) && defined(__linux__)
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) != 0)
        return;
    void* low = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attributes, &low, &size) == 0)
        __asan_unpoison_memory_region(low, size);
    pthread_attr_destroy(&attributes);
#endif
}

// Whether the interpreter is finalising: true from the moment it begins to
// end the other threads (after the atexit callbacks, before any thread is
// ended) on to the end of the process.
inline bool interpreter_is_finalizing() noexcept
{
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    // The same test under its private name: the public one came with 3.13.
    return _Py_IsFinalizing();
#endif
}

// Whether this thread holds the GIL, asked without ending the process as
// PyThreadState_Get() would. Up to 3.11 the current thread state is that of
// the thread holding the GIL, whichever thread asks; from 3.12 on it is this
// thread's, or null. Either way this thread holds the GIL when it is its own.
inline bool this_thread_holds_gil() noexcept
{
#if PY_VERSION_HEX >= 0x030D0000
    PyThreadState* current = PyThreadState_GetUnchecked();
#else
    // The same call under its private name: the public one came with 3.13.
    PyThreadState* current = _PyThreadState_UncheckedGet();
#endif
    return current && current == PyGILState_GetThisThreadState();
}

// Whether the interpreter is ending this thread: it finalises, and this
// thread (not the finalising one) is unwinding without the GIL. Destructors
// then leave Python objects alone; what the thread held is leaked, as
// CPython leaks what its own C frames hold.
//
// PyGILState_Check() cannot tell once the finalisation has deleted the
// thread states' key: it then answers that every thread holds the GIL, and a
// thread ended afterwards would free objects without it. From then on no
// thread is taken to hold it: what is left is the end of the process.
inline bool thread_is_being_ended() noexcept
{
    if (!interpreter_is_finalizing() || this_thread_holds_gil())
        return false;
    forget_stack_poison();
    return true;
}

class Ref {
public:
    Ref() noexcept = default;

    // Takes over a new reference (may be null).
    static Ref steal(PyObject* object) noexcept { return Ref(object); }

    // Adds a reference to a borrowed one (may be null).
    static Ref borrow(PyObject* object) noexcept
    {
        Py_XINCREF(object);
        return Ref(object);
    }

    static Ref none() noexcept { return borrow(Py_None); }

    Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    Ref& operator=(Ref&& other)
    {
        Ref old(std::exchange(object_, std::exchange(other.object_, nullptr)));
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() noexcept(false)
    {
        if (object_ && !thread_is_being_ended())
            Py_DECREF(object_);
    }

    PyObject* get() const noexcept { return object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }
    bool is_none() const noexcept { return object_ == Py_None; }

    // Another owning reference to the same object.
    Ref copy() const noexcept { return borrow(object_); }

    // Hands the reference over to the caller (for return values and stealing APIs).
    [[nodiscard]] PyObject* release() noexcept { return std::exchange(object_, nullptr); }

    void reset() { Ref old(std::exchange(object_, nullptr)); }

private:
    explicit Ref(PyObject* object) noexcept : object_(object) {}

    PyObject* object_ = nullptr;
};

// Replaces an owned object field of an instance, dropping the old reference
// only after the new one is in place (the old object's finaliser may look at
// the field).
inline void replace_field(PyObject*& field, Ref value)
{
    PyObject* old = field;
    field = value.release();
    Py_XDECREF(old);
}

// Replaces an owned object field with a new reference to `value` (borrowed).
inline void assign_field(PyObject*& field, PyObject* value) { replace_field(field, Ref::borrow(value)); }

// Sets an owned object field to None (used by tp_clear and initialisation).
inline void clear_to_none(PyObject*& field) { replace_field(field, Ref::none()); }

}  // namespace pyext
