import importlib
import os
import sys

import pytest

import zelto
from conftest import import_in_second_interpreter, run_python


def test_get_include_points_at_the_public_headers():
    include = zelto.get_include()
    assert os.path.isfile(os.path.join(include, "zelto", "import.hpp"))


def test_sockprime_imports_twice_and_defines_nothing():
    module = importlib.import_module("zelto.utils.sockprime.sockprime")
    again = importlib.import_module("zelto.utils.sockprime.sockprime")
    assert module is again
    own = {name for name in vars(module) if not (name.startswith("__") and name.endswith("__"))}
    assert own == set()


def test_reimport_after_removal_gives_the_initialised_module():
    run_python("""
        import sys
        import zelto.utils.sockprime.sockprime as first
        del sys.modules["zelto.utils.sockprime.sockprime"]
        import zelto.utils.sockprime.sockprime as second
        assert first is second
    """)


@pytest.mark.parametrize("module", ["zelto.utils.sockprime.sockprime", "zelto.spsc_queue.spsc_queue",
                                    "zelto.scribalt.scribalt"])
def test_second_interpreter_is_refused(module):
    outcome = import_in_second_interpreter(module)
    assert "ImportError" in outcome
    assert ("Interpreter change detected - this module can only be loaded "
            "into one interpreter per process.") in outcome


def test_the_version_is_the_installed_distributions():
    import importlib.metadata

    try:
        installed = importlib.metadata.version("zelto")
    except importlib.metadata.PackageNotFoundError:  # a staged tree (the sanitizer runs)
        installed = "0+unknown"
    assert zelto.__version__ == installed
    assert "__version__" in zelto.__all__
    with pytest.raises(AttributeError, match="no attribute 'version'"):
        zelto.version
