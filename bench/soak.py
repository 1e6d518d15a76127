"""Soak: every dispatcher mode moving checksummed messages for a while.

    python bench/soak.py                   # 60 seconds per mode
    python bench/soak.py --seconds 600     # ten minutes per mode
    python bench/soak.py --modes sync-pop async-var --seconds 5

For each mode, zelto._testing's native producer pushes sequence-numbered,
checksummed messages into a dispatcher as fast as it can, and a native
verifier is the callback: it checks every message it is given (its checksum,
its length, that its sequence number is above the last one) and counts the
sequence numbers it never saw. When the queue is full the producer counts
the refusal and goes on with the next message (--retry-full makes it try the
same message again instead), so a missing message is a loss only if the
queue took it.

Per mode it prints the messages moved, the refusals, the messages lost
(stored by the queue but never delivered), the corrupt or out-of-order ones
and the peak resident memory while the mode ran. It exits with status 1 if
any message was lost, corrupt or out of order, or if the dispatcher did not
deliver what the queue held within --drain-timeout seconds of the producer's
end.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import sys
import threading
import time
from dataclasses import asdict, dataclass

from zelto import _testing as probes
from zelto.utils.ductwell import ductwell
from zelto.utils.ductwell.ductwell import AsyncDispatcher, BatchDispatcher, SyncDispatcher

# name: (dispatcher class, options); SyncDispatcher's mode follows from
# nonblocking (polling with a wake-up socket, or waiting in the queue) and
# variable_size.
MODES = {
    "sync-try_pop": (SyncDispatcher, {"nonblocking": True, "variable_size": False}),
    "sync-try_pop_var": (SyncDispatcher, {"nonblocking": True, "variable_size": True}),
    "sync-pop": (SyncDispatcher, {"nonblocking": False, "variable_size": False}),
    "sync-pop_var": (SyncDispatcher, {"nonblocking": False, "variable_size": True}),
    "async-fixed": (AsyncDispatcher, {"variable_size": False}),
    "async-var": (AsyncDispatcher, {"variable_size": True}),
    "batch-fixed": (BatchDispatcher, {"variable_size": False}),
    "batch-var": (BatchDispatcher, {"variable_size": True}),
}

MIN_SIZE = 16  # the message header: sequence number and checksum
FULL = 0  # the push result of a full queue


@dataclass
class Result:
    mode: str
    seconds: float
    moved: int        # delivered to the callback
    refused: int      # not taken by the queue (full), so never sent
    other_refusals: int  # any other push result <= 0 (closed, too large, ...): never expected here
    lost: int         # taken by the queue, never delivered
    corrupt: int      # failing their checksum or length
    out_of_order: int
    unexplained_gaps: int  # sequence numbers missing beyond the refusals
    peak_rss: int     # bytes
    drained: bool

    @property
    def ok(self) -> bool:
        return self.drained and not (self.other_refusals or self.lost or self.corrupt or self.out_of_order
                                     or self.unexplained_gaps)


class PeakRss:
    """Samples the resident set size on a thread of its own."""

    def __init__(self, interval: float = 0.02):
        self.interval = interval
        self.peak = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, name="soak-rss", daemon=True)

    @staticmethod
    def current() -> int:
        with open("/proc/self/statm") as statm:
            return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

    def _run(self) -> None:
        while not self._stop.is_set():
            self.peak = max(self.peak, self.current())
            self._stop.wait(self.interval)

    def __enter__(self) -> PeakRss:
        self._thread.start()
        return self

    def __exit__(self, *exc_info) -> None:
        self._stop.set()
        self._thread.join()
        self.peak = max(self.peak, self.current())


class QuietLogger:
    """setup() reports the wake-up socket's buffer size; not needed here."""

    def warn(self, text: str) -> None:
        pass

    def debug(self, text: str) -> None:
        pass


def result_of(mode: str, seconds: float, producer, verifier, peak_rss: int, drained: bool) -> Result:
    tally = verifier.tally
    refused = producer.attempted - producer.stored
    full = producer.refusals.get(FULL, 0)
    return Result(
        mode=mode,
        seconds=round(seconds, 2),
        moved=tally["received"],
        refused=full,
        other_refusals=refused - full,
        lost=producer.stored - tally["received"],
        corrupt=tally["corrupt"],
        out_of_order=tally["out_of_order"],
        # A refused message leaves a gap; a trailing refusal leaves none.
        unexplained_gaps=max(0, tally["missing"] - refused),
        peak_rss=peak_rss,
        drained=drained,
    )


def soak_sync(mode: str, options: dict, args) -> Result:
    verifier = probes.verifier(max_size=args.max_size)
    dispatcher = SyncDispatcher(verifier, detach=False, **options)
    with PeakRss() as rss:
        dispatcher.setup()
        start = time.monotonic()
        producer = probes.start_producer(dispatcher, max_size=args.max_size, retry_full=args.retry_full)
        time.sleep(args.seconds)
        producer.stop()
        seconds = time.monotonic() - start
        deadline = time.monotonic() + args.drain_timeout
        while verifier.received < producer.stored and time.monotonic() < deadline:
            time.sleep(0.01)
        dispatcher.close()
    drained = verifier.received >= producer.stored
    return result_of(mode, seconds, producer, verifier, rss.peak, drained)


def checking_each_of(verifier):
    """A BatchDispatcher callback: the verifier checks every message of the list."""
    async def check(batch: list[bytes]) -> None:
        for message in batch:
            verifier(message)

    return check


def soak_async(mode: str, options: dict, args) -> Result:
    cls = MODES[mode][0]

    async def run() -> Result:
        verifier = probes.verifier(max_size=args.max_size, awaitable=True)
        dispatcher = cls(checking_each_of(verifier) if cls is BatchDispatcher else verifier, **options)
        with PeakRss() as rss:
            dispatcher.setup()
            start = time.monotonic()
            producer = probes.start_producer(dispatcher, max_size=args.max_size, retry_full=args.retry_full)
            await asyncio.sleep(args.seconds)
            # Stopping joins the thread, which may wait for room: the reader
            # has to keep running meanwhile.
            await asyncio.get_running_loop().run_in_executor(None, producer.stop)
            seconds = time.monotonic() - start
            deadline = time.monotonic() + args.drain_timeout
            while verifier.received < producer.stored and time.monotonic() < deadline:
                await asyncio.sleep(0.01)
            dispatcher.close()
            await asyncio.sleep(0)
        drained = verifier.received >= producer.stored
        return result_of(mode, seconds, producer, verifier, rss.peak, drained)

    return asyncio.run(run())


def print_table(results: list[Result]) -> None:
    header = f"{'mode':<18} {'seconds':>8} {'moved':>12} {'per second':>11} {'refused':>11} {'lost':>5} " \
             f"{'corrupt':>8} {'disorder':>9} {'peak RSS':>10}"
    print(header)
    print("-" * len(header))
    for r in results:
        flag = "" if r.ok else "  FAILED" + ("" if r.drained else " (not drained)") + (
            f" ({r.other_refusals} refused otherwise)" if r.other_refusals else "")
        print(f"{r.mode:<18} {r.seconds:>8.1f} {r.moved:>12,} {r.moved / r.seconds:>11,.0f} {r.refused:>11,} "
              f"{r.lost:>5} {r.corrupt:>8} {r.out_of_order:>9} {r.peak_rss / 2**20:>7.1f} MB{flag}")


def parse_arguments(argv: list[str] | None = None) -> argparse.Namespace:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seconds", type=float, default=60.0, help="how long each mode runs (default 60)")
    parser.add_argument("--modes", nargs="+", choices=list(MODES), default=list(MODES), metavar="MODE",
                        help=f"the modes to run (default all: {', '.join(MODES)})")
    parser.add_argument("--max-size", type=int, default=256,
                        help=f"largest message in bytes, at least {MIN_SIZE} (default 256)")
    parser.add_argument("--retry-full", action="store_true",
                        help="try a refused message again instead of counting the refusal")
    parser.add_argument("--drain-timeout", type=float, default=30.0,
                        help="how long delivery may lag behind the producer's end (default 30)")
    parser.add_argument("--json", action="store_true", help="also print the results as one line of JSON")
    args = parser.parse_args(argv)
    if not MIN_SIZE <= args.max_size <= 2048:  # 2048: the dispatchers' default slot size
        parser.error(f"--max-size must lie in {MIN_SIZE}..2048")
    return args


def main(argv: list[str] | None = None) -> int:
    args = parse_arguments(argv)
    ductwell.logger = QuietLogger()
    print(f"soak: {args.seconds:g} s per mode, messages of {MIN_SIZE}..{args.max_size} bytes, "
          f"{'retrying' if args.retry_full else 'counting'} refusals; Python {sys.version.split()[0]}", flush=True)
    results = []
    for mode in args.modes:
        cls, options = MODES[mode]
        soak = soak_sync if cls is SyncDispatcher else soak_async
        results.append(soak(mode, options, args))
    print_table(results)
    if args.json:
        print(json.dumps([dict(asdict(r), ok=r.ok) for r in results]))
    failed = [r.mode for r in results if not r.ok]
    if failed:
        print(f"soak: FAILED: {', '.join(failed)}")
        return 1
    print("soak: every accepted message arrived, intact and in order")
    return 0


if __name__ == "__main__":
    sys.exit(main())
