// Python coroutine objects whose bodies are C++20 coroutines.
//
//     pyext::Coroutine reader(pyext::Ref self, pyext::Ref loop, pyext::Ref sock)
//     {
//         while (is_running(self)) {
//             pyext::Ref outcome = co_await pyext::await(pyext::require(PyObject_CallOneArg(...)));
//             ...
//         }
//         co_return pyext::Ref::none();
//     }
//
// Calling `reader(...)` makes a Python coroutine object and runs nothing yet.
// Whoever drives the object (an asyncio task, `await` in Python code, or
// send()/throw() by hand) runs the body up to the first co_await that has to
// wait. `co_await pyext::await(x)` is Python's `await x`: what x's iterator
// yields goes out to the driver, what the driver sends goes in to the
// iterator, and the iterator's return value is the value of the co_await. An
// awaitable that finishes without yielding never suspends the body. When the
// iterator raises, the co_await throws `pyext::PythonError` with that Python
// exception set; a body that catches it owns the exception (clear it, or
// rethrow). throw() and close() go to the awaited iterator first, so that
// cancelling a task cancels what its coroutine is waiting for.
//
// The body ends with `co_return value;` (a null Ref counts as None) or with an
// exception, which becomes the coroutine's exception (native exceptions are
// translated as at any other boundary; StopIteration becomes RuntimeError, as
// for Python coroutines). close() always leaves the coroutine finished: a
// body that catches GeneratorExit and awaits again is destroyed where it
// stands, and close() raises RuntimeError.
//
// Garbage collection. The collector sees only the references a coroutine
// reports, and the locals of a C++ frame cannot be listed. Hence the rule:
//
//     Every Python reference held across a co_await must be a `pyext::Ref`
//     parameter of the body (taken by value) or a `pyext::Held` local:
//
//         pyext::Held results = co_await pyext::hold();
//         results = pyext::require(PyList_New(0));
//
// The awaited object is reported too. A plain `Ref` local that lives across a
// co_await is invisible: a reference cycle through it is never collected (a
// leak, never a crash). References that never outlive a co_await, and
// objects that cannot be part of a cycle (str, bytes, int), need nothing.
//
// Everything here runs with the GIL held, as does destroying a frame.
#pragma once

#include <Python.h>

#include <array>
#include <coroutine>
#include <cstddef>
#include <type_traits>
#include <utility>

#include "error.hpp"
#include "ref.hpp"

namespace pyext {

class Awaiter;
class Coroutine;
class Held;
struct HoldRequest {};

namespace detail {

class CoroutinePromise;

// The awaiter of `co_await pyext::hold()`: hands out a Held linked to the
// frame without suspending.
class HeldAwaiter {
public:
    explicit HeldAwaiter(Held*& list) noexcept : list_(list) {}
    bool await_ready() const noexcept { return true; }
    void await_suspend(std::coroutine_handle<>) const noexcept {}
    Held await_resume() const noexcept;

private:
    Held*& list_;
};

// The state a body shares with the object that drives it.
class CoroutinePromise {
public:
    static constexpr std::size_t max_reference_parameters = 8;

    // The compiler passes the frame's copies of the body's parameters: the
    // Refs among them live as long as the frame and are reported from here.
    template <class... Parameters>
    explicit CoroutinePromise(Parameters&... parameters) noexcept
    {
        (remember(parameters), ...);
    }

    Coroutine get_return_object();
    std::suspend_always initial_suspend() const noexcept { return {}; }
    std::suspend_always final_suspend() const noexcept { return {}; }
    void return_value(Ref value) { result_ = std::move(value); }
    // Rethrows the unwind that ends the thread (error.hpp): the frame then
    // stays where it is, at its final suspension point, and is leaked.
    void unhandled_exception()
    {
        set_python_error_from_exception();
        failed_ = true;
    }

    // A body awaits Python awaitables through pyext::await() and nothing
    // else: any other awaiter would suspend without a value for the driver.
    Awaiter await_transform(Awaiter&& awaiter) noexcept;
    HeldAwaiter await_transform(HoldRequest) noexcept { return HeldAwaiter(held_); }

    // The body suspends on `iterator`, which yielded `yielded`.
    void suspend_on(Ref iterator, Ref yielded)
    {
        awaiting_ = std::move(iterator);
        yielded_ = std::move(yielded);
    }
    // What the co_await evaluates to: a value for PYGEN_RETURN; for
    // PYGEN_ERROR the pending exception, thrown when the body resumes.
    void deliver(PySendResult outcome, PyObject* value)
    {
        delivered_ = Ref::steal(outcome == PYGEN_RETURN ? value : nullptr);
    }
    void stop_awaiting(PySendResult outcome, PyObject* value)
    {
        awaiting_.reset();
        deliver(outcome, value);
    }
    Ref receive()
    {
        if (!delivered_)
            throw_python_error();
        return std::move(delivered_);
    }

    PyObject* awaiting() const noexcept { return awaiting_.get(); }
    Ref take_yielded() noexcept { return std::move(yielded_); }
    Ref take_result() noexcept { return std::move(result_); }
    bool failed() const noexcept { return failed_; }

    int traverse(visitproc visit, void* arg) const noexcept;

private:
    template <class Parameter>
    void remember(Parameter& parameter) noexcept
    {
        if constexpr (std::is_same_v<std::remove_cv_t<Parameter>, Ref>)
            parameters_[parameter_count_++] = &parameter;
    }

    std::array<const Ref*, max_reference_parameters> parameters_{};
    std::size_t parameter_count_ = 0;
    Held* held_ = nullptr;
    Ref awaiting_;   // the iterator the body waits on
    Ref yielded_;    // on its way out to the driver
    Ref delivered_;  // on its way in to the co_await
    Ref result_;
    bool failed_ = false;
};

template <class Parameter>
constexpr bool is_borrowed_parameter = std::is_same_v<std::remove_cv_t<Parameter>, PyObject*>
    || (std::is_reference_v<Parameter> && std::is_same_v<std::remove_cvref_t<Parameter>, Ref>);

template <class Parameter>
constexpr std::size_t counts_as_ref_parameter = std::is_same_v<std::remove_cv_t<Parameter>, Ref> ? 1 : 0;

}  // namespace detail

// What a body returns: the new Python coroutine object.
class [[nodiscard]] Coroutine {
public:
    PyObject* get() const noexcept { return object_.get(); }
    // Hands the reference to the caller.
    [[nodiscard]] PyObject* release() noexcept { return object_.release(); }
    // Sets __name__ and __qualname__ (both str); a new coroutine is called "coroutine".
    void set_names(PyObject* name, PyObject* qualname);

    // noexcept, unlike Ref's: GCC 12 fails on a coroutine whose return
    // object may throw from its destructor. A Coroutine is emptied by
    // release() as soon as it is made, so this drops no reference in practice.
    ~Coroutine() noexcept = default;
    Coroutine(Coroutine&&) noexcept = default;

private:
    friend class detail::CoroutinePromise;
    explicit Coroutine(Ref object) noexcept : object_(std::move(object)) {}

    Ref object_;
};

// A local Ref that the coroutine reports to the garbage collector. Made only
// by `pyext::Held name = co_await pyext::hold();` and used like a Ref.
class Held : public Ref {
public:
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    using Ref::operator=;
    ~Held()
    {
        *link_ = next_;
        if (next_)
            next_->link_ = link_;
    }

private:
    friend class detail::CoroutinePromise;  // walks the list to report it
    friend class detail::HeldAwaiter;
    explicit Held(Held*& list) noexcept : link_(&list), next_(list)
    {
        if (next_)
            next_->link_ = &next_;
        list = this;
    }

    Held** link_;  // the pointer that points at this node
    Held* next_;
};

inline HoldRequest hold() noexcept { return {}; }

// Awaits the iterator of a Python awaitable; made by pyext::await().
class [[nodiscard]] Awaiter {
public:
    // The first step runs here, so that an awaitable which finishes at once
    // never suspends the body (and never bounces through an event loop).
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<detail::CoroutinePromise> frame)
    {
        promise_ = &frame.promise();
        PyObject* value = nullptr;
        const PySendResult outcome = PyIter_Send(iterator_.get(), Py_None, &value);
        if (outcome == PYGEN_NEXT) {
            promise_->suspend_on(std::move(iterator_), Ref::steal(value));
            return true;
        }
        promise_->deliver(outcome, value);
        return false;
    }
    Ref await_resume() { return promise_->receive(); }

private:
    friend Awaiter await(Ref awaitable);
    explicit Awaiter(Ref iterator) noexcept : iterator_(std::move(iterator)) {}

    Ref iterator_;
    detail::CoroutinePromise* promise_ = nullptr;
};

namespace detail {

inline Awaiter CoroutinePromise::await_transform(Awaiter&& awaiter) noexcept { return std::move(awaiter); }

inline Held HeldAwaiter::await_resume() const noexcept { return Held(list_); }

inline int CoroutinePromise::traverse(visitproc visit, void* arg) const noexcept
{
    for (std::size_t i = 0; i < parameter_count_; ++i)
        Py_VISIT(parameters_[i]->get());
    for (const Held* held = held_; held; held = held->next_)
        Py_VISIT(held->get());
    Py_VISIT(awaiting_.get());
    Py_VISIT(yielded_.get());
    Py_VISIT(delivered_.get());
    Py_VISIT(result_.get());
    return 0;
}

// A generator made a coroutine by types.coroutine(): awaited as it is.
inline bool is_iterable_coroutine(PyObject* object) noexcept
{
    if (!PyGen_CheckExact(object))
        return false;
#if PY_VERSION_HEX < 0x030C0000
    const auto* code = reinterpret_cast<const PyCodeObject*>(reinterpret_cast<PyGenObject*>(object)->gi_code);
    return code->co_flags & CO_ITERABLE_COROUTINE;
#else
    // Generators no longer keep their code object in a field.
    Ref code = Ref::steal(PyObject_GetAttrString(object, "gi_code"));
    Ref flags = Ref::steal(code ? PyObject_GetAttrString(code.get(), "co_flags") : nullptr);
    const long value = flags ? PyLong_AsLong(flags.get()) : -1;
    if (value == -1) {
        PyErr_Clear();
        return false;
    }
    return value & CO_ITERABLE_COROUTINE;
#endif
}

}  // namespace detail

inline bool is_native_coroutine(PyObject* object) noexcept;

// The iterator that Python's `await` would drive for `awaitable`, with its
// error messages.
inline Ref awaitable_iterator(Ref awaitable)
{
    PyObject* object = awaitable.get();
    if (is_native_coroutine(object) || PyCoro_CheckExact(object) || detail::is_iterable_coroutine(object))
        return awaitable;
    PyAsyncMethods* async = Py_TYPE(object)->tp_as_async;
    if (!async || !async->am_await)
        raise(PyExc_TypeError, "object %.100s can't be used in 'await' expression", Py_TYPE(object)->tp_name);
    Ref iterator = require(async->am_await(object));
    if (PyCoro_CheckExact(iterator.get()) || detail::is_iterable_coroutine(iterator.get()))
        raise_message(PyExc_TypeError, "__await__() returned a coroutine");
    if (!PyIter_Check(iterator.get()))
        raise(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(iterator.get())->tp_name);
    return iterator;
}

// `co_await pyext::await(awaitable)`: Python's `await awaitable`. Raises
// TypeError here for an object that cannot be awaited.
inline Awaiter await(Ref awaitable) { return Awaiter(awaitable_iterator(std::move(awaitable))); }

}  // namespace pyext

// Bodies return pyext::Coroutine. They own their Python arguments, so that
// the references outlive the call that started the coroutine and the
// collector can see them: a borrowed PyObject* or a reference to a Ref would
// dangle once the body is suspended.
template <class... Parameters>
struct std::coroutine_traits<pyext::Coroutine, Parameters...> {
    static_assert(!(pyext::detail::is_borrowed_parameter<Parameters> || ...),
                  "a native coroutine takes its Python objects as pyext::Ref, by value");
    static_assert((pyext::detail::counts_as_ref_parameter<Parameters> + ... + 0)
                      <= pyext::detail::CoroutinePromise::max_reference_parameters,
                  "too many pyext::Ref parameters for one native coroutine");
    using promise_type = pyext::detail::CoroutinePromise;
};

#include "coroutine_object.hpp"
