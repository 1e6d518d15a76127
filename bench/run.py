"""Runs zelto's benchmarks side by side with the alternatives and reports ratios.

    python bench/run.py                 # every section, printed
    python bench/run.py --only logging  # one family: the sections of bench_logging.py (or a key prefix)
    python bench/run.py --quick         # fewer operations and repeats
    python bench/run.py --report        # every section; store them, rewrite docs/benchmarks.md
    python bench/run.py --rewrite       # only rewrite docs/benchmarks.md from the stored results

Each bench_*.py module beside this file contributes sections through a list
of callables `SECTIONS`, each returning one Section. A report run replaces
the stored results of this Python version (docs/results/cpXY/) and, for the
ring's own benchmarks, which run no Python, those of this kind of machine
(docs/results/native-<N>-cores/); then the report is written whole from what
is stored: one run per Python version, one per machine kind for the ring.
"""

from __future__ import annotations

import argparse
import dataclasses
import datetime
import importlib
import json
import os
import platform
import re
import sys
import textwrap

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
DOCS = os.path.join(ROOT, "docs")
RESULTS = os.path.join(DOCS, "results")
PLOTS = os.path.join(DOCS, "plots")
sys.path.insert(0, HERE)

import harness  # noqa: E402


def benchmark_modules() -> list[str]:
    return sorted(name[:-3] for name in os.listdir(HERE) if name.startswith("bench_") and name.endswith(".py"))


def section_factories(only: list[str]):
    """The sections of every bench_<family>.py, or those `only` names: a whole
    family ("logging") or the keys that start with a prefix ("logging_file")."""
    for module_name in benchmark_modules():
        module = importlib.import_module(module_name)
        family = module_name.removeprefix("bench_")
        for factory in getattr(module, "SECTIONS", []):
            key = getattr(factory, "key", factory.__name__)
            if not only or any(name == family or key.startswith(name) for name in only):
                yield factory


def machine_description() -> str:
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{cpu}, {os.cpu_count()} cores, {platform.system()} {platform.release()}"


# ---------------------------------------------------------------------------
# Stored results
#
# A report run stores every section it measured, replacing what the same
# scope held before, so that each scope always holds exactly one run:
#   docs/results/cpXY/<key>.json            one Python version's sections
#   docs/results/native-<N>-cores/<key>.json  the ring's own benchmarks, which
#       run no Python: one run per machine kind (its core count), so that a
#       2-core and a many-core machine each keep their rows.

NATIVE_SECTIONS = ("queue_",)  # key prefixes of the sections that measure no Python


def is_native(key: str) -> bool:
    return key.startswith(NATIVE_SECTIONS)


def python_scope(python: str) -> str:
    major, minor = python.split(".")[:2]
    return f"cp{major}{minor}"


def native_scope(cores: int) -> str:
    return f"native-{cores}-cores"


@dataclasses.dataclass
class Run:
    """When and where the sections of one invocation were measured."""

    started: str = dataclasses.field(default_factory=lambda: datetime.datetime.now().isoformat(timespec="seconds"))
    machine: str = dataclasses.field(default_factory=machine_description)
    cores: int = dataclasses.field(default_factory=lambda: os.cpu_count() or 1)
    python: str = dataclasses.field(default_factory=platform.python_version)

    @property
    def date(self) -> str:
        return self.started[:10]


def store(sections: list[harness.Section], run: Run) -> None:
    """Replaces the stored results of every scope this run measured with the run's own."""
    by_scope: dict[str, list[harness.Section]] = {}
    for section in sections:
        scope = native_scope(run.cores) if is_native(section.key) else python_scope(run.python)
        by_scope.setdefault(scope, []).append(section)
    for scope, scoped in by_scope.items():
        directory = os.path.join(RESULTS, scope)
        os.makedirs(directory, exist_ok=True)
        for name in os.listdir(directory):
            if name.endswith(".json"):
                os.remove(os.path.join(directory, name))
        for order, section in enumerate(scoped):
            record = {
                "section": dataclasses.asdict(section),
                "order": order,
                "python": run.python,
                "machine": run.machine,
                "cores": run.cores,
                "date": run.date,
                "run": run.started,
            }
            with open(os.path.join(directory, f"{section.key}.json"), "w") as file:
                json.dump(record, file, indent=1)


def load_scope(directory: str) -> list[dict]:
    records = []
    for name in sorted(os.listdir(directory)):
        if not name.endswith(".json"):
            continue
        with open(os.path.join(directory, name)) as file:
            record = json.load(file)
        data = record["section"]
        data["cases"] = [harness.Case(**case) for case in data["cases"]]
        record["section"] = harness.Section(**data)
        records.append(record)
    return sorted(records, key=lambda record: record.get("order", 0))


def load_results() -> tuple[dict[str, list[dict]], dict[int, list[dict]]]:
    """The stored runs: per Python version (cp310, ...) and per machine kind (core count), in that order."""
    python_runs: dict[str, list[dict]] = {}
    native_runs: dict[int, list[dict]] = {}
    scopes = sorted(os.listdir(RESULTS)) if os.path.isdir(RESULTS) else []
    for scope in scopes:
        directory = os.path.join(RESULTS, scope)
        if scope.startswith("cp") and scope[2:].isdigit():
            python_runs[scope] = load_scope(directory)
        elif scope.startswith("native-"):
            records = load_scope(directory)
            if records:
                native_runs[records[0]["cores"]] = records
    ordered_python = dict(sorted(python_runs.items(), key=lambda item: int(item[0][3:])))
    return ordered_python, dict(sorted(native_runs.items()))


# ---------------------------------------------------------------------------
# The report


def plot(name: str, title: str, reference: str, labels: list[str], ratios: list[float]) -> str | None:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return None
    os.makedirs(PLOTS, exist_ok=True)
    figure, axes = plt.subplots(figsize=(8, 0.45 * len(labels) + 1.2))
    colours = ["#2a7ab9" if not label.startswith(("stdlib", "asyncio", "boost", "janus", "pyzmq", "picologging",
                                                    "loguru", "call_soon", "native GIL", "floor"))
               else "#999999" for label in labels]
    axes.barh(labels[::-1], ratios[::-1], color=colours[::-1])
    axes.axvline(1.0, color="black", linewidth=0.8)
    axes.set_xscale("log")
    axes.set_xlabel(f"throughput relative to {reference} (log scale)")
    axes.set_title(textwrap.fill(title, 60), fontsize=10)
    figure.tight_layout()
    figure.savefig(os.path.join(PLOTS, name), dpi=90)
    plt.close(figure)
    return name


def heading(section: harness.Section, python: str) -> str:
    """A Python section's heading, which the README's quotes name too."""
    return f"{section.title} — Python {python}"


def python_table(record: dict) -> list[str]:
    section = record["section"]
    lines = [f"## {heading(section, record['python'])}", "", f"Measured {record['date']} on {record['machine']}."]
    if section.description:
        lines += ["", section.description]
    lines += ["", harness.markdown_table(section), ""]
    lines += [f"- {target}" for target in section.targets] + ([""] if section.targets else [])
    minor = record["python"].rsplit(".", 1)[0].replace(".", "")
    image = plot(f"{section.key}-py{minor}.png", f"{section.title} (Python {record['python']})", section.reference,
                 [case.label for case in section.cases], [section.ratio(case.label) for case in section.cases])
    return lines + ([f"![{section.title}](plots/{image})", ""] if image else [])


def native_table(records: dict[int, dict]) -> list[str]:
    """One table for a native section: each case once per machine kind, each
    row's ratio against the reference measured on the same machine."""
    first = next(iter(records.values()))["section"]
    kinds = {cores: f"{cores} cores" for cores in records}
    lines = [f"## {first.title}", "", "Measured on each kind of machine (no Python involved):", ""]
    lines += [f"- {kinds[cores]}: {record['machine']}, {record['date']}" for cores, record in records.items()]
    # Each kind's own description: it says where that run's threads ran.
    for cores, record in records.items():
        if record["section"].description:
            lines += ["", f"{kinds[cores]}: {record['section'].description}"]
    rows, labels, ratios = [], [], []
    for case in first.cases:
        for cores, record in records.items():
            section = record["section"]
            if any(other.label == case.label for other in section.cases):
                label = f"{case.label}, {kinds[cores]}"
                rows.append(harness.markdown_row(section, section.case(case.label), label))
                labels.append(label)
                ratios.append(section.ratio(case.label))
    lines += ["", harness.markdown_header(first), *rows, ""]
    targets = [f"- {kinds[cores]}: {target}" for cores, record in records.items() for target in record["section"].targets]
    lines += targets + ([""] if targets else [])
    image = plot(f"{first.key}.png", first.title, first.reference, labels, ratios)
    return lines + ([f"![{first.title}](plots/{image})", ""] if image else [])


HEADER = """\
# Benchmarks

Written by `scripts/run-bench --report` (`bench/run.py --report`), whole, from the stored results in
docs/results/. Each Python version's tables come from one run of every benchmark on one machine, named with
its date under each table's heading; different versions may have been measured on different machines. The
ring's own tables run no Python: they keep one row per kind of machine measured (its core count), each
against the reference measured on that machine.

Within a table every case was measured in one process and one run, side by side; the ratio column is each
case's throughput divided by the table's reference case, so more is better. Figures swing from run to run,
most on small virtual machines: each is the median of several repeats, and the spread is in the stored
results.
"""


def write_report() -> None:
    python_runs, native_runs = load_results()
    lines = [HEADER]
    for records in python_runs.values():
        for record in records:
            lines += python_table(record)
    native_keys = list(dict.fromkeys(record["section"].key for records in native_runs.values() for record in records))
    for key in native_keys:
        by_kind = {cores: record for cores, records in native_runs.items() for record in records
                   if record["section"].key == key}
        lines += native_table(by_kind)
    os.makedirs(DOCS, exist_ok=True)
    with open(os.path.join(DOCS, "benchmarks.md"), "w") as file:
        file.write("\n".join(lines))
    written_plots = {line.split("(plots/", 1)[1].rstrip(")") for line in lines if line.startswith("![")}
    if written_plots and os.path.isdir(PLOTS):  # without matplotlib nothing was plotted, and nothing goes
        for name in os.listdir(PLOTS):
            if name.endswith(".png") and name not in written_plots:
                os.remove(os.path.join(PLOTS, name))  # a table that is no longer in the report
    refresh_readme_quotes(python_runs)


# ---------------------------------------------------------------------------
# The README's quotes of the report
#
# The README quotes a few rows of some tables between two markers, which name
# the table by Python version and key, and the cases to quote (the table's
# reference case comes first, always):
#
#   <!-- quote cp310 dispatchers_idle: SyncDispatcher pop; BatchDispatcher -->
#   (rewritten from the stored results with every report)
#   <!-- end quote -->

README = os.path.join(ROOT, "README.md")
QUOTE = re.compile(r"(<!-- quote (cp\d+) (\w+): (.*?) -->\n)(.*?)(<!-- end quote -->)", re.S)


def quoted_cases(section: harness.Section, wanted: list[str]) -> list[harness.Case]:
    """The reference case and the wanted ones, in the table's order."""
    return [case for case in section.cases if case.label == section.reference or case.label in wanted]


def render_quote(record: dict, wanted: list[str]) -> str:
    section = record["section"]
    rows = [harness.markdown_row(section, case) for case in quoted_cases(section, wanted)]
    return "\n".join([
        f"From \"{heading(section, record['python'])}\" in [docs/benchmarks.md](docs/benchmarks.md), measured "
        f"{record['date']} on {record['machine']}:",
        "",
        harness.markdown_header(section),
        *rows,
        "",
    ])


def refresh_readme_quotes(python_runs: dict[str, list[dict]]) -> None:
    if not os.path.isfile(README):
        return
    with open(README, encoding="utf-8") as file:
        text = file.read()

    def refreshed(match: re.Match) -> str:
        opening, scope, key, cases, old, closing = match.groups()
        record = next((record for record in python_runs.get(scope, []) if record["section"].key == key), None)
        if record is None:
            print(f"README quotes {scope} {key}, which the stored results lack; left as it was", file=sys.stderr)
            return match.group(0)
        return opening + render_quote(record, [case.strip() for case in cases.split(";")]) + closing

    with open(README, "w", encoding="utf-8") as file:
        file.write(QUOTE.sub(refreshed, text))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="fewer operations and repeats")
    parser.add_argument("--only", action="append", default=[], help="run the family bench_THIS.py, or the sections whose key starts with this")
    parser.add_argument("--report", action="store_true", help="store results and rewrite docs/benchmarks.md")
    parser.add_argument("--rewrite", action="store_true", help="only rewrite docs/benchmarks.md from stored results")
    args = parser.parse_args()
    if args.rewrite:
        write_report()
        return 0

    if args.report and (args.only or args.quick):
        # A report holds one whole run per Python version; a part of one, or a
        # rough one, would sit beside tables of another run as if they were one.
        parser.error("--report measures every section in full: leave out --only and --quick, or --report")
    factories = list(section_factories(args.only))
    if not factories:
        print("no benchmark sections matched", file=sys.stderr)
        return 1
    run = Run()
    sections = [factory(args.quick) for factory in harness.progress(factories, "benchmarks")]
    for section in sections:
        print(harness.text_table(section))
        print()
    print(f"measured on {run.machine}")
    if args.report:
        store(sections, run)
        write_report()
        print(f"wrote {os.path.join(DOCS, 'benchmarks.md')} and the README's quotes of it")
    return 0


if __name__ == "__main__":
    sys.exit(main())
