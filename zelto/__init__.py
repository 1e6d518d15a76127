"""zelto: native logging on spdlog, and a lock-free bridge from native producer threads to Python."""

import os as _os

__all__ = ["get_include"]


def get_include() -> str:
    """Return the directory of zelto's public C++ headers (``#include <zelto/...>``)."""
    return _os.path.join(_os.path.dirname(_os.path.abspath(__file__)), "include")
