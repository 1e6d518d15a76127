"""A lock-free single-producer/single-consumer byte queue."""

from typing_extensions import Self, disjoint_base

@disjoint_base
class SPSCQueue:
    """The Python side of the queue; native producers and consumers use its
    method table (zelto/spsc_queue.hpp)."""

    def __new__(
        cls,
        slot_size: int,
        capacity: int,
        overwrite: bool = False,
        zerocopy: bool = False,
        block_on_full: bool = False,
        variable_size: bool = False,
    ) -> Self: ...
    @property
    def slot_size(self) -> int: ...
    @property
    def capacity(self) -> int: ...
    @property
    def overwrite(self) -> bool: ...
    @property
    def zerocopy(self) -> bool: ...
    @property
    def block_on_full(self) -> bool: ...
    @property
    def variable_size(self) -> bool: ...
    def close(self) -> None: ...
