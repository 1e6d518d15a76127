"""Shared pieces of the benchmark runner: measurements, sections and reports.

A benchmark section measures several cases side by side in one process and
one run, and states each as a rate (operations per second) together with its
ratio against a named reference case of the same section.
"""

from __future__ import annotations

import statistics
import time
from dataclasses import dataclass, field
from typing import Callable, Iterable, Mapping


@dataclass
class Case:
    label: str
    rate: float            # operations per second (median of the repeats)
    spread: float = 0.0    # (max - min) / median of the repeats
    note: str = ""


@dataclass
class Section:
    key: str                # short identifier, also the plot's file name
    title: str
    unit: str               # what one operation is ("records", "messages", ...)
    reference: str          # label of the case the ratios are against
    description: str = ""
    cases: list[Case] = field(default_factory=list)
    targets: list[str] = field(default_factory=list)  # human-readable target checks, filled by the section

    def case(self, label: str) -> Case:
        for case in self.cases:
            if case.label == label:
                return case
        raise KeyError(label)

    def ratio(self, label: str, against: str | None = None) -> float:
        return self.case(label).rate / self.case(against or self.reference).rate

    def check(self, text: str, ratio: float, at_least: float | None = None, at_most: float | None = None) -> None:
        """Records a target: `text` is what is compared, e.g. "Logger.info vs logging"."""
        ok = (at_least is None or ratio >= at_least) and (at_most is None or ratio <= at_most)
        bound = f">= {at_least}" if at_least is not None else f"<= {at_most}"
        self.targets.append(f"{'met' if ok else 'MISSED'}: {text} = {ratio:.2f}x (target {bound}x)")

    def check_value(self, text: str, value: float, unit: str, at_most: float) -> None:
        """Records a target on an absolute figure, e.g. a cost in nanoseconds."""
        ok = value <= at_most
        self.targets.append(f"{'met' if ok else 'MISSED'}: {text} = {value:.0f} {unit} (target <= {at_most:g} {unit})")


def spread(rates: list[float]) -> float:
    """How far the repeats of one case fell apart: (max - min) / median."""
    median = statistics.median(rates)
    return (max(rates) - min(rates)) / median if median else 0.0


def case_from_rates(label: str, rates: list[float], note: str = "") -> Case:
    """A case from the rates of its repeats: their median, and their spread."""
    return Case(label, statistics.median(rates), spread(rates), note)


def in_turns(measurements: Mapping[str, Callable[[], float]], rounds: int) -> dict[str, list[float]]:
    """Takes every measurement once a round, one after the other, so that a drift in
    the machine's speed reaches every case alike. Returns each label's figures in order."""
    figures: dict[str, list[float]] = {label: [] for label in measurements}
    for _ in range(rounds):
        for label, measure_once in measurements.items():
            figures[label].append(measure_once())
    return figures


def measure(run: Callable[[], int], repeats: int) -> tuple[float, float]:
    """Runs `run` (which returns how many operations it did) `repeats` times.

    Returns the median rate in operations per second and the relative spread.
    """
    rates = []
    for _ in range(repeats):
        start = time.perf_counter()
        operations = run()
        elapsed = time.perf_counter() - start
        rates.append(operations / elapsed)
    return statistics.median(rates), spread(rates)


def format_rate(rate: float) -> str:
    for scale, suffix in ((1e9, "G"), (1e6, "M"), (1e3, "k")):
        if rate >= scale:
            return f"{rate / scale:.2f} {suffix}"
    return f"{rate:.1f} "


def format_time(rate: float) -> str:
    seconds = 1.0 / rate if rate else float("inf")
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.2f} ms"
    if seconds >= 1e-6:
        return f"{seconds * 1e6:.2f} µs"
    return f"{seconds * 1e9:.0f} ns"


def text_table(section: Section) -> str:
    width = max(len(case.label) for case in section.cases)
    lines = [f"== {section.title} ==",
             f"{'case':<{width}}  {section.unit + '/s':>14}  {'per op':>10}  {'vs ' + section.reference:>12}  spread"]
    for case in section.cases:
        lines.append(f"{case.label:<{width}}  {format_rate(case.rate):>14}  {format_time(case.rate):>10}  "
                     f"{section.ratio(case.label):>11.2f}x  {case.spread * 100:5.1f}%")
    lines.extend(f"  {target}" for target in section.targets)
    return "\n".join(lines)


def markdown_header(section: Section) -> str:
    return f"| case | {section.unit}/s | per operation | vs {section.reference} |\n|---|---:|---:|---:|"


def markdown_row(section: Section, case: Case, label: str | None = None) -> str:
    """One case's row; its ratio is against the section's own reference case."""
    note = f" ({case.note})" if case.note else ""
    return (f"| {label or case.label}{note} | {format_rate(case.rate)} | {format_time(case.rate)} | "
            f"{section.ratio(case.label):.2f}x |")


def markdown_table(section: Section) -> str:
    return "\n".join([markdown_header(section), *(markdown_row(section, case) for case in section.cases)])


def progress(items: Iterable, label: str):
    """A minimal progress bar on standard error (no dependency needed)."""
    import sys

    items = list(items)
    total = len(items)
    for index, item in enumerate(items):
        done = int(30 * index / total) if total else 30
        sys.stderr.write(f"\r{label} [{'#' * done}{'.' * (30 - done)}] {index}/{total} {getattr(item, '__name__', item)!s:40.40}")
        sys.stderr.flush()
        yield item
    sys.stderr.write(f"\r{label} [{'#' * 30}] {total}/{total}{' ' * 42}\n")
