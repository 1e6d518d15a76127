// The wake-up endpoint of the dispatchers and the push entries they share.
//
// A producer may push while another thread closes the dispatcher, so the
// endpoint's handle is atomic and closing waits for senders in flight before
// the socket goes (the order is told in zelto/ductwell.hpp). Every function
// that replaces or closes a dispatcher's socket goes through
// detach_wake_endpoint first, tp_clear included.
#pragma once

#include <Python.h>

#include <pyext/error.hpp>
#include <pyext/ref.hpp>
#include <zelto/ductwell.hpp>

#include <cstddef>

namespace ductwell {

// Puts the endpoint of a freshly allocated object into its "no socket" state.
void init_wake_endpoint(zelto::WakeEndpoint& wake) noexcept;

// One sender's use of the endpoint. It is announced for its whole life, so
// that detaching waits for it, and it reads the handle once, after the
// announcement. Needs no GIL.
class WakeupSender {
public:
    explicit WakeupSender(zelto::WakeEndpoint& wake) noexcept;
    ~WakeupSender();
    WakeupSender(const WakeupSender&) = delete;
    WakeupSender& operator=(const WakeupSender&) = delete;

    zelto::SocketHandle handle() const noexcept { return fd_; }

    // One datagram of one byte, value 1, to the endpoint's own socket, if
    // there was one. A full or failing socket loses it silently.
    void send() const noexcept;

private:
    zelto::WakeEndpoint& wake_;
    zelto::SocketHandle fd_;
};

// Sends one wake-up through a short-lived WakeupSender; nothing without an
// endpoint.
void send_wakeup(zelto::WakeEndpoint* wake) noexcept;

// Sets the handle to -1 and returns once no sender can still use the old
// one; the socket may be closed after that. Call it with the GIL held: it
// releases the GIL only while a sender is still in flight.
void detach_wake_endpoint(zelto::WakeEndpoint& wake);

// Entries 2 and 3 of both dispatchers' tables, for any object that starts
// with zelto::DispatcherHead: try_push (try_push_var), then a wake-up when
// the message was stored. NoQueue without a queue. No GIL needed.
int push_and_wake(PyObject* dispatcher, const char* data, std::size_t len) noexcept;
int push_var_and_wake(PyObject* dispatcher, const char* data, std::size_t len) noexcept;

// The socket part of both dispatchers' setup(): a new socket from
// setup_socket goes into `sock` at once, is bound to (host, 0), and `wake`
// gets its own address, the handle last. Throws PythonError, leaving what
// earlier steps stored.
void open_wake_endpoint(PyObject*& sock, zelto::WakeEndpoint& wake, bool blocking, PyObject* host, int recvbuf);

// The socket part of both dispatchers' close(): detaches the endpoint, then
// closes the socket object and sets `sock` to None. Throws PythonError when
// the socket's close() fails (`sock` is then left in place).
void close_wake_socket(PyObject*& sock, zelto::WakeEndpoint& wake);

// open_wake_endpoint, then `start` (what uses the socket: a reader task).
// If either throws, the socket opened here is closed again and the error
// passes on unchanged; a socket that was in `sock` before stays.
template <class Start>
void open_wake_endpoint_then(PyObject*& sock, zelto::WakeEndpoint& wake, bool blocking, PyObject* host, int recvbuf,
                             Start&& start)
{
    const pyext::Ref previous = pyext::Ref::borrow(sock);  // held, so that its address stays its own
    try {
        open_wake_endpoint(sock, wake, blocking, host, recvbuf);
        start();
    } catch (const pyext::PythonError&) {
        if (sock != previous.get()) {
            pyext::SavedError pending;
            pyext::guarded_void([&] { close_wake_socket(sock, wake); });
            PyErr_Clear();
        }
        throw;
    }
}

// The module function setup_socket (socket_setup.cpp).
pyext::Ref setup_socket(bool blocking, int recvbuf);

}  // namespace ductwell
