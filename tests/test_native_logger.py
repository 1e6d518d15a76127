"""A third-party module logging from its own native thread through
zelto/scribalt.hpp (examples/native_logger), built as a user builds it against
the installed zelto: its records land in the same sinks as Python's."""
import importlib.util
import os
import shutil
import subprocess
import sys
import sysconfig

import pytest

import zelto
from conftest import TESTS_DIR, run_python

EXAMPLE = os.path.join(os.path.dirname(TESTS_DIR), "examples", "native_logger")
COUNT = 200


@pytest.fixture(scope="module")
def example_dir(tmp_path_factory):
    """A directory holding the example's built module."""
    missing = [tool for tool, found in [
        ("scikit-build-core", importlib.util.find_spec("scikit_build_core")),
        ("cmake", importlib.util.find_spec("cmake") or shutil.which("cmake")),
        ("a C++ compiler", shutil.which(os.environ.get("CXX", "c++"))),
    ] if not found]
    if missing:
        pytest.skip(f"cannot build examples/native_logger: {', '.join(missing)} not installed")
    target = str(tmp_path_factory.mktemp("native_logger"))
    build = subprocess.run(
        [sys.executable, "-m", "pip", "install", "--disable-pip-version-check", "--no-build-isolation",
         "--no-deps", "--no-index", "--target", target, EXAMPLE],
        capture_output=True, text=True, timeout=600)
    if build.returncode != 0:
        pytest.fail(f"building examples/native_logger failed:\n{build.stdout}\n{build.stderr}")
    return target


def log_lines(example_dir, log_path, body):
    run_python(f"""
        import sys, threading
        sys.path.insert(0, {example_dir!r})
        import zelto_native_logger as native
        from zelto.scribalt.scribalt import FileHandler, Level, Logger
        log = Logger("mixed", Level.INFO, handlers=[FileHandler({str(log_path)!r}, pattern="%n %v")],
                     set_default=True)
    """ + body, timeout=120)
    return log_path.read_text().splitlines()


def test_native_records_interleave_with_python_records_in_call_order(example_dir, tmp_path):
    lines = log_lines(example_dir, tmp_path / "mixed.log", f"""
        for i in range({COUNT}):
            log.info(f"python {{i}}")
            native.log_from_thread([f"native {{i}} a", f"native {{i}} b"])
        native.log_from_thread(["by name"], name="mixed")
        native.log_from_thread(["unknown name: the default"], name="nobody")
    """)
    expected = [line for i in range(COUNT) for line in (f"python {i}", f"native {i} a", f"native {i} b")]
    expected += ["by name", "unknown name: the default"]
    assert lines == [f"mixed {text}" for text in expected]


def test_a_native_thread_and_python_log_at_once_without_tearing_a_record(example_dir, tmp_path):
    lines = log_lines(example_dir, tmp_path / "mixed.log", f"""
        writer = threading.Thread(target=native.log_from_thread,
                                  args=([f"native {{i}} " + "n" * 200 for i in range({COUNT * 10})],))
        writer.start()
        for i in range({COUNT * 10}):
            log.info(f"python {{i}} " + "p" * 200)
        writer.join()
    """)
    assert len(lines) == COUNT * 20
    for source, filler in [("native", "n"), ("python", "p")]:
        own = [line for line in lines if line.startswith(f"mixed {source} ")]
        assert own == [f"mixed {source} {i} " + filler * 200 for i in range(COUNT * 10)]


def test_bad_arguments_raise_before_a_thread_starts(example_dir):
    result = run_python(f"""
        import sys
        sys.path.insert(0, {example_dir!r})
        import zelto_native_logger as native
        for arguments in [("text",), ([b"bytes"],), ([], 42)]:
            try:
                native.log_from_thread(*arguments)
            except TypeError as error:
                print("TypeError")
    """)
    assert result.stdout.split() == ["TypeError"] * 3


# ---------------------------------------------------------------------------
# The compile-time check of spdlog and fmt in zelto/scribalt.hpp

# Headers that stand in for another spdlog or fmt release, found before the
# real ones.
OTHER_SPDLOG = """
#pragma once
#define SPDLOG_VER_MAJOR 1
#define SPDLOG_VER_MINOR 11
#define SPDLOG_VER_PATCH 0
#define SPDLOG_VERSION (SPDLOG_VER_MAJOR * 10000 + SPDLOG_VER_MINOR * 100 + SPDLOG_VER_PATCH)
"""
OTHER_FMT = """
#include_next <fmt/core.h>
#undef FMT_VERSION
#define FMT_VERSION 100000
"""


@pytest.mark.parametrize("change, message", [
    (None, None),
    ({"spdlog/version.h": OTHER_SPDLOG}, "zelto is built with spdlog 1.10.0"),
    ({"fmt/core.h": OTHER_FMT}, "zelto is built with fmt 9.1.0"),
    ("-UFMT_HEADER_ONLY", "zelto compiles fmt header-only"),
    ("-DSPDLOG_COMPILED_LIB", "zelto compiles spdlog header-only"),
    ("-DSPDLOG_USE_STD_FORMAT", "zelto's spdlog formats with the external fmt"),
    ("-DSPDLOG_NO_ATOMIC_LEVELS", "built without SPDLOG_NO_ATOMIC_LEVELS"),
    ("-DSPDLOG_WCHAR_FILENAMES", "built without SPDLOG_NO_ATOMIC_LEVELS"),
    ("-D_GLIBCXX_USE_CXX11_ABI=0", "the C++11 ABI of libstdc++"),
    ("-D_GLIBCXX_DEBUG", "without _GLIBCXX_DEBUG"),
], ids=["matching", "spdlog-version", "fmt-version", "fmt-compiled", "spdlog-compiled", "std-format",
        "plain-levels", "wide-filenames", "old-string-abi", "debug-containers"])
def test_a_build_that_disagrees_with_zelto_fails_to_compile_and_says_why(tmp_path, change, message):
    compiler = shutil.which(os.environ.get("CXX", "c++"))
    if not compiler:
        pytest.skip("no C++ compiler")
    first, last = [], []  # stand-in headers before zelto's; defines after its flags, to override them
    if isinstance(change, dict):
        for name, text in change.items():
            (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
            (tmp_path / name).write_text(text)
        first.append(f"-I{tmp_path}")
    elif change:
        last.append(change)
    source = tmp_path / "consumer.cpp"
    source.write_text("#include <zelto/scribalt.hpp>\n")
    result = subprocess.run(
        [compiler, "-std=c++20", "-fsyntax-only", *first, *zelto.get_compile_args(), *last,
         f"-I{sysconfig.get_paths()['include']}", str(source)],
        capture_output=True, text=True, timeout=300)
    if message is None:
        assert result.returncode == 0, result.stderr
    else:
        assert result.returncode != 0
        assert message in result.stderr
