"""The message bridge: native producers to Python consumers through lock-free queues."""

import asyncio
import socket
from collections.abc import Awaitable, Callable, Iterable
from typing import NoReturn, SupportsBytes, SupportsIndex

from typing_extensions import Buffer, CapsuleType, Self, TypeAlias, disjoint_base

from zelto.scribalt.scribalt import DefaultLogger

# Reports the wake-up socket's set-up (warn, debug); replaceable.
logger: DefaultLogger

# Conversions for other extension modules (zelto/ductwell.hpp).
__pyx_capi__: dict[str, CapsuleType]

def setup_socket(blocking: bool, recvbuf: int) -> socket.socket:
    """A new UDP socket, blocking or not, with a receive buffer of recvbuf bytes (0 or less: the system's)."""

@disjoint_base
class CBufferView:
    """Turns Python messages into (data, len) for native callers; Python code
    only makes one and hands it to native code."""

    def __new__(cls, msg_kind: int = 4) -> Self:
        """msg_kind: 0 bytes, 1 str (its UTF-8), 2 any buffer, 3 bytes(msg); 4 or any other: chosen by type."""

@disjoint_base
class ZelPipe:
    """A queue between a native producer and a native consumer; Python code
    only makes one and hands it to native code."""

    def __init__(
        self,
        capacity: int = 16384,
        slot_size: int = 2048,
        zerocopy: bool = False,
        overwrite: bool = False,
        block_on_full: bool = False,
        variable_size: bool = False,
    ) -> None:
        """capacity: how many messages the queue holds.
        slot_size: the largest message, in bytes (with variable_size the ring holds capacity * slot_size bytes).
        zerocopy: pop hands out the slot itself instead of a copy; it stays taken until release.
        overwrite: a full queue drops its oldest message instead of refusing the new one.
        block_on_full: a producer's push into a full queue waits for room instead of being refused.
        variable_size: length-prefixed records in one byte ring instead of fixed slots.
        """

@disjoint_base
class SyncDispatcher:
    """Delivers each message from native producers to `callback` on a native
    consumer thread, once setup() has run."""

    def __init__(
        self,
        callback: Callable[[bytes], object],
        capacity: int = 16384,
        slot_size: int = 2048,
        zerocopy: bool = False,
        overwrite: bool = False,
        block_on_full: bool = False,
        variable_size: bool = False,
        detach: bool = True,
        nonblocking: bool = True,
    ) -> None:
        """callback: called with each message, a bytes, on the consumer thread.
        capacity: how many messages the queue holds.
        slot_size: the largest message, in bytes (with variable_size the ring holds capacity * slot_size bytes).
        zerocopy: the consumer copies each message straight from its slot (one copy fewer).
        overwrite: a full queue drops its oldest message instead of refusing the new one.
        block_on_full: with nonblocking=False, a producer's push waits for room instead of being refused.
        variable_size: length-prefixed records in one byte ring instead of fixed slots.
        detach: let the consumer thread go at setup(); close() then does not wait for it.
        nonblocking: the consumer sleeps on a wake-up socket; False: it waits inside the queue, with no socket.
        """
    def setup(self, host: str = "127.0.0.1", recvbuf: int = 16777216) -> None:
        """Starts the consumer thread; if nonblocking, first binds a wake-up socket to host (recvbuf: its buffer)."""
    def close(self) -> None:
        """Stops the consumer, closes the queue and socket, waits unless detached; any thread, and on destruction."""
    @property
    def dropped(self) -> int:
        """Messages stored and never delivered: dropped by overwrite, or left in the queue when the dispatcher ended."""

@disjoint_base
class AsyncDispatcher:
    """Awaits `callback` with each message from native producers on the event
    loop that setup() ran in."""

    def __init__(
        self,
        callback: Callable[[bytes], Awaitable[object]],
        capacity: int = 16384,
        slot_size: int = 2048,
        overwrite: bool = False,
        zerocopy: bool = False,
        variable_size: bool = False,
    ) -> None:
        """callback: a coroutine function, awaited with each message, a bytes, on the loop.
        capacity: how many messages the queue holds.
        slot_size: the largest message, in bytes (with variable_size the ring holds capacity * slot_size bytes).
        overwrite: a full queue drops its oldest message instead of refusing the new one.
        zerocopy: the consumer copies each message straight from its slot (one copy fewer).
        variable_size: length-prefixed records in one byte ring instead of fixed slots.
        """
    def setup(self, host: str = "127.0.0.1", recvbuf: int = 16777216) -> None:
        """Binds a wake-up socket to host (recvbuf: its buffer) and starts the reader task on the running loop."""
    def close(self) -> None:
        """Stops the reader, closes the queue and the socket; from any thread, and on destruction."""
    @property
    def dropped(self) -> int:
        """Messages stored and never delivered: dropped by overwrite, or left in the queue when the dispatcher ended."""

@disjoint_base
class BatchDispatcher:
    """Awaits `callback` with a list of every message available (at most
    `max_batch`, in queue order) on the event loop that setup() ran in;
    producers send a wake-up only when the reader is about to wait."""

    def __init__(
        self,
        callback: Callable[[list[bytes]], Awaitable[object]],
        capacity: int = 16384,
        slot_size: int = 2048,
        overwrite: bool = False,
        zerocopy: bool = False,
        variable_size: bool = False,
        max_batch: int = 1024,
    ) -> None:
        """callback: a coroutine function, awaited once per batch with a list of bytes; the next batch waits for it.
        capacity: how many messages the queue holds.
        slot_size: the largest message, in bytes (with variable_size the ring holds capacity * slot_size bytes).
        overwrite: a full queue drops its oldest message instead of refusing the new one.
        zerocopy: the reader copies each message straight from its slot (one copy fewer).
        variable_size: length-prefixed records in one byte ring; producers then push with push_var_and_wake.
        max_batch: the most messages in one batch, at least 1.
        Runs once: a second __init__ raises RuntimeError.
        """
    def setup(self, host: str = "127.0.0.1", recvbuf: int = 0) -> None:
        """Binds a wake-up socket to host (recvbuf: its buffer, 0 the system's) and starts the reader on the running loop; once."""
    def close(self) -> None:
        """Stops delivery for good (pushes get Closed), stops the reader and closes the socket; from any thread, and on destruction."""
    @property
    def dropped(self) -> int:
        """Messages stored and never delivered: dropped by overwrite, or left in the queue when the dispatcher ended."""

# What bytes() accepts, integers aside.
_BytesSource: TypeAlias = Buffer | Iterable[SupportsIndex] | SupportsBytes

@disjoint_base
class AsyncQueue:
    """A message queue for the coroutines of one event loop."""

    def __init__(
        self,
        loop: asyncio.AbstractEventLoop | None = None,
        slot_size: int = 1024,
        capacity: int = 16384,
        overwrite: bool = False,
        zerocopy: bool = False,
        block_on_full: bool = False,
    ) -> None:
        """loop: the event loop every operation runs on; None: the running one.
        slot_size: the largest message, in bytes.
        capacity: how many messages the queue holds.
        overwrite: a full queue drops its oldest message instead of refusing the new one.
        zerocopy: the consumer copies each message straight from its slot (one copy fewer).
        block_on_full: handed to the queue; the pushes here never wait, so it changes nothing.
        """
    def __copy__(self) -> NoReturn:
        """Refused: a copy would share the queue but not the pushes waiting for room."""
    def __deepcopy__(self, memo: object, /) -> NoReturn:
        """Refused, as __copy__ is."""
    def start_dispatcher(self, callback: Callable[[bytes], Awaitable[object]]) -> None:
        """Starts a task that awaits callback(message) for each message, one at a time, in order."""
    async def push_buf(self, msg: Buffer) -> None:
        """Stores the bytes of msg's buffer; a message the queue refuses is dropped silently."""
    async def push_obj(self, msg: _BytesSource) -> None:
        """Stores bytes(msg); a message the queue refuses is dropped silently."""
    async def push_str(self, msg: str) -> None:
        """Stores msg's UTF-8 bytes; a message the queue refuses is dropped silently."""
    async def pop(self) -> bytes:
        """Waits for the next message and returns it."""
    async def shutdown(self, *excinfo: object) -> None:
        """Cancels the dispatch task and waits for it; raises what else ended it. Arguments are ignored."""
