"""The lock-free ring under every queue, against boost::lockfree::spsc_queue.

The measurement itself is native (bench/native/spsc_bench.cpp: one producer
and one consumer thread, each message stamped and checked); this module runs
it once and turns its JSON into one section per message size. scripts/run-bench
builds it and says where through ZELTO_NATIVE_BENCH_DIR.
"""

from __future__ import annotations

import functools
import json
import os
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
    command = [bench_binary(), "--json", *(["--quick"] if quick else [])]
    return json.loads(subprocess.run(command, check=True, capture_output=True, text=True).stdout)


def queue_section(size: int, quick: bool) -> harness.Section:
    report = measurements(quick)
    section = harness.Section(
        key=f"queue_{size}",
        title=f"SPSC ring, {size}-byte messages, one producer and one consumer thread",
        unit="messages",
        reference=REFERENCE,
        description=(
            "Native, no Python involved: the ring that SPSCQueue and every dispatcher use, moving "
            f"{size}-byte sequence-numbered messages between two threads pinned to different cores, against "
            f"boost::lockfree::spsc_queue carrying the same messages as std::array<char, {size}>. Median of "
            f"{report['repeats']} interleaved runs."),
    )
    order = list(ROWS)
    for result in sorted(report["results"], key=lambda result: order.index(result["row"])):
        if result["size"] == size:
            runs = [run * 1e6 for run in result["runs"]]
            section.cases.append(harness.case_from_rates(ROWS[result["row"]], runs))
    fixed_target = 1.5 if size < 512 else 1.0
    for row in ("fixed_try", "fixed_blocking"):
        section.check(f"{ROWS[row]} vs boost at {size} B", section.ratio(ROWS[row]), at_least=fixed_target)
    section.check(f"variable family vs boost at {size} B", section.ratio(ROWS["variable"]), at_least=1.0)
    return section


def make_factory(size: int):
    def factory(quick: bool) -> harness.Section:
        return queue_section(size, quick)

    factory.__name__ = f"queue_{size}"
    factory.key = f"queue_{size}"
    return factory


SECTIONS = [make_factory(size) for size in SIZES]
