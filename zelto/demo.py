"""A short tour of zelto: ``python -m zelto.demo``."""

import importlib

MODULES = (
    "zelto.utils.sockprime.sockprime",
    "zelto.spsc_queue.spsc_queue",
    "zelto.scribalt.scribalt",
    "zelto.utils.ductwell.ductwell",
)


def main() -> None:
    for name in MODULES:
        try:
            module = importlib.import_module(name)
        except ImportError as error:
            print(f"  {name:36} not built yet ({error})")
        else:
            print(f"  {name:36} loaded from {module.__file__}")


if __name__ == "__main__":
    main()
