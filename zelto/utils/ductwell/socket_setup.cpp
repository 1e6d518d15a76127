// setup_socket: the loopback UDP socket that wakes a dispatcher's consumer,
// with a receive buffer large enough for the wake-ups of a burst. It reports
// through the module's `logger`, looked up by name on each call as Python
// code would, so a replaced logger is used from the next call on.
#include <pyext/args.hpp>
#include <pyext/convert.hpp>
#include <pyext/error.hpp>
#include <pyext/module.hpp>

#include "parts.hpp"
#include "wake_endpoint.hpp"

namespace ductwell {

namespace {

using pyext::Ref;
using pyext::require;

// SO_RCVBUFFORCE: Linux lets a privileged process exceed the system maximum.
constexpr int so_rcvbufforce = 33;

Ref attribute(PyObject* object, const char* name) { return require(PyObject_GetAttrString(object, name)); }

// `level` is the name of the logger method to call. With the "O" format a tuple would be spread
// into separate arguments; the callers here pass a str, which arrives as one.
void write_log(const char* level, PyObject* text)
{
    Ref logger = pyext::module_global(module(), "logger");
    Ref result = require(PyObject_CallMethod(logger.get(), level, "O", text));
}

bool platform_is_linux()
{
    Ref sys = pyext::module_global(module(), "sys");
    Ref platform = attribute(sys.get(), "platform");
    Ref is_linux = require(PyObject_CallMethod(platform.get(), "startswith", "s", "linux"));
    return pyext::to_bool(is_linux.get());
}

// Compares as Python objects, so an errno of None is merely unequal instead of failing a
// conversion to a C integer.
bool errno_is(PyObject* error_number, long value)
{
    Ref expected = require(PyLong_FromLong(value));
    return pyext::require_status(PyObject_RichCompareBool(error_number, expected.get(), Py_EQ)) != 0;
}

// Formats `value` as format(value, '') does.
Ref formatted(PyObject* value)
{
    Ref empty = require(PyUnicode_FromString(""));
    return require(PyObject_Format(value, empty.get()));
}

// Called while an OSError from the forced option is set; clears it.
void warn_forced_option_refused()
{
    // Taking the exception clears the error indicator, which must not be set during the Python
    // calls that follow.
    Ref error = pyext::take_exception();

    Ref error_number = attribute(error.get(), "errno");
    Ref message;
    if (errno_is(error_number.get(), 1) || errno_is(error_number.get(), 13)) {  // EPERM, EACCES
        message = require(
            PyUnicode_FromString("SO_RCVBUFFORCE needs CAP_NET_ADMIN (sudo or setcap). Falling back to SO_RCVBUF."));
    } else {
        Ref description = formatted(error.get());
        // %U needs a str object, so the exception is formatted first.
        message =
            require(PyUnicode_FromFormat("WARNING: SO_RCVBUFFORCE failed (%U). Falling back.", description.get()));
    }
    write_log("warn", message.get());
}

// On Linux the forced option is tried first and its success ends the work. An OSError there costs
// only a warning, and the ordinary option is then set as on other platforms.
void set_receive_buffer(PyObject* socket_module, PyObject* sock, int recvbuf)
{
    Ref level = attribute(socket_module, "SOL_SOCKET");
    Ref size = require(PyLong_FromLong(recvbuf));
    if (platform_is_linux()) {
        // The result is held without require, because a null has to be examined here before it is
        // decided whether to go on.
        Ref forced =
            Ref::steal(PyObject_CallMethod(sock, "setsockopt", "OiO", level.get(), so_rcvbufforce, size.get()));
        if (forced)
            return;
        // Anything but an OSError, such as a KeyboardInterrupt, is no refusal by the system and
        // goes on to the caller with the exception still set.
        if (!PyErr_ExceptionMatches(PyExc_OSError))
            pyext::throw_python_error();
        warn_forced_option_refused();
    }
    // There is no further fallback: a failure of this call fails setup_socket.
    Ref option = attribute(socket_module, "SO_RCVBUF");
    Ref result = require(PyObject_CallMethod(sock, "setsockopt", "OOO", level.get(), option.get(), size.get()));
}

// Asks the socket instead of repeating the requested size, as the system may grant another. Linux
// doubles the value it is given for its own bookkeeping, so a granted request for 65536 is logged
// as 131072.
void report_receive_buffer(PyObject* socket_module, PyObject* sock)
{
    Ref level = attribute(socket_module, "SOL_SOCKET");
    Ref option = attribute(socket_module, "SO_RCVBUF");
    Ref size = require(PyObject_CallMethod(sock, "getsockopt", "OO", level.get(), option.get()));
    Ref size_text = formatted(size.get());
    Ref message = require(PyUnicode_FromFormat("SO_RCVBUF= %U", size_text.get()));
    write_log("debug", message.get());
}

PyObject* setup_socket_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
{
    return pyext::guarded_object([&] {
        static constexpr pyext::Signature<2> signature{"setup_socket", {"blocking", "recvbuf"}, 2};
        auto [blocking, recvbuf] = pyext::parse(signature, args, nargs, kwnames);
        // Converted ahead of recvbuf, so when both arguments are bad the error is about
        // `blocking`.
        const bool blocking_flag = pyext::to_bool(blocking);
        return setup_socket(blocking_flag, pyext::to_int32(recvbuf));
    });
}

// The function object made from an entry keeps a pointer to it, so this table has to outlive the
// module and cannot be a local. The null entry ends it.
PyMethodDef functions[] = {
    {"setup_socket", pyext::as_cfunction(setup_socket_function), METH_FASTCALL | METH_KEYWORDS,
     "setup_socket(bool blocking, int recvbuf)"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The Ref owns the socket from its creation, so an exception in a later step drops it and CPython
// closes the descriptor. The socket is returned without having been bound or connected.
Ref setup_socket(bool blocking, int recvbuf)
{
    Ref socket_module = require(PyImport_ImportModule("socket"));
    Ref socket_class = attribute(socket_module.get(), "socket");
    Ref family = attribute(socket_module.get(), "AF_INET");
    Ref kind = attribute(socket_module.get(), "SOCK_DGRAM");
    Ref sock = require(PyObject_CallFunctionObjArgs(socket_class.get(), family.get(), kind.get(), nullptr));

    Ref blocking_flag = pyext::from_bool(blocking);
    Ref result = require(PyObject_CallMethod(sock.get(), "setblocking", "O", blocking_flag.get()));
    // Zero or a negative size leaves the system's default buffer in place; the size is reported
    // either way.
    if (recvbuf > 0)
        set_receive_buffer(socket_module.get(), sock.get(), recvbuf);
    report_receive_buffer(socket_module.get(), sock.get());
    return sock;
}

void add_socket_setup(PyObject* module) { pyext::require_status(PyModule_AddFunctions(module, functions)); }

}  // namespace ductwell
