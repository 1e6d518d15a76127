"""zelto: native logging on spdlog, and a lock-free bridge from native producer threads to Python."""

import os as _os

__all__ = ["__version__", "get_include", "get_compile_args"]


# Type checkers read the name TYPE_CHECKING as true (typing.TYPE_CHECKING would
# cost an import of typing). They see __version__ declared and no module
# __getattr__, which would make every misspelt attribute of zelto a str.
TYPE_CHECKING = False
if TYPE_CHECKING:
    __version__: str
else:

    def __getattr__(name: str) -> str:
        # The version is the installed distribution's, read on first use so
        # that importing zelto does not pay for importlib.metadata.
        if name == "__version__":
            from importlib import metadata

            try:
                version = metadata.version("zelto")
            except metadata.PackageNotFoundError:  # a tree that was never installed
                version = "0+unknown"
            globals()["__version__"] = version
            return version
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


del TYPE_CHECKING


def get_include() -> str:
    """Return the directory of zelto's public C++ headers (``#include <zelto/...>``).

    An installed wheel also keeps there the spdlog and fmt headers it was built
    with, which a module using ``zelto/scribalt.hpp`` must compile against.
    """
    return _os.path.join(_os.path.dirname(_os.path.abspath(__file__)), "include")


def get_compile_args() -> list[str]:
    """Return the compiler flags for a native module built against zelto's headers.

    They put ``get_include()`` first on the include path and configure spdlog
    and fmt as zelto compiled them (header-only); ``zelto/scribalt.hpp``
    refuses to compile with any other spdlog or fmt, or another configuration.
    Link no spdlog or fmt library.
    """
    return [f"-I{get_include()}", "-DFMT_HEADER_ONLY"]
