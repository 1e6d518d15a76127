"""Importing the message bridge: its dependencies, its binding to SPSCQueue,
and the import rules every module follows."""
import re

import pytest

from conftest import import_in_second_interpreter, run_python


def test_module_creates_its_logger_and_tables():
    from zelto.scribalt import DefaultLogger
    from zelto.utils.ductwell import ductwell

    assert type(ductwell.logger) is DefaultLogger
    for cls in (ductwell.CBufferView, ductwell.ZelPipe):
        assert type(cls.__dict__["__pyx_vtable__"]).__name__ == "PyCapsule"
    assert ductwell.CBufferView.__doc__ == "CBufferView(int msg_kind=4) -> None"
    assert ductwell.ZelPipe.__doc__ == (
        "ZelPipe(size_t capacity=16384, size_t slot_size=2048, bool zerocopy=False, bool overwrite=False, "
        "bool block_on_full=False, bool variable_size=False)")


def test_docstrings_spell_the_queue_options_as_the_constructors_read_them():
    # _queue_options: per class, the (name, type, default) of each queue
    # option its constructor reads, in its signature's order. The stubs
    # follow the docstrings (test_stubs.py), so they follow this too.
    from zelto.utils.ductwell import ductwell

    described = ductwell._queue_options
    assert sorted(described) == ["AsyncDispatcher", "AsyncQueue", "BatchDispatcher", "SyncDispatcher", "ZelPipe"]
    for class_name, options in described.items():
        signature_line = getattr(ductwell, class_name).__doc__
        parameters = re.fullmatch(rf"{class_name}\((.*)\)", signature_line)[1].split(", ")
        names = {name for name, _, _ in options}
        spelled = [parameter for parameter in parameters if parameter.partition("=")[0].split()[-1] in names]
        assert spelled == [f"{kind} {name}={default!r}" for name, kind, default in options], class_name


# What replaces zelto.spsc_queue.spsc_queue before the bridge is imported,
# and how the import ends.
BINDINGS = [
    ("None", "ModuleNotFoundError"),
    ("types.SimpleNamespace()", "AttributeError: 'types.SimpleNamespace' object has no attribute 'SPSCQueue'"),
    ("types.SimpleNamespace(SPSCQueue=42)",
     "TypeError: zelto.spsc_queue.spsc_queue.SPSCQueue is not a type object"),
    ("types.SimpleNamespace(SPSCQueue=type('SPSCQueue', (), {'__pyx_vtable__': vtable}))",
     "ValueError: zelto.spsc_queue.spsc_queue.SPSCQueue size changed, may indicate binary incompatibility. "
     "Expected 232 from C header, got"),
    ("types.SimpleNamespace(SPSCQueue=type('SPSCQueue', (real.SPSCQueue,), {'__slots__': ('extra',)}))",
     "imported with RuntimeWarning: zelto.spsc_queue.spsc_queue.SPSCQueue size changed"),
    ("types.SimpleNamespace(SPSCQueue=type('SPSCQueue', (real.SPSCQueue,), {'__slots__': ()}))",
     "imported without warnings"),
]


@pytest.mark.parametrize("replacement, outcome", BINDINGS)
def test_binding_to_the_queue_type(replacement, outcome):
    result = run_python(f"""
        import sys, types, warnings
        from zelto.spsc_queue import spsc_queue as real
        vtable = real.SPSCQueue.__dict__["__pyx_vtable__"]
        sys.modules["zelto.spsc_queue.spsc_queue"] = {replacement}
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                import zelto.utils.ductwell.ductwell
            except Exception as error:
                print(f"{{type(error).__name__}}: {{error}}")
            else:
                if caught:
                    print(f"imported with {{caught[0].category.__name__}}: {{caught[0].message}}")
                else:
                    print("imported without warnings")
    """)
    assert result.stdout.startswith(outcome)


def test_second_interpreter_is_refused():
    outcome = import_in_second_interpreter("zelto.utils.ductwell.ductwell")
    assert "ImportError" in outcome
    assert ("Interpreter change detected - this module can only be loaded "
            "into one interpreter per process.") in outcome
