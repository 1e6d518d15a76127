"""The message bridge: native producers to Python consumers through lock-free queues."""

import asyncio
import socket
from collections.abc import Awaitable, Callable, Iterable
from typing import SupportsBytes, SupportsIndex

from typing_extensions import Buffer, CapsuleType, Self, TypeAlias, disjoint_base

from zelto.scribalt.scribalt import DefaultLogger

# Reports the wake-up socket's set-up (warn, debug); replaceable.
logger: DefaultLogger

# Conversions for other extension modules (zelto/ductwell.hpp).
__pyx_capi__: dict[str, CapsuleType]

def setup_socket(blocking: bool, recvbuf: int) -> socket.socket: ...

@disjoint_base
class CBufferView:
    """Turns Python messages into (data, len) for native callers; Python code
    only makes one and hands it to native code."""

    def __new__(cls, msg_kind: int = 4) -> Self: ...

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
    ) -> None: ...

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
    ) -> None: ...
    def setup(self, host: str = "127.0.0.1", recvbuf: int = 16777216) -> None: ...
    def close(self) -> None: ...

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
    ) -> None: ...
    def setup(self, host: str = "127.0.0.1", recvbuf: int = 16777216) -> None: ...
    def close(self) -> None: ...

@disjoint_base
class BatchDispatcher:
    """Awaits `callback` with a list of every message available (at most
    `max_batch`, in queue order) on the event loop that setup() ran in;
    producers send a wake-up only when the reader is about to wait."""

    def __init__(
        self,
        # Awaited once per batch; the next batch is taken once it completes.
        callback: Callable[[list[bytes]], Awaitable[object]],
        # How many messages the queue holds.
        capacity: int = 16384,
        # The largest message, in bytes (with variable_size: capacity * slot_size bytes of records).
        slot_size: int = 2048,
        # A full queue drops its oldest message instead of refusing the new one.
        overwrite: bool = False,
        # The reader copies each message straight from its slot.
        zerocopy: bool = False,
        # Length-prefixed records in one byte ring; producers use push_var_and_wake.
        variable_size: bool = False,
        # The most messages in one batch (at least 1).
        max_batch: int = 1024,
    ) -> None: ...
    # Starts the reader on the running loop; once. recvbuf 0 keeps the system's buffer.
    def setup(self, host: str = "127.0.0.1", recvbuf: int = 0) -> None: ...
    # Stops delivery and refuses pushes from now on; from any thread, any number of times.
    def close(self) -> None: ...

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
    ) -> None: ...
    def start_dispatcher(self, callback: Callable[[bytes], Awaitable[object]]) -> None: ...
    async def push_buf(self, msg: Buffer) -> None: ...
    async def push_obj(self, msg: _BytesSource) -> None: ...
    async def push_str(self, msg: str) -> None: ...
    async def pop(self) -> bytes: ...
    async def shutdown(self, *excinfo: object) -> None: ...
