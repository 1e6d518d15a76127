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
    ) -> Self:
        """slot_size: the largest fixed-size message, in bytes; variable size: capacity * slot_size is the ring.
        capacity: how many fixed-size messages it holds.
        overwrite: a full queue drops its oldest message instead of refusing the new one.
        zerocopy: pops hand out the slot itself instead of a copy in the consumer's buffer.
        block_on_full: a blocking push waits for room instead of being refused (try_push never waits).
        variable_size: length-prefixed records in one byte ring instead of fixed slots, from the start.
        """
    @property
    def slot_size(self) -> int:
        """The largest fixed-size message, in bytes."""
    @property
    def capacity(self) -> int:
        """How many fixed-size messages it holds."""
    @property
    def overwrite(self) -> bool:
        """Whether a full queue drops its oldest message."""
    @property
    def zerocopy(self) -> bool:
        """Whether pops hand out the slot itself."""
    @property
    def block_on_full(self) -> bool:
        """Whether blocking pushes wait for room."""
    @property
    def variable_size(self) -> bool:
        """Whether the queue starts in the variable-size family."""
    @property
    def closed(self) -> bool:
        """Whether close() has run: pushes are refused, pops drain what is left."""
    @property
    def dropped(self) -> int:
        """Messages that overwrite dropped so far to make room for newer ones."""
    def close(self) -> None:
        """Closes the queue: waiting consumers and blocked producers return; later pushes are refused."""
