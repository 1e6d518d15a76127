"""Starts the platform socket layer once per process where it needs starting;
importing the module is its whole use."""
