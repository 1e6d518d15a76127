from .scribalt import DefaultLogger

__all__ = ["DefaultLogger"]
