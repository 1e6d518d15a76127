"""The wheel as a user gets it: installed into a fresh environment outside the
source tree, with no zelto build there. scripts/test-wheel runs this file in
that environment; ZELTO_SOURCE names the checkout, for the examples only."""
import importlib.metadata
import importlib.util
import os
import re
import subprocess
import sys
import sysconfig
import textwrap

import pytest

import zelto

SOURCE = os.environ["ZELTO_SOURCE"]
EXAMPLES = os.path.join(SOURCE, "examples")


def run(code, cwd, *paths):
    environment = {**os.environ, "PYTHONPATH": os.pathsep.join(paths)}
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], cwd=cwd, env=environment,
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    return result.stdout


def test_zelto_comes_from_the_environment_and_maps_no_spdlog_or_fmt_library(tmp_path):
    assert not os.path.abspath(zelto.__file__).startswith(SOURCE)
    assert zelto.__file__.startswith(sys.prefix)
    maps = run("""
        import zelto.utils.ductwell.ductwell, zelto.scribalt.scribalt
        print(open("/proc/self/maps").read())
    """, tmp_path)
    assert not re.search(r"lib(spdlog|fmt)\.so", maps)


def test_the_wheel_holds_the_package_and_not_the_test_helper_or_the_demo():
    files = {str(path) for path in importlib.metadata.files("zelto")}
    assert "zelto/__init__.py" in files and "zelto/scribalt/scribalt.pyi" in files
    assert [path for path in files if path.startswith("zelto/_testing") or path == "zelto/demo.py"] == []
    assert importlib.util.find_spec("zelto._testing") is None


def test_the_version_and_the_stubs_dependency_come_from_the_metadata():
    assert zelto.__version__ == importlib.metadata.version("zelto")
    assert re.fullmatch(r"\d+\.\d+\.\d+", zelto.__version__)
    requirements = importlib.metadata.requires("zelto") or []
    assert any(re.match(r"typing[_-]extensions\b", requirement) for requirement in requirements)


def test_the_installed_stubs_agree_with_the_modules_and_type_a_users_program(tmp_path):
    modules = ["zelto.scribalt.scribalt", "zelto.utils.ductwell.ductwell", "zelto.spsc_queue.spsc_queue",
               "zelto.utils.sockprime.sockprime"]
    allowlist = os.path.join(SOURCE, "tests", "stubtest-allowlist.txt")
    stubtest = subprocess.run([sys.executable, "-m", "mypy.stubtest", "--allowlist", allowlist, *modules],
                              cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert stubtest.returncode == 0, stubtest.stdout + stubtest.stderr

    program = os.path.join(SOURCE, "tests", "typed_user_program.py")
    mypy = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-error-summary", program],
                          cwd=tmp_path, capture_output=True, text=True, timeout=600)
    reported = {int(line.split(":")[1]) for line in mypy.stdout.splitlines() if ": error:" in line}
    with open(program, encoding="utf-8") as file:
        marked = {number for number, line in enumerate(file, 1) if line.rstrip().endswith("# error")}
    assert reported == marked, mypy.stdout + mypy.stderr


def test_logging_to_a_file(tmp_path):
    run("""
        import logging
        from zelto.scribalt.scribalt import FileHandler, Level, Logger
        log = Logger("smoke", Level.INFO, handlers=[FileHandler("smoke.log", pattern="[%l] %v")], set_default=True)
        log.info("from the wheel")
        logging.getLogger("stdlib").warning("through the standard logging package")
    """, tmp_path)
    assert (tmp_path / "smoke.log").read_text().splitlines() == [
        "[info] from the wheel", "[warning] through the standard logging package"]


def test_spdlog_and_fmt_headers_come_only_from_the_wheel(tmp_path):
    """The compiler's list of the headers it opened (-H) for the native logging
    example: every spdlog and fmt header is the wheel's."""
    compile_command = [os.environ.get("CXX", "c++"), "-std=c++20", "-H", "-fsyntax-only",
                       *zelto.get_compile_args(), f"-I{sysconfig.get_paths()['include']}",
                       os.path.join(EXAMPLES, "native_logger", "native_logger.cpp")]
    result = subprocess.run(compile_command, capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    opened = [line.lstrip(".").strip() for line in result.stderr.splitlines() if re.match(r"^\.+ ", line)]
    third_party = [os.path.realpath(path) for path in opened if re.search(r"(^|/)(spdlog|fmt)/", path)]
    include = os.path.realpath(zelto.get_include())
    assert any("/spdlog/" in path for path in third_party) and any("/fmt/" in path for path in third_party)
    assert [path for path in third_party if not path.startswith(include + os.sep)] == []


@pytest.fixture(scope="module")
def built_examples(tmp_path_factory):
    """examples/producer and examples/native_logger, built against the installed wheel."""
    target = str(tmp_path_factory.mktemp("examples"))
    for example in ("producer", "native_logger"):
        build = subprocess.run(
            [sys.executable, "-m", "pip", "install", "--disable-pip-version-check", "--no-build-isolation",
             "--no-deps", "--no-index", "--target", target, os.path.join(EXAMPLES, example)],
            capture_output=True, text=True, timeout=600)
        assert build.returncode == 0, build.stdout + build.stderr
    return target


def test_a_native_producer_reaches_a_dispatcher(built_examples, tmp_path):
    output = run("""
        import time
        import zelto_producer
        from zelto.utils.ductwell.ductwell import SyncDispatcher
        received = []
        dispatcher = SyncDispatcher(received.append)
        dispatcher.setup()
        producer = zelto_producer.Producer(dispatcher, 1000, size=8)
        producer.wait()
        deadline = time.monotonic() + 60
        while len(received) < 1000 and time.monotonic() < deadline:
            time.sleep(0.01)
        dispatcher.close()
        print(producer.stored, len(received), received[:2])
    """, tmp_path, built_examples)
    assert output.split(maxsplit=2) == ["1000", "1000", "[b'00000000', b'00000001']\n"]


def test_native_records_interleave_with_python_records(built_examples, tmp_path):
    run("""
        import zelto_native_logger as native
        from zelto.scribalt.scribalt import FileHandler, Level, Logger
        log = Logger("mixed", Level.INFO, handlers=[FileHandler("mixed.log", pattern="%n [%l] %v")],
                     set_default=True)
        for i in range(100):
            log.info(f"python {i}")
            native.log_from_thread([f"native {i}"])
    """, tmp_path, built_examples)
    lines = (tmp_path / "mixed.log").read_text().splitlines()
    assert lines == [f"mixed [info] {source} {i}" for i in range(100) for source in ("python", "native")]
