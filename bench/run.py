"""Runs zelto's benchmarks side by side with the alternatives and reports ratios.

    python bench/run.py                 # every section, printed
    python bench/run.py --only logging  # one section (by key prefix)
    python bench/run.py --quick         # fewer operations and repeats
    python bench/run.py --report        # also store results and rewrite docs/benchmarks.md

Each bench_*.py module beside this file contributes sections through a
function `sections(quick) -> list[harness.Section]` (or a list of callables
`SECTIONS`, each returning one Section). Results are stored per Python version
under docs/results/, so the report shows every section measured on every
Python version, each with its date and machine.
"""

from __future__ import annotations

import argparse
import dataclasses
import datetime
import importlib
import json
import os
import platform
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
    for module_name in benchmark_modules():
        module = importlib.import_module(module_name)
        for factory in getattr(module, "SECTIONS", []):
            key = getattr(factory, "key", factory.__name__)
            if not only or any(key.startswith(prefix) for prefix in only):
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


def store(section: harness.Section) -> None:
    tag = f"cp{sys.version_info.major}{sys.version_info.minor}"
    os.makedirs(os.path.join(RESULTS, tag), exist_ok=True)
    record = {
        "section": dataclasses.asdict(section),
        "python": platform.python_version(),
        "machine": machine_description(),
        "date": datetime.date.today().isoformat(),
    }
    with open(os.path.join(RESULTS, tag, f"{section.key}.json"), "w") as file:
        json.dump(record, file, indent=1)


def load_results() -> list[dict]:
    records = []
    if not os.path.isdir(RESULTS):
        return records
    for tag in sorted(os.listdir(RESULTS)):
        for name in sorted(os.listdir(os.path.join(RESULTS, tag))):
            with open(os.path.join(RESULTS, tag, name)) as file:
                record = json.load(file)
            data = record["section"]
            data["cases"] = [harness.Case(**case) for case in data["cases"]]
            record["section"] = harness.Section(**data)
            records.append(record)
    return records


def plot(section: harness.Section, python: str) -> str | None:
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        return None
    os.makedirs(PLOTS, exist_ok=True)
    labels = [case.label for case in section.cases]
    ratios = [section.ratio(case.label) for case in section.cases]
    figure, axes = plt.subplots(figsize=(8, 0.45 * len(labels) + 1.2))
    colours = ["#2a7ab9" if not label.startswith(("stdlib", "asyncio", "boost", "janus", "pyzmq", "picologging",
                                                    "loguru", "call_soon", "native GIL", "floor"))
               else "#999999" for label in labels]
    axes.barh(labels[::-1], ratios[::-1], color=colours[::-1])
    axes.axvline(1.0, color="black", linewidth=0.8)
    axes.set_xscale("log")
    axes.set_xlabel(f"throughput relative to {section.reference} (log scale)")
    axes.set_title(textwrap.fill(f"{section.title} (Python {python})", 60), fontsize=10)
    figure.tight_layout()
    name = f"{section.key}-py{python.rsplit('.', 1)[0].replace('.', '')}.png"
    figure.savefig(os.path.join(PLOTS, name), dpi=90)
    plt.close(figure)
    return name


def write_report() -> None:
    records = load_results()
    lines = [
        "# Benchmarks",
        "",
        "Written by `python bench/run.py --report` (see `scripts/run-bench`). Every table was measured in one",
        "process and one run, with zelto and the alternatives side by side; the ratio column is each case's",
        "throughput divided by the reference case of its table, so more is better. Figures on a 2-core virtual",
        "machine swing from run to run: each is the median of several repeats, and the spread is in the",
        "stored results under docs/results/.",
        "",
    ]
    for record in records:
        section = record["section"]
        lines.append(f"## {section.title} — Python {record['python']}")
        lines.append("")
        lines.append(f"Measured {record['date']} on {record['machine']}.")
        if section.description:
            lines += ["", section.description]
        lines += ["", harness.markdown_table(section), ""]
        if section.targets:
            lines += [f"- {target}" for target in section.targets] + [""]
        image = plot(section, record["python"])
        if image:
            lines += [f"![{section.title}](plots/{image})", ""]
    os.makedirs(DOCS, exist_ok=True)
    with open(os.path.join(DOCS, "benchmarks.md"), "w") as file:
        file.write("\n".join(lines))


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="fewer operations and repeats")
    parser.add_argument("--only", action="append", default=[], help="run sections whose key starts with this")
    parser.add_argument("--report", action="store_true", help="store results and rewrite docs/benchmarks.md")
    args = parser.parse_args()

    factories = list(section_factories(args.only))
    if not factories:
        print("no benchmark sections matched", file=sys.stderr)
        return 1
    sections = []
    for factory in harness.progress(factories, "benchmarks"):
        section = factory(args.quick)
        sections.append(section)
        if args.report:
            store(section)
    for section in sections:
        print(harness.text_table(section))
        print()
    if args.report:
        write_report()
        print(f"wrote {os.path.join(DOCS, 'benchmarks.md')}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
