// _WakeProbe: a bare wake-up endpoint over a queue, laid out like the head
// of both dispatchers, so that the shared push entries, the endpoint's
// set-up and its close can be tested on their own. Internal to the tests.
#include <pyext/args.hpp>
#include <pyext/convert.hpp>
#include <pyext/error.hpp>
#include <pyext/gil.hpp>
#include <pyext/module.hpp>
#include <pyext/pickle.hpp>
#include <zelto/ductwell.hpp>

#include "parts.hpp"
#include "queue_binding.hpp"
#include "wake_endpoint.hpp"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#endif

#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>

namespace ductwell {

namespace {

using pyext::Ref;

// A native producer that pushes through push_and_wake as fast as it can,
// so that closing can be tested against wake-ups in flight.
class Pusher {
public:
    explicit Pusher(PyObject* dispatcher) : thread_([this, dispatcher] { run(dispatcher); }) {}

    // The number of messages stored. Call without the GIL.
    std::uint64_t stop()
    {
        stopping_.store(true, std::memory_order_relaxed);
        thread_.join();
        return stored_;
    }

private:
    void run(PyObject* dispatcher)
    {
        const char message[8] = {};
        while (!stopping_.load(std::memory_order_relaxed)) {
            if (push_and_wake(dispatcher, message, sizeof message) > 0)
                ++stored_;
        }
    }

    std::atomic<bool> stopping_{false};
    std::uint64_t stored_ = 0;
    std::thread thread_;  // last: it starts once the rest exists
};

struct Probe {
    zelto::DispatcherHead head;
    PyObject* sock;
    Pusher* pusher;             // owned; null while nothing pushes
    WakeupSender* held_sender;  // owned; a send held between its two halves
};

Probe* as_probe(PyObject* self) { return reinterpret_cast<Probe*>(self); }

std::uint64_t stop_pusher(Probe* probe)
{
    Pusher* pusher = std::exchange(probe->pusher, nullptr);
    if (!pusher)
        return 0;
    std::uint64_t stored;
    {
        pyext::WithoutGil unlocked;
        stored = pusher->stop();
    }
    delete pusher;
    return stored;
}

PyObject* probe_new(PyTypeObject* type, PyObject* args, PyObject* kwargs)
{
    return pyext::guarded_object([&] {
        static constexpr pyext::Signature<1> signature{"_WakeProbe", {"queue"}, 1};
        auto [queue] = pyext::parse(signature, args, kwargs);
        if (queue != Py_None && !is_queue(queue))
            pyext::raise(PyExc_TypeError, "Expected %s, got %.200s", queue_type()->tp_name, Py_TYPE(queue)->tp_name);

        Ref self = pyext::require(type->tp_alloc(type, 0));
        Probe* probe = as_probe(self.get());
        init_wake_endpoint(probe->head.wake);
        probe->head.queue = Py_NewRef(queue);
        probe->sock = Py_NewRef(Py_None);
        return self;
    });
}

int probe_traverse(PyObject* self, visitproc visit, void* arg) noexcept
{
    Py_VISIT(as_probe(self)->head.queue);
    Py_VISIT(as_probe(self)->sock);
    return 0;
}

// The pusher and a held send use the queue and the endpoint: they end, and
// the endpoint is detached, before either goes.
void quiesce(Probe* probe)
{
    stop_pusher(probe);
    delete std::exchange(probe->held_sender, nullptr);
    detach_wake_endpoint(probe->head.wake);
}

int probe_clear(PyObject* self)
{
    Probe* probe = as_probe(self);
    quiesce(probe);
    pyext::clear_to_none(probe->sock);
    pyext::clear_to_none(probe->head.queue);
    return 0;
}

void probe_dealloc(PyObject* self)
{
    PyObject_GC_UnTrack(self);
    Probe* probe = as_probe(self);
    quiesce(probe);
    Py_CLEAR(probe->sock);
    Py_CLEAR(probe->head.queue);
    Py_TYPE(self)->tp_free(self);
}

// open(blocking, host, recvbuf): what a dispatcher's setup() does with its socket.
PyObject* probe_open(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    return pyext::guarded_object([&] {
        static constexpr pyext::Signature<3> signature{"open", {"blocking", "host", "recvbuf"}, 3};
        auto [blocking, host, recvbuf] = pyext::parse(signature, args, nargs, kwnames);
        pyext::check_argument_type(host, &PyUnicode_Type, "host");
        const bool blocking_flag = pyext::to_bool(blocking);
        Probe* probe = as_probe(self);
        open_wake_endpoint(probe->sock, probe->head.wake, blocking_flag, host, pyext::to_int32(recvbuf));
        return Ref::none();
    });
}

// close(): the last wake-up, then the socket, as a dispatcher's close() does.
PyObject* probe_close(PyObject* self, PyObject*)
{
    return pyext::guarded_object([&] {
        Probe* probe = as_probe(self);
        {
            pyext::WithoutGil unlocked;
            send_wakeup(&probe->head.wake);
        }
        close_wake_socket(probe->sock, probe->head.wake);
        return Ref::none();
    });
}

template <int (*push)(PyObject*, const char*, std::size_t) noexcept>
PyObject* probe_push(PyObject* self, PyObject* message)
{
    return pyext::guarded_object([&] {
        pyext::check_value_type(message, &PyBytes_Type, /*none_allowed=*/false);
        return pyext::require(PyLong_FromLong(
            push(self, PyBytes_AS_STRING(message), static_cast<std::size_t>(PyBytes_GET_SIZE(message)))));
    });
}

PyObject* probe_start_pushing(PyObject* self, PyObject*)
{
    return pyext::guarded_object([&] {
        Probe* probe = as_probe(self);
        if (probe->pusher)
            pyext::raise_message(PyExc_RuntimeError, "already pushing");
        probe->pusher = new Pusher(self);
        return Ref::none();
    });
}

PyObject* probe_stop_pushing(PyObject* self, PyObject*)
{
    return PyLong_FromUnsignedLongLong(stop_pusher(as_probe(self)));
}

// begin_send() -> the handle read: the first half of a wake-up, which a
// close must now wait for; finish_send() sends (if there was a handle) and
// retires it.
PyObject* probe_begin_send(PyObject* self, PyObject*)
{
    return pyext::guarded_object([&] {
        Probe* probe = as_probe(self);
        if (probe->held_sender)
            pyext::raise_message(PyExc_RuntimeError, "a send is already held");
        probe->held_sender = new WakeupSender(probe->head.wake);
        return pyext::require(PyLong_FromLongLong(static_cast<long long>(probe->held_sender->handle())));
    });
}

PyObject* probe_finish_send(PyObject* self, PyObject*) noexcept
{
    WakeupSender* sender = std::exchange(as_probe(self)->held_sender, nullptr);
    if (sender) {
        sender->send();
        delete sender;
    }
    Py_RETURN_NONE;
}

PyObject* probe_fd(PyObject* self, void*) noexcept
{
    return PyLong_FromLongLong(static_cast<long long>(as_probe(self)->head.wake.fd.load()));
}

// (ip, port) of the wake-up target, as stored.
PyObject* probe_address(PyObject* self, void*) noexcept
{
    const sockaddr_in& addr = as_probe(self)->head.wake.addr;
    char ip[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &addr.sin_addr, ip, sizeof ip);
    return Py_BuildValue("(si)", ip, static_cast<int>(ntohs(addr.sin_port)));
}

PyObject* probe_family(PyObject* self, void*) noexcept
{
    return PyLong_FromLong(as_probe(self)->head.wake.addr.sin_family);
}

PyObject* probe_sock(PyObject* self, void*) noexcept { return Py_NewRef(as_probe(self)->sock); }

PyMethodDef probe_methods[] = {
    {"open", pyext::as_cfunction(probe_open), METH_FASTCALL | METH_KEYWORDS, "open(self, blocking, host, recvbuf)"},
    {"close", probe_close, METH_NOARGS, "close(self)"},
    {"push", probe_push<push_and_wake>, METH_O, "push(self, message: bytes) -> int"},
    {"push_var", probe_push<push_var_and_wake>, METH_O, "push_var(self, message: bytes) -> int"},
    {"start_pushing", probe_start_pushing, METH_NOARGS, "start_pushing(self)"},
    {"stop_pushing", probe_stop_pushing, METH_NOARGS, "stop_pushing(self) -> int"},
    {"begin_send", probe_begin_send, METH_NOARGS, "begin_send(self) -> int"},
    {"finish_send", probe_finish_send, METH_NOARGS, "finish_send(self)"},
    pyext::refuse_reduce_method,
    pyext::refuse_setstate_method,
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef probe_properties[] = {
    {"fd", probe_fd, nullptr, nullptr, nullptr},         {"address", probe_address, nullptr, nullptr, nullptr},
    {"family", probe_family, nullptr, nullptr, nullptr}, {"sock", probe_sock, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject probe_type = {
    .ob_base = PyVarObject_HEAD_INIT(nullptr, 0)
    .tp_name = "zelto.utils.ductwell.ductwell._WakeProbe",
    .tp_basicsize = sizeof(Probe),
    .tp_dealloc = probe_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    .tp_doc = "_WakeProbe(queue): a bare wake-up endpoint over `queue`, for tests.",
    .tp_traverse = probe_traverse,
    .tp_clear = probe_clear,
    .tp_methods = probe_methods,
    .tp_getset = probe_properties,
    .tp_new = probe_new,
};

}  // namespace

void add_wake_probe(PyObject* module) { pyext::add_type(module, &probe_type); }

}  // namespace ductwell
