// What the three dispatchers share at the Python level: the check of the
// callback a constructor takes, setup() as a Python method and as the native
// table's entry (the same arguments, defaults and override rule for each
// class, over the class's own setup(self, host, recvbuf)), and the `dropped`
// property.
#pragma once

#include <Python.h>

#include <pyext/args.hpp>
#include <pyext/convert.hpp>
#include <pyext/error.hpp>
#include <pyext/override.hpp>
#include <pyext/ref.hpp>
#include <zelto/ductwell.hpp>

#include "lifecycle.hpp"

#include <cstdint>

namespace ductwell {

// How a class calls its callback.
enum class CallbackKind {
    plain,      // called, and its result dropped (SyncDispatcher)
    awaitable,  // called, and its result awaited (the loop dispatchers)
};

// A callback that could never be delivered to is refused when the
// dispatcher is made, rather than losing the first message to it:
// TypeError for one that is not callable, and for a coroutine function given
// to a class that would not await what it returns.
void check_callback(PyObject* callback, CallbackKind kind, const char* class_name);

// The getter of `dropped`, for a class whose instances have
// `published.head.queue` and `life`, and for which `variable_family(self)`
// says the queue's family (found by argument lookup): messages stored and
// never delivered, dropped by overwrite or left in the queue when the
// dispatcher ended. `nobody_consumes` says when this thread may count what
// is in the queue itself.
template <class Dispatcher, bool (*nobody_consumes)(const Dispatcher*)>
PyObject* get_dropped(PyObject* self, void*)
{
    return pyext::guarded_object([&] {
        const Dispatcher* dispatcher = reinterpret_cast<const Dispatcher*>(self);
        const std::uint64_t dropped = dispatcher->life.dropped(
            dispatcher->published.head.queue, nobody_consumes(dispatcher), variable_family(dispatcher));
        return pyext::require(PyLong_FromUnsignedLongLong(dropped));
    });
}

inline constexpr const char* dropped_doc =
    "Messages stored and never delivered: dropped by overwrite, or left in the queue when the dispatcher ended.";

template <class Dispatcher, bool (*nobody_consumes)(const Dispatcher*)>
inline PyGetSetDef dispatcher_properties[] = {
    {"dropped", get_dropped<Dispatcher, nobody_consumes>, nullptr, dropped_doc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

inline constexpr const char* default_setup_host = "127.0.0.1";

template <void (*setup)(PyObject* self, PyObject* host, int recvbuf), int default_recvbuf>
struct SetupEntries {
    // setup(self, str host='127.0.0.1', int recvbuf=...)
    static PyObject* method(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
    {
        return pyext::guarded_object([&] {
            static constexpr pyext::Signature<2> signature{"setup", {"host", "recvbuf"}, 0};
            auto [host, recvbuf] = pyext::parse(signature, args, nargs, kwnames);
            pyext::Ref host_text = host ? pyext::Ref::borrow(host) : default_host();
            pyext::check_argument_type(host_text.get(), &PyUnicode_Type, "host");
            setup(self, host_text.get(), recvbuf ? pyext::to_int32(recvbuf) : default_recvbuf);
            return pyext::Ref::none();
        });
    }

    // The native table's setup: a subclass's setup() runs instead, unless
    // the caller is that override itself calling down (skip_override).
    static int entry(PyObject* self, int skip_override, const zelto::DispatcherSetupOptions* options)
    {
        return pyext::guarded_status([&] {
            const int count = options ? options->count : 0;
            pyext::Ref host = count >= 1 && options->host ? pyext::Ref::borrow(options->host) : default_host();
            const int recvbuf = count >= 2 ? options->recvbuf : default_recvbuf;
            if (!skip_override) {
                if (pyext::Ref override = pyext::find_override(self, "setup", pyext::as_cfunction(method))) {
                    pyext::Ref ignored =
                        pyext::require(PyObject_CallFunction(override.get(), "Oi", host.get(), recvbuf));
                    return;
                }
            }
            pyext::check_argument_type(host.get(), &PyUnicode_Type, "host");
            setup(self, host.get(), recvbuf);
        });
    }

private:
    static pyext::Ref default_host() { return pyext::require(PyUnicode_FromString(default_setup_host)); }
};

}  // namespace ductwell
