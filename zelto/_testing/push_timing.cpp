// What a native producer pays and waits for, for the dispatcher benchmark
// (bench/bench_dispatchers.py). Both work on an AsyncDispatcher or a
// BatchDispatcher through its push_fn, and run on the calling thread with
// the GIL released (call them from a thread of their own).
//
//   time_pushes(dispatcher, count, block=16, size=64) -> list[float]
//       pushes `count` messages of `size` bytes back to back and returns
//       the nanoseconds per push of each block of `block` pushes. Meant for
//       a queue with room for all of them.
//   push_timestamps(dispatcher, count, interval, size=64) -> int
//       pushes `count` messages, one every `interval` seconds, each starting
//       with the CLOCK_MONOTONIC time of its push in nanoseconds (8 bytes,
//       little-endian; time.monotonic_ns() reads the same clock). Returns
//       how many were stored.
#include "probes.hpp"

#include <zelto/ductwell.hpp>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <thread>
#include <vector>

namespace zelto_testing {

namespace {

// push_fn of an AsyncDispatcher or a BatchDispatcher (their heads are the
// same); null with an exception set for anything else.
zelto::DispatcherPush async_push_of(PyObject* object)
{
    static zelto::DuctwellAsyncDispatcher async_api{};
    static zelto::DuctwellBatchDispatcher batch_api{};
    if (!async_api.type && zelto::import_async_dispatcher(async_api) < 0)
        return nullptr;
    if (!batch_api.type && zelto::import_batch_dispatcher(batch_api) < 0)
        return nullptr;
    if (!PyObject_TypeCheck(object, async_api.type) && !PyObject_TypeCheck(object, batch_api.type)) {
        PyErr_Format(PyExc_TypeError, "expected an AsyncDispatcher or BatchDispatcher, got %.200s",
                     Py_TYPE(object)->tp_name);
        return nullptr;
    }
    zelto::DispatcherPush push = reinterpret_cast<zelto::AsyncDispatcherObject*>(object)->push_fn;
    if (!push)
        PyErr_SetString(PyExc_ValueError, "the dispatcher's constructor has not run: push_fn is null");
    return push;
}

std::uint64_t monotonic_ns() noexcept
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(now.tv_nsec);
}

PyObject* time_pushes(PyObject*, PyObject* args, PyObject* kwargs)
{
    static const char* keywords[] = {"dispatcher", "count", "block", "size", nullptr};
    PyObject* dispatcher;
    Py_ssize_t count, block = 16, size = 64;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "On|nn", const_cast<char**>(keywords), &dispatcher, &count, &block,
                                     &size))
        return nullptr;
    if (count < 1 || block < 1 || size < 0) {
        PyErr_SetString(PyExc_ValueError, "need count >= 1, block >= 1, size >= 0");
        return nullptr;
    }
    const zelto::DispatcherPush push = async_push_of(dispatcher);
    if (!push)
        return nullptr;
    const std::vector<char> message(static_cast<std::size_t>(size), 'm');
    std::vector<double> per_push;
    Py_BEGIN_ALLOW_THREADS
    for (Py_ssize_t done = 0; done + block <= count; done += block) {
        const auto start = std::chrono::steady_clock::now();
        for (Py_ssize_t i = 0; i < block; ++i)
            push(dispatcher, message.data(), message.size());
        const std::chrono::duration<double, std::nano> spent = std::chrono::steady_clock::now() - start;
        per_push.push_back(spent.count() / static_cast<double>(block));
    }
    Py_END_ALLOW_THREADS
    PyObject* result = PyList_New(static_cast<Py_ssize_t>(per_push.size()));
    for (std::size_t i = 0; result && i < per_push.size(); ++i) {
        PyObject* value = PyFloat_FromDouble(per_push[i]);
        if (!value) {
            Py_CLEAR(result);
            break;
        }
        PyList_SET_ITEM(result, static_cast<Py_ssize_t>(i), value);
    }
    return result;
}

PyObject* push_timestamps(PyObject*, PyObject* args, PyObject* kwargs)
{
    static const char* keywords[] = {"dispatcher", "count", "interval", "size", nullptr};
    PyObject* dispatcher;
    Py_ssize_t count, size = 64;
    double interval;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Ond|n", const_cast<char**>(keywords), &dispatcher, &count,
                                     &interval, &size))
        return nullptr;
    if (count < 0 || size < static_cast<Py_ssize_t>(sizeof(std::uint64_t)) || interval < 0) {
        PyErr_SetString(PyExc_ValueError, "need count >= 0, size >= 8, interval >= 0");
        return nullptr;
    }
    const zelto::DispatcherPush push = async_push_of(dispatcher);
    if (!push)
        return nullptr;
    std::vector<char> message(static_cast<std::size_t>(size), 't');
    const auto pause = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(interval));
    Py_ssize_t stored = 0;
    Py_BEGIN_ALLOW_THREADS
    auto next = std::chrono::steady_clock::now();
    for (Py_ssize_t i = 0; i < count; ++i) {
        next += pause;
        std::this_thread::sleep_until(next);
        const std::uint64_t now = monotonic_ns();  // little-endian machines only
        std::memcpy(message.data(), &now, sizeof now);
        if (push(dispatcher, message.data(), message.size()) > 0)
            ++stored;
    }
    Py_END_ALLOW_THREADS
    return PyLong_FromSsize_t(stored);
}

}  // namespace

PyMethodDef push_timing_probes[] = {
    {"time_pushes", as_cfunction(time_pushes), METH_VARARGS | METH_KEYWORDS,
     "time_pushes(dispatcher, count, block=16, size=64) -> list[float]"},
    {"push_timestamps", as_cfunction(push_timestamps), METH_VARARGS | METH_KEYWORDS,
     "push_timestamps(dispatcher, count, interval, size=64) -> int"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace zelto_testing
