// A dict watcher (3.12+), asked for the first time it is needed.
//
// CPython has eight of them for all the code of a process. When others took
// every one, there is none to be had, and what would rely on it does
// without: no call fails for it.
#pragma once

#include <Python.h>

#if PY_VERSION_HEX >= 0x030C0000

namespace pyext {

class DictWatcher {
public:
    explicit constexpr DictWatcher(PyDict_WatchCallback callback) noexcept : callback_(callback) {}

    // Whether there is a watcher; the first call asks CPython for one.
    bool available() noexcept
    {
        if (id_ == not_asked) {
            id_ = PyDict_AddWatcher(callback_);
            if (id_ < 0) {
                PyErr_Clear();
                id_ = none_left;
            }
        }
        return id_ != none_left;
    }

    // The watcher's id, once available() said there is one.
    int id() const noexcept { return id_; }

    // Watches `dict`; false, with no error set, when there is no watcher or
    // CPython refuses.
    bool watch(PyObject* dict) noexcept
    {
        if (!available())
            return false;
        if (PyDict_Watch(id_, dict) < 0) {
            PyErr_Clear();
            return false;
        }
        return true;
    }

    void unwatch(PyObject* dict) noexcept
    {
        if (id_ >= 0 && PyDict_Unwatch(id_, dict) < 0)
            PyErr_Clear();
    }

private:
    static constexpr int not_asked = -1;
    static constexpr int none_left = -2;

    PyDict_WatchCallback callback_;
    int id_ = not_asked;
};

}  // namespace pyext

#endif
