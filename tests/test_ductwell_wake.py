"""The wake-up socket: setup_socket and its logging, and the endpoint that
both dispatchers share, exercised through the bare endpoint _WakeProbe."""
import errno
import re
import socket
import threading
import time

import pytest

from conftest import run_python
from zelto.spsc_queue.spsc_queue import SPSCQueue
from zelto.utils.ductwell import ductwell

SO_RCVBUFFORCE = 33
NO_QUEUE = -4
CAP_NET_ADMIN_WARNING = "SO_RCVBUFFORCE needs CAP_NET_ADMIN (sudo or setcap). Falling back to SO_RCVBUF."


class RecordingLogger:
    def __init__(self):
        self.lines = []

    def warn(self, text):
        self.lines.append(("warn", text))

    def debug(self, text):
        self.lines.append(("debug", text))


def recording_socket_class(forced_error=None):
    """A socket class that records setsockopt calls and may refuse the forced option."""
    calls = []

    class RecordingSocket(socket.socket):
        def setsockopt(self, level, option, value):
            calls.append((level, option, value))
            if (level, option) == (socket.SOL_SOCKET, SO_RCVBUFFORCE) and forced_error is not None:
                raise forced_error
            return super().setsockopt(level, option, value)

    return RecordingSocket, calls


@pytest.fixture
def logger(monkeypatch):
    recording = RecordingLogger()
    monkeypatch.setattr(ductwell, "logger", recording)  # looked up by name on every call
    return recording


def system_default_receive_buffer():
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as plain:
        return plain.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)


FORCED = (socket.SOL_SOCKET, SO_RCVBUFFORCE, 1 << 20)
ORDINARY = (socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)

# (recvbuf, platform, error raised by the forced option, options set, warning)
SETUP_CASES = [
    (0, "linux", None, [], None),
    (-5, "linux", None, [], None),
    (1 << 20, "linux", None, [FORCED], None),
    (1 << 20, "linux", OSError(errno.EPERM, "Operation not permitted"), [FORCED, ORDINARY], CAP_NET_ADMIN_WARNING),
    (1 << 20, "linux", PermissionError(errno.EACCES, "Permission denied"), [FORCED, ORDINARY], CAP_NET_ADMIN_WARNING),
    (1 << 20, "linux", OSError(errno.EINVAL, "Invalid argument"), [FORCED, ORDINARY],
     "WARNING: SO_RCVBUFFORCE failed ([Errno 22] Invalid argument). Falling back."),
    (1 << 20, "linux", OSError("no errno"), [FORCED, ORDINARY],
     "WARNING: SO_RCVBUFFORCE failed (no errno). Falling back."),
    (1 << 20, "win32", None, [ORDINARY], None),
]


@pytest.mark.parametrize("recvbuf, platform, forced_error, options, warning", SETUP_CASES)
@pytest.mark.parametrize("blocking", [True, False])
def test_setup_socket(monkeypatch, logger, blocking, recvbuf, platform, forced_error, options, warning):
    socket_class, calls = recording_socket_class(forced_error)
    monkeypatch.setattr(socket, "socket", socket_class)
    monkeypatch.setattr(ductwell.sys, "platform", platform)

    with ductwell.setup_socket(blocking, recvbuf) as sock:
        assert isinstance(sock, socket_class)
        assert (sock.family, sock.type, sock.getblocking()) == (socket.AF_INET, socket.SOCK_DGRAM, blocking)
        assert calls == options
        size = sock.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)
    if not options:
        assert size == system_default_receive_buffer()
    expected = ([("warn", warning)] if warning else []) + [("debug", f"SO_RCVBUF= {size}")]
    assert logger.lines == expected


def test_other_errors_of_the_forced_option_propagate(monkeypatch, logger):
    socket_class, calls = recording_socket_class(ValueError("not an OSError"))
    monkeypatch.setattr(socket, "socket", socket_class)
    monkeypatch.setattr(ductwell.sys, "platform", "linux")
    with pytest.raises(ValueError, match="not an OSError"):
        ductwell.setup_socket(False, 1024)
    assert logger.lines == []


def test_setup_socket_arguments(logger):
    with ductwell.setup_socket(recvbuf=0, blocking=[]) as sock:
        assert not sock.getblocking()
    with pytest.raises(TypeError, match=r"setup_socket\(\) takes exactly 2 positional arguments \(1 given\)"):
        ductwell.setup_socket(True)
    with pytest.raises(OverflowError):
        ductwell.setup_socket(True, 2**31)
    assert ductwell.setup_socket.__doc__ == "setup_socket(bool blocking, int recvbuf)"


def test_setup_socket_logs_through_the_default_logger(tmp_path):
    log_file = tmp_path / "bridge.log"
    run_python(f"""
        import errno, socket
        from zelto.scribalt.scribalt import FileHandler, Logger
        from zelto.utils.ductwell import ductwell

        logger = Logger("bridge", handlers=[FileHandler({str(log_file)!r})], set_default=True)

        def refusing_socket(error_number):
            class RefusingSocket(socket.socket):
                def setsockopt(self, level, option, value):
                    if (level, option) == (socket.SOL_SOCKET, 33):
                        raise OSError(error_number, "refused")
                    return super().setsockopt(level, option, value)
            return RefusingSocket

        plain = socket.socket
        for error_number in (errno.EPERM, errno.EINVAL):
            socket.socket = refusing_socket(error_number)
            ductwell.setup_socket(False, 16777216).close()
        socket.socket = plain
        ductwell.setup_socket(True, 0).close()
    """)
    record = re.compile(r"\[[^]]*\] \[bridge\] \[(\w+)\] (.*)")
    lines = [record.fullmatch(line).groups() for line in log_file.read_text().splitlines()]
    default = system_default_receive_buffer()
    assert [level for level, _ in lines] == ["warning", "debug", "warning", "debug", "debug"]
    assert lines[0][1] == CAP_NET_ADMIN_WARNING
    assert lines[2][1] == "WARNING: SO_RCVBUFFORCE failed ([Errno 22] refused). Falling back."
    assert lines[1][1].startswith("SO_RCVBUF= ") and int(lines[1][1].split()[1]) > default
    assert lines[4][1] == f"SO_RCVBUF= {default}"


# -- The wake endpoint ------------------------------------------------------

def drain_datagrams(sock):
    received = []
    while True:
        try:
            received.append(sock.recv(16))
        except BlockingIOError:
            return received


@pytest.fixture
def quiet_logger(monkeypatch):
    monkeypatch.setattr(ductwell, "logger", RecordingLogger())


@pytest.fixture
def probe(quiet_logger):
    endpoint = ductwell._WakeProbe(SPSCQueue(slot_size=16, capacity=2))
    yield endpoint
    endpoint.close()


def test_endpoint_before_setup_stores_pushes_without_wake_ups(probe):
    assert (probe.fd, probe.family, probe.address, probe.sock) == (-1, 0, ("0.0.0.0", 0), None)
    assert probe.push(b"stored") == 1


def test_endpoint_targets_the_address_the_socket_is_bound_to(probe):
    probe.open(False, "localhost", 0)
    assert probe.fd == probe.sock.fileno()
    assert probe.family == socket.AF_INET
    assert probe.address == probe.sock.getsockname()
    assert probe.address[0] == "127.0.0.1"
    assert not probe.sock.getblocking()


@pytest.mark.parametrize("push", ["push", "push_var"])
def test_each_stored_message_sends_one_wake_up_and_a_refused_one_none(probe, push):
    probe.open(False, "127.0.0.1", 0)
    results = [getattr(probe, push)(b"message") for _ in range(3)]
    assert results == [1, 1, 0]  # the queue holds two
    time.sleep(0.05)
    assert drain_datagrams(probe.sock) == [b"\x01", b"\x01"]


def test_pushes_without_a_queue_are_refused(quiet_logger):
    probe = ductwell._WakeProbe(None)
    probe.open(False, "127.0.0.1", 0)
    assert (probe.push(b"x"), probe.push_var(b"x")) == (NO_QUEUE, NO_QUEUE)
    assert drain_datagrams(probe.sock) == []
    probe.close()


def test_close_detaches_then_closes_the_socket(probe):
    probe.open(False, "127.0.0.1", 0)
    sock = probe.sock
    probe.close()
    assert (probe.fd, probe.sock, sock.fileno()) == (-1, None, -1)
    assert probe.push(b"late") == 1  # stored, nothing sent
    probe.close()


def test_reopening_replaces_the_socket(probe):
    probe.open(False, "127.0.0.1", 0)
    first = probe.sock
    probe.open(True, "127.0.0.1", 0)
    assert probe.sock is not first and probe.fd == probe.sock.fileno()
    assert probe.address == probe.sock.getsockname()


def test_failed_bind_keeps_the_new_socket_and_no_handle(probe):
    probe.open(False, "127.0.0.1", 0)
    with pytest.raises(OSError):
        probe.open(False, "256.0.0.1", 0)
    assert probe.sock is not None and probe.fd == -1


@pytest.mark.parametrize("address, error, message", [
    (("127.0.0.1", 1, 2), ValueError, r"too many values to unpack \(expected 2\)"),
    (("127.0.0.1",), ValueError, "need more than 1 value to unpack"),
    ((), ValueError, "need more than 0 values to unpack"),
    (("127.0.0.1", 70000), OverflowError, "value too large to convert to uint16_t"),
    (("127.0.0.1", -1), OverflowError, "can't convert negative value to uint16_t"),
])
def test_unusable_socket_names_fail_the_setup(monkeypatch, probe, address, error, message):
    class OddSocket(socket.socket):
        def getsockname(self):
            return address

    monkeypatch.setattr(socket, "socket", OddSocket)
    with pytest.raises(error, match=message):
        probe.open(False, "127.0.0.1", 0)
    assert probe.fd == -1


def test_a_negative_handle_fails_the_setup(monkeypatch, probe):
    class HandlelessSocket(socket.socket):
        def fileno(self):
            return -1

    monkeypatch.setattr(socket, "socket", HandlelessSocket)
    with pytest.raises(OverflowError, match="can't convert negative value to PLATFORM_SOCKET"):
        probe.open(False, "127.0.0.1", 0)
    assert probe.fd == -1


@pytest.mark.parametrize("replace", [
    lambda probe: probe.close(),
    lambda probe: probe.open(False, "127.0.0.1", 0),
], ids=["close", "reopen"])
def test_the_socket_outlives_a_wake_up_in_flight(probe, replace):
    probe.open(False, "127.0.0.1", 0)
    old = probe.sock
    assert probe.begin_send() == old.fileno()  # a producer has read the handle

    replacing = threading.Thread(target=replace, args=(probe,))
    replacing.start()
    replacing.join(0.2)
    # Still waiting, without the GIL: this thread ran meanwhile.
    assert replacing.is_alive()
    assert old.fileno() != -1
    assert probe.fd == -1

    probe.finish_send()
    replacing.join(10)
    assert not replacing.is_alive()
    assert probe.fd == (probe.sock.fileno() if probe.sock is not None else -1)
    assert probe.begin_send() == probe.fd  # later senders see the new handle, or none
    probe.finish_send()


def nothing_arrived(server):
    server.setblocking(False)
    try:
        return server.recv(1) == b""
    except BlockingIOError:
        return True


def test_close_never_wakes_a_reused_descriptor(quiet_logger):
    """A producer pushes as fast as it can while the endpoint is closed and
    reopened again and again (a stress for the sanitisers); each time the
    freed descriptor number is taken at once by a TCP connection, which must
    receive nothing."""
    probe = ductwell._WakeProbe(SPSCQueue(slot_size=16, capacity=64, overwrite=True))
    listener = socket.create_server(("127.0.0.1", 0))
    probe.open(False, "127.0.0.1", 0)
    probe.start_pushing()
    reused = 0
    try:
        for _ in range(300):
            freed = probe.fd
            probe.close()
            with socket.create_connection(listener.getsockname()) as client:
                server, _ = listener.accept()
                with server:
                    reused += client.fileno() == freed
                    assert nothing_arrived(server)
            probe.open(False, "127.0.0.1", 0)
    finally:
        stored = probe.stop_pushing()
        probe.close()
        listener.close()
    assert stored > 0
    assert reused > 0  # the descriptors were indeed reused
