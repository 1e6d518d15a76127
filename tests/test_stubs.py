"""The type stubs beside the extension modules (zelto/**/*.pyi) against the
built modules: mypy's stubtest for what exists, and the signature lines of the
docstrings for the parameters, which native functions do not expose."""
import ast
import importlib
import os
import re
import subprocess
import sys
import sysconfig

import pytest

import zelto
from conftest import TESTS_DIR

MODULES = [
    "zelto.scribalt.scribalt",
    "zelto.utils.ductwell.ductwell",
    "zelto.spsc_queue.spsc_queue",
    "zelto.utils.sockprime.sockprime",
]
ALLOWLIST = os.path.join(TESTS_DIR, "stubtest-allowlist.txt")
PACKAGE_DIR = os.path.dirname(os.path.abspath(zelto.__file__))


def test_the_package_is_marked_typed():
    assert os.path.isfile(os.path.join(PACKAGE_DIR, "py.typed"))


def run_mypy(tool, *arguments, cwd):
    pytest.importorskip("mypy", reason="mypy is not installed (scripts/requirements-dev.txt has it)")
    # mypy reads stubs from files, not through the import system: from the
    # installed package, or from the source tree of an editable install.
    root = os.path.dirname(PACKAGE_DIR)
    installed = root in {sysconfig.get_path("purelib"), sysconfig.get_path("platlib")}
    return subprocess.run(
        [sys.executable, "-m", tool, *arguments],
        capture_output=True, text=True, timeout=600,
        cwd=cwd,  # where mypy leaves its cache
        env={**os.environ, **({} if installed else {"MYPYPATH": root})},
    )


def test_stubtest_finds_the_stubs_and_the_modules_in_agreement(tmp_path):
    result = run_mypy("mypy.stubtest", "--allowlist", ALLOWLIST, *MODULES, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


USER_PROGRAM = os.path.join(TESTS_DIR, "typed_user_program.py")


def lines_marked_as_errors(program):
    with open(program, encoding="utf-8") as file:
        return {number for number, line in enumerate(file, 1) if line.rstrip().endswith("# error")}


def test_a_user_program_type_checks_strictly_and_its_mistakes_are_reported(tmp_path):
    result = run_mypy("mypy", "--strict", "--no-error-summary", USER_PROGRAM, cwd=tmp_path)
    reported = {int(line.split(":")[1]) for line in result.stdout.splitlines() if ": error:" in line}
    assert reported == lines_marked_as_errors(USER_PROGRAM), result.stdout + result.stderr


# ---------------------------------------------------------------------------
# Parameters: every stubbed function, method and constructor whose runtime
# docstring starts with its signature line, e.g.
#   "AsyncDispatcher.setup(self, str host='127.0.0.1', int recvbuf=16777216) -> void"

UNKNOWN = object()  # a default written as `...` in the stub, or not a literal in the docstring
REQUIRED = object()


def literal(text_or_node):
    try:
        value = ast.literal_eval(text_or_node)
    except (ValueError, SyntaxError):  # Level.TRACE, say
        return UNKNOWN
    return UNKNOWN if value is Ellipsis else (type(value), value)


def documented_parameters(doc, name):
    """[(name, default)] from the docstring's signature line, or None without one."""
    match = re.match(rf"(?:\w+\.)?{re.escape(name)}\((.*)\)(?: -> .*)?$", (doc or "").split("\n", 1)[0])
    if not match:
        return None
    parameters = []
    for parameter in re.findall(r"(?:[^,']|'[^']*')+", match[1]):
        declaration, has_default, default = parameter.strip().partition("=")
        parameter_name = declaration.split()[-1]
        if parameter_name != "self":
            parameters.append((parameter_name, literal(default) if has_default else REQUIRED))
    return parameters


def stub_parameters(function, method):
    arguments = function.args
    positional = arguments.posonlyargs + arguments.args
    defaults = [REQUIRED] * (len(positional) - len(arguments.defaults)) + [literal(d) for d in arguments.defaults]
    parameters = [(argument.arg, default) for argument, default in zip(positional, defaults)]
    del parameters[:method]  # self or cls
    if arguments.vararg:
        parameters.append(("*" + arguments.vararg.arg, REQUIRED))
    elif arguments.kwonlyargs:
        parameters.append(("*", REQUIRED))
    parameters += [(argument.arg, REQUIRED if default is None else literal(default))
                   for argument, default in zip(arguments.kwonlyargs, arguments.kw_defaults)]
    return parameters


def stubbed_callables():
    """(module, qualified name, stub function, whether a method, runtime object) for each stubbed callable."""
    for module_name in MODULES:
        module = importlib.import_module(module_name)
        stub_file = os.path.join(PACKAGE_DIR, *module_name.split(".")[1:]) + ".pyi"
        with open(stub_file, encoding="utf-8") as stub:
            tree = ast.parse(stub.read())
        for node in tree.body:
            if isinstance(node, ast.FunctionDef):
                yield module_name, node.name, node, False, getattr(module, node.name)
            elif isinstance(node, ast.ClassDef):
                cls = getattr(module, node.name)
                for item in node.body:
                    if isinstance(item, (ast.FunctionDef, ast.AsyncFunctionDef)):
                        constructor = item.name in ("__init__", "__new__")
                        runtime = cls if constructor and cls.__doc__ else getattr(cls, item.name)
                        yield module_name, f"{node.name}.{item.name}", item, True, runtime


def signature_mismatch(function, method, runtime):
    """What differs, "" for nothing, or None when the runtime docstring has no signature line."""
    documented = documented_parameters(runtime.__doc__,
                                       runtime.__name__ if isinstance(runtime, type) else function.name)
    if documented is None:
        return None
    stubbed = stub_parameters(function, method)
    if [n for n, _ in stubbed] != [n for n, _ in documented]:
        return f"parameters {[n for n, _ in stubbed]} in the stub, {[n for n, _ in documented]} at runtime"
    for (parameter, stub_default), (_, runtime_default) in zip(stubbed, documented):
        required = (stub_default is REQUIRED, runtime_default is REQUIRED)
        if required[0] != required[1]:
            return f"{parameter} is {'required' if required[0] else 'optional'} in the stub only"
        if UNKNOWN not in (stub_default, runtime_default) and stub_default != runtime_default:
            return f"{parameter} defaults to {stub_default[1]!r} in the stub, {runtime_default[1]!r} at runtime"
    return ""


def test_stubbed_parameters_follow_the_documented_signatures():
    checked, mismatches = [], []
    for module_name, qualified_name, function, method, runtime in stubbed_callables():
        mismatch = signature_mismatch(function, method, runtime)
        if mismatch is not None:
            checked.append(qualified_name)
        if mismatch:
            mismatches.append(f"{module_name}.{qualified_name}: {mismatch}")
    assert mismatches == []
    # The check must not pass by finding nothing to compare.
    for expected in ["Logger.__new__", "FileHandler.__init__", "DefaultLogger.info", "PyLogHandler.__init__",
                     "setup_socket", "SyncDispatcher.__init__", "AsyncDispatcher.setup", "AsyncQueue.__init__",
                     "AsyncQueue.shutdown", "ZelPipe.__init__", "CBufferView.__new__", "SPSCQueue.__new__",
                     "SPSCQueue.close", "LoggingHandler.__init__", "capture_logging"]:
        assert expected in checked
