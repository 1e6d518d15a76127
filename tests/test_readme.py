"""The READMEs as a reader uses them: every Python block runs as pasted, each
in a fresh interpreter in a directory of its own (a block that imports the
example producer gets it built first, as the README says), and prints what its
comments promise; the benchmark figures the README quotes are the report's."""
import os
import re
import subprocess
import sys
from dataclasses import dataclass

import pytest

from conftest import ROOT

READMES = ["README.md", os.path.join("examples", "producer", "README.md")]
REPORT = os.path.join(ROOT, "docs", "benchmarks.md")


@dataclass
class Block:
    readme: str
    line: int  # of the opening fence
    lead: str  # the heading or bold paragraph opening before it
    code: str

    def __str__(self):
        return f"{self.readme}:{self.line}"


def python_blocks(readme: str) -> list[Block]:
    blocks, code, start, lead = [], None, 0, ""
    with open(os.path.join(ROOT, readme), encoding="utf-8") as file:
        for number, line in enumerate(file, 1):
            if code is None and line.rstrip() == "```python":
                code, start = [], number
            elif code is not None and line.rstrip() == "```":
                blocks.append(Block(readme, start, lead, "".join(code)))
                code = None
            elif code is not None:
                code.append(line)
            elif line.startswith(("#", "**")):
                lead = line.strip()
    assert code is None, f"{readme}:{start}: a Python block without its closing fence"
    return blocks


BLOCKS = [block for readme in READMES for block in python_blocks(readme)]


def promised_output(code: str) -> list[str]:
    """The lines a block's comments say it prints: `print(...)  # sync: 100000 0 100000`."""
    return [match[1].strip() for match in re.finditer(r"^\s*print\(.*\)\s+#\s*(.+)$", code, re.M)]


def line_of(code: str, text: str) -> int:
    [number] = [number for number, line in enumerate(code.splitlines(), 1) if text in line]
    return number


def check_locations(code: str, output: str) -> None:
    """The block under "The reported line is the caller's caller" shows what
    the paragraph says: the caller's caller, a module-level call itself, and
    threading's run for a thread's target."""
    lines = output.splitlines()
    call_in_run = line_of(code, "connect(log)            # <-")
    module_level = line_of(code, 'log.info("at module level")')
    assert f"connecting: snippet.py:{call_in_run} run" in lines, output
    assert f"at module level: snippet.py:{module_level} <module>" in lines, output
    assert any(re.fullmatch(r"connecting: threading\.py:\d+ run", line) for line in lines), output


SPECIFIC_CHECKS = {"**The reported line is the caller's caller.**": check_locations}


def unrun_fences(readme: str) -> list[str]:
    """The opening fences other than ```python (each such block runs below)
    and ```cpp: an indented fence, or one tagged ```py or not at all, would
    hide a Python block from the test."""
    unrun, inside = [], False
    with open(os.path.join(ROOT, readme), encoding="utf-8") as file:
        for number, line in enumerate(file, 1):
            if not line.lstrip().startswith("```"):
                continue
            if not inside and line.rstrip() not in ("```python", "```cpp"):
                unrun.append(f"{readme}:{number}: {line.strip()}")
            inside = not inside
    return unrun


def test_the_readmes_have_their_blocks():
    assert [fence for readme in READMES for fence in unrun_fences(readme)] == []
    assert {block.readme for block in BLOCKS} == set(READMES)
    assert len([block for block in BLOCKS if "zelto_producer" in block.code]) >= 3
    for lead in SPECIFIC_CHECKS:
        assert any(block.lead.startswith(lead) for block in BLOCKS), lead


@pytest.mark.parametrize("block", BLOCKS, ids=str)
def test_a_python_block_runs_as_pasted(block, tmp_path, request):
    python_path = [request.getfixturevalue("example_producer_dir")] if "zelto_producer" in block.code else []
    python_path += filter(None, [os.environ.get("PYTHONPATH")])
    script = tmp_path / "snippet.py"
    script.write_text(block.code, encoding="utf-8")
    result = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True,
                            timeout=300, env={**os.environ, "PYTHONPATH": os.pathsep.join(python_path)})
    assert result.returncode == 0, f"{block} failed:\n{result.stdout}\n{result.stderr}"
    printed = [line.strip() for line in result.stdout.splitlines()]
    for promised in promised_output(block.code):
        assert promised in printed, f"{block} promises {promised!r}; it printed:\n{result.stdout}"
    for lead, check in SPECIFIC_CHECKS.items():
        if block.lead.startswith(lead):
            check(block.code, result.stdout)


def test_the_logging_quick_start_writes_its_file_as_described(tmp_path):
    [block] = [block for block in BLOCKS if 'FileHandler("app.log", level=Level.INFO' in block.code]
    subprocess.run([sys.executable, "-c", block.code], cwd=tmp_path, check=True, capture_output=True, timeout=120)
    log_file = (tmp_path / "app.log").read_text()
    assert "[info] ready (<string>:" in log_file and "a standard logging record" in log_file
    assert "connecting" not in log_file and "\033" not in log_file


# ---------------------------------------------------------------------------
# The README's quotes of the benchmark report


def report_sections() -> dict[str, str]:
    with open(REPORT, encoding="utf-8") as file:
        parts = file.read().split("\n## ")[1:]
    return {part.split("\n", 1)[0]: part for part in parts}


def readme_quotes() -> list[tuple[str, str]]:
    with open(os.path.join(ROOT, "README.md"), encoding="utf-8") as file:
        text = file.read()
    return re.findall(r"<!-- quote (cp\d+ \w+): .*? -->\n(.*?)<!-- end quote -->", text, re.S)


def test_the_readme_quotes_the_report_word_for_word():
    quotes = readme_quotes()
    assert quotes, "the README quotes no table of the report"
    sections = report_sections()
    for name, quote in quotes:
        match = re.match(r'From "(.+?)" in \[docs/benchmarks\.md\]\(docs/benchmarks\.md\), measured (\S+) on (.+):\n',
                         quote)
        assert match, f"the quote of {name} does not name its table"
        title, date, machine = match.groups()
        assert title in sections, f"the quote of {name} names {title!r}, which the report lacks"
        assert f"Measured {date} on {machine}." in sections[title]
        rows = [line for line in quote.splitlines() if line.startswith("| ")]
        assert len(rows) >= 3 and all(row in sections[title].splitlines() for row in rows), name
