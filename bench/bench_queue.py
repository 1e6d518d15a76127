"""The lock-free ring under every queue, against boost::lockfree::spsc_queue.

The measurement itself is native (bench/native/spsc_bench.cpp: one producer
and one consumer thread, each message stamped and checked); this module runs
it once and turns its JSON into one section per message size, whose
description says where the threads ran. scripts/run-bench builds it and says
where through ZELTO_NATIVE_BENCH_DIR; ZELTO_SPSC_BENCH_CPUS=P,C pins the two
threads to CPUs of one's choice (by default the first two this process may
use, so `taskset` chooses too).
"""

from __future__ import annotations

import functools
import json
import os
import statistics
import subprocess

import harness

SIZES = (8, 64, 512)
ROWS = {
    "fixed_try": "fixed try_push/try_pop",
    "fixed_blocking": "fixed push/pop (blocking)",
    "variable": "variable try_push_var/try_pop_var",
    "boost": "boost::lockfree::spsc_queue",
}
REFERENCE = ROWS["boost"]


def bench_binary() -> str:
    directory = os.environ.get("ZELTO_NATIVE_BENCH_DIR") or os.path.join(
        os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "build", "native-bench", "bench", "native")
    path = os.path.join(directory, "spsc_bench")
    if not os.access(path, os.X_OK):
        raise SystemExit(f"{path} is missing: scripts/run-bench builds it")
    return path


@functools.lru_cache(maxsize=None)
def measurements(quick: bool) -> dict:
    """Runs every size and row in one process, interleaved, so they share the machine's mood."""
    cpus = os.environ.get("ZELTO_SPSC_BENCH_CPUS")
    command = [bench_binary(), "--json", *(["--quick"] if quick else []), *(["--cpus", cpus] if cpus else [])]
    return json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout)


def placement(machine: dict) -> str:
    """Where the two threads ran, as the benchmark saw it: the line a report keeps per machine kind."""
    trips = machine["round_trip_ns"]
    return (f"{machine['cpus']} CPUs; producer on CPU {machine['producer_cpu']}, consumer on CPU "
            f"{machine['consumer_cpu']}: {machine['shared']} (as the kernel says); a cache line's round trip "
            f"between them took {statistics.median(trips):.0f} ns ({min(trips):.0f} to {max(trips):.0f})")


def queue_section(size: int, quick: bool) -> harness.Section:
    report = measurements(quick)
    section = harness.Section(
        key=f"queue_{size}",
        title=f"SPSC ring, {size}-byte messages, one producer and one consumer thread",
        unit="messages",
        reference=REFERENCE,
        description=(
            "Native, no Python involved: the ring that SPSCQueue and every dispatcher use, moving "
            f"{size}-byte sequence-numbered messages between two pinned threads, against "
            f"boost::lockfree::spsc_queue carrying the same messages as std::array<char, {size}>. Median of "
            f"{report['repeats']} runs, each in {report['slices']} slices taken in turns with the other cases. "
            f"Threads: {placement(report['machine'])}."),
    )
    order = list(ROWS)
    for result in sorted(report["results"], key=lambda result: order.index(result["row"])):
        if result["size"] == size:
            runs = [run * 1e6 for run in result["runs"]]
            section.cases.append(harness.case_from_rates(ROWS[result["row"]], runs))
    fixed_target = 1.5 if size < 512 else 2.0
    for row in ("fixed_try", "fixed_blocking"):
        section.check(f"{ROWS[row]} vs boost at {size} B", section.ratio(ROWS[row]), at_least=fixed_target)
    section.check(f"variable family vs boost at {size} B", section.ratio(ROWS["variable"]), at_least=1.0)
    for case in section.cases:
        section.check_value(f"spread of {case.label} at {size} B", case.spread * 100, "%", at_most=25)
    return section


def make_factory(size: int):
    def factory(quick: bool) -> harness.Section:
        return queue_section(size, quick)

    factory.__name__ = f"queue_{size}"
    factory.key = f"queue_{size}"
    return factory


SECTIONS = [make_factory(size) for size in SIZES]
