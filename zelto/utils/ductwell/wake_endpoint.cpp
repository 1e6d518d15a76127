/*
 * Wakes a dispatcher's consumer with a datagram sent to the dispatcher's own socket, and opens,
 * detaches and closes that socket while producers may be sending without the GIL. A push stores
 * its message first and then sends through a WakeupSender, which counts itself in flight while it
 * uses the handle. Opening publishes the handle as its last step; closing withdraws it, waits for
 * the count to reach zero and only then closes the socket. The address is plain data, so opening
 * writes it only after the old handle has been detached.
 */
#include "wake_endpoint.hpp"

#include <pyext/convert.hpp>
#include <pyext/error.hpp>
#include <pyext/gil.hpp>

#include "queue_binding.hpp"

#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <sys/socket.h>
#endif

#include <atomic>
#include <cstdint>
#include <limits>
#include <new>
#include <thread>
#include <utility>

namespace ductwell {

using pyext::Ref;
using pyext::require;
using zelto::WakeEndpoint;

void init_wake_endpoint(WakeEndpoint& wake) noexcept
{
    // Placement new starts the lifetime of the atomics in raw object memory. Zeroed memory would
    // not do for the handle, since 0 is a valid descriptor on POSIX.
    new (&wake.fd) std::atomic<zelto::SocketHandle>(zelto::no_socket);
    wake.addr = sockaddr_in{};
    new (&wake.senders_in_flight) std::atomic<std::uint32_t>(0);
}

// The announcement comes before the handle is read, and the closer clears
// the handle before it reads the count (all sequentially consistent): a
// sender that read the old handle is always seen in flight.
WakeupSender::WakeupSender(WakeEndpoint& wake) noexcept : wake_(wake)
{
    wake_.senders_in_flight.fetch_add(1, std::memory_order_seq_cst);
    fd_ = wake_.fd.load(std::memory_order_seq_cst);
}

// Release order keeps the sendto ahead of the decrement: a closer that reads the lowered count
// knows this sender is done with the handle and the address.
WakeupSender::~WakeupSender() { wake_.senders_in_flight.fetch_sub(1, std::memory_order_release); }

void WakeupSender::send() const noexcept
{
    if (fd_ == zelto::no_socket)
        return;
    const char wakeup = 1;
    sendto(fd_, &wakeup, 1, 0, reinterpret_cast<const sockaddr*>(&wake_.addr), sizeof wake_.addr);
}

void send_wakeup(WakeEndpoint* wake) noexcept
{
    if (wake)
        WakeupSender(*wake).send();
}

namespace {

bool senders_in_flight(const WakeEndpoint& wake) noexcept
{
    return wake.senders_in_flight.load(std::memory_order_seq_cst) != 0;
}

}  // namespace

void detach_wake_endpoint(WakeEndpoint& wake)
{
    wake.fd.store(zelto::no_socket, std::memory_order_seq_cst);
    if (!senders_in_flight(wake))
        return;
    // A sender is between its read of the handle and the end of its sendto.
    pyext::WithoutGil unlocked;
    // Senders that arrive after the store are counted too, so the loop can briefly wait for them,
    // although they read no_socket and send nothing.
    while (senders_in_flight(wake))
        std::this_thread::yield();
}

namespace {

template <auto try_push>
int push_then_wake(PyObject* dispatcher, const char* data, std::size_t len) noexcept
{
    auto* head = reinterpret_cast<zelto::DispatcherHead*>(dispatcher);
    zelto::SPSCQueueObject* queue = queue_in(head->queue);
    if (!queue)
        return zelto::NoQueue;
    const int rc = (queue->native_table->*try_push)(queue, data, len);
    // Pushing first means that a woken consumer finds the message in the queue. A zero or negative
    // result goes back to the caller unchanged, without a datagram.
    if (rc > 0)
        send_wakeup(&head->wake);
    return rc;
}

}  // namespace

int push_and_wake(PyObject* dispatcher, const char* data, std::size_t len) noexcept
{
    return push_then_wake<&zelto::SPSCQueueTable::try_push>(dispatcher, data, len);
}

int push_var_and_wake(PyObject* dispatcher, const char* data, std::size_t len) noexcept
{
    return push_then_wake<&zelto::SPSCQueueTable::try_push_var>(dispatcher, data, len);
}

namespace {

// `a, b = pair`, with the interpreter's messages for a wrong length.
std::pair<Ref, Ref> unpack_two(PyObject* pair)
{
    constexpr Py_ssize_t expected = 2;
    Ref iterator = require(PyObject_GetIter(pair));
    Ref items[expected];
    for (Py_ssize_t i = 0; i < expected; ++i) {
        items[i] = Ref::steal(PyIter_Next(iterator.get()));
        if (!items[i]) {
            // PyIter_Next returns null both at the end and on an error; only the error indicator
            // tells them apart. A one-item iterable ends at i = 1 and gives "need more than 1
            // value to unpack".
            if (PyErr_Occurred())
                pyext::throw_python_error();
            pyext::raise(PyExc_ValueError, "need more than %zd value%.1s to unpack", i, i == 1 ? "" : "s");
        }
    }
    if (Ref extra = Ref::steal(PyIter_Next(iterator.get())))
        pyext::raise(PyExc_ValueError, "too many values to unpack (expected %zd)", expected);
    if (PyErr_Occurred())
        pyext::throw_python_error();
    return {std::move(items[0]), std::move(items[1])};
}

zelto::SocketHandle to_socket_handle(PyObject* fileno)
{
    const std::uint64_t handle = pyext::to_unsigned<std::uint64_t>(fileno, "PLATFORM_SOCKET");
    if (handle > static_cast<std::uint64_t>(std::numeric_limits<zelto::SocketHandle>::max()))
        pyext::raise_message(PyExc_OverflowError, "value too large to convert to PLATFORM_SOCKET");
    return static_cast<zelto::SocketHandle>(handle);
}

}  // namespace

void open_wake_endpoint(PyObject*& sock_field, WakeEndpoint& wake, bool blocking, PyObject* host, int recvbuf)
{
    Ref sock = setup_socket(blocking, recvbuf);
    // The previous socket may close with its object: its handle must be out
    // of the senders' reach first.
    detach_wake_endpoint(wake);
    // The local reference keeps the socket alive through the Python calls below, even if one of
    // them changes the field.
    pyext::replace_field(sock_field, sock.copy());

    // Port 0 lets the system pick a free port, so the real one has to be read back with
    // getsockname.
    Ref bound = require(PyObject_CallMethod(sock.get(), "bind", "((Oi))", host, 0));
    Ref name = require(PyObject_CallMethod(sock.get(), "getsockname", nullptr));
    auto [ip, port] = unpack_two(name.get());

    // The target is the address the socket is bound to, not the host text.
    wake.addr.sin_family = AF_INET;
    wake.addr.sin_port = htons(pyext::to_uint16(port.get()));
    Ref ip_text = require(PyObject_CallMethod(ip.get(), "encode", nullptr));
    const char* ip_chars = PyBytes_AsString(ip_text.get());
    if (!ip_chars)
        pyext::throw_python_error();
    inet_pton(AF_INET, ip_chars, &wake.addr.sin_addr);

    Ref fileno = require(PyObject_CallMethod(sock.get(), "fileno", nullptr));
    // Storing the handle last publishes the address: a sender that reads this handle also sees the
    // address written above.
    wake.fd.store(to_socket_handle(fileno.get()), std::memory_order_seq_cst);
}

void close_wake_socket(PyObject*& sock_field, WakeEndpoint& wake)
{
    detach_wake_endpoint(wake);
    // Tested after the detach, which may have released the GIL and let another thread change the
    // field. A repeated close finds None and returns here.
    if (!sock_field || sock_field == Py_None)
        return;
    Ref sock = Ref::borrow(sock_field);
    Ref closed = require(PyObject_CallMethod(sock.get(), "close", nullptr));
    pyext::clear_to_none(sock_field);
}

}  // namespace ductwell
