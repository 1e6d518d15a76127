"""The benchmark report generator (bench/run.py): which stored run each table
comes from, the ring's rows per machine kind, and the README's quotes."""
import importlib.util
import json
import os
import subprocess
import sys

import pytest

from conftest import TESTS_DIR

BENCH = os.path.join(os.path.dirname(TESTS_DIR), "bench")


@pytest.fixture
def run_module(tmp_path, monkeypatch):
    """bench/run.py, writing into tmp_path instead of docs/ and README.md."""
    monkeypatch.syspath_prepend(BENCH)
    found = importlib.util.spec_from_file_location("bench_run_under_test", os.path.join(BENCH, "run.py"))
    module = importlib.util.module_from_spec(found)
    monkeypatch.setitem(sys.modules, found.name, module)  # its dataclasses look themselves up there
    found.loader.exec_module(module)
    docs = tmp_path / "docs"
    monkeypatch.setattr(module, "DOCS", str(docs))
    monkeypatch.setattr(module, "RESULTS", str(docs / "results"))
    monkeypatch.setattr(module, "PLOTS", str(docs / "plots"))
    monkeypatch.setattr(module, "README", str(tmp_path / "README.md"))
    return module


def section(harness, key, reference_rate, other_rate, title=None):
    result = harness.Section(key=key, title=title or f"Table {key}", unit="messages", reference="reference")
    result.cases = [harness.Case("reference", reference_rate), harness.Case("zelto", other_rate)]
    return result


def store_run(run_module, sections, *, python, cores, machine, started):
    run_module.store(sections, run_module.Run(started=started, machine=machine, cores=cores, python=python))


def test_each_python_version_shows_its_last_run_and_the_ring_a_row_per_machine_kind(run_module):
    harness = run_module.harness
    store_run(run_module, [section(harness, "old_only", 1e6, 2e6), section(harness, "queue_64", 10, 20)],
              python="3.10.13", cores=2, machine="small box, 2 cores", started="2026-12-16T10:00:00")
    # A later 3.10 run on another machine replaces the whole 3.10 run, but not the 2-core ring rows.
    store_run(run_module, [section(harness, "logging", 1e6, 3e6), section(harness, "queue_64", 10, 40)],
              python="3.10.13", cores=15, machine="big box, 15 cores", started="2026-12-31T10:00:00")
    store_run(run_module, [section(harness, "logging", 1e6, 5e6)],
              python="3.12.1", cores=2, machine="small box, 2 cores", started="2027-01-02T10:00:00")
    run_module.write_report()
    report = open(os.path.join(run_module.DOCS, "benchmarks.md"), encoding="utf-8").read()

    assert "old_only" not in report
    assert report.count("## Table logging — Python") == 2
    py310 = report.split("## Table logging — Python 3.10.13", 1)[1].split("## ", 1)[0]
    assert "Measured 2026-12-31 on big box, 15 cores." in py310 and "| zelto | 3.00 M |" in py310
    py312 = report.split("## Table logging — Python 3.12.1", 1)[1].split("## ", 1)[0]
    assert "Measured 2027-01-02 on small box, 2 cores." in py312 and "5.00x" in py312

    ring = report.split("## Table queue_64", 1)[1]
    assert "- 2 cores: small box, 2 cores, 2026-12-16" in ring and "- 15 cores: big box, 15 cores, 2026-12-31" in ring
    rows = [line for line in ring.splitlines() if line.startswith("| zelto")]
    assert rows == ["| zelto, 2 cores | 20.0  | 50.00 ms | 2.00x |", "| zelto, 15 cores | 40.0  | 25.00 ms | 4.00x |"]


def test_the_readme_quotes_are_rewritten_from_the_named_table(run_module):
    harness = run_module.harness
    idle = section(harness, "dispatchers_idle", 1e6, 4e6, title="Idle")
    idle.cases.append(harness.Case("unquoted", 1.0))
    store_run(run_module, [idle], python="3.10.13", cores=15, machine="big box", started="2026-12-31T1")
    readme = ("before\n<!-- quote cp310 dispatchers_idle: zelto -->\nstale figures\n<!-- end quote -->\n"
              "<!-- quote cp311 dispatchers_idle: zelto -->\nkept: nothing stored for 3.11\n<!-- end quote -->\nafter\n")
    with open(run_module.README, "w", encoding="utf-8") as file:
        file.write(readme)
    run_module.write_report()
    text = open(run_module.README, encoding="utf-8").read()
    assert text == readme.replace("stale figures\n", (
        'From "Idle — Python 3.10.13" in [docs/benchmarks.md](docs/benchmarks.md), measured 2026-12-31 on big box:\n'
        "\n"
        "| case | messages/s | per operation | vs reference |\n"
        "|---|---:|---:|---:|\n"
        "| reference | 1.00 M | 1.00 µs | 1.00x |\n"
        "| zelto | 4.00 M | 250 ns | 4.00x |\n"))


@pytest.mark.parametrize("arguments", [["--report", "--only", "logging"], ["--report", "--quick"]])
def test_a_report_is_made_only_from_a_whole_run(arguments):
    result = subprocess.run([sys.executable, os.path.join(BENCH, "run.py"), *arguments],
                            capture_output=True, text=True, timeout=120, cwd=BENCH)
    assert result.returncode == 2 and "--report measures every section in full" in result.stderr


@pytest.mark.parametrize("only, expected", [
    (["logging"], ["logging_file", "logging_rotating", "logging_disabled", "stdlib_logging_file"]),  # the family
    (["logging_"], ["logging_file", "logging_rotating", "logging_disabled"]),  # a key prefix
    (["queue", "dispatchers_idle"], ["dispatchers_idle", "queue_512", "queue_64", "queue_8"]),
])
def test_only_picks_a_family_or_the_keys_with_a_prefix(run_module, only, expected):
    keys = [getattr(factory, "key", factory.__name__) for factory in run_module.section_factories(only)]
    assert sorted(keys) == sorted(expected)
