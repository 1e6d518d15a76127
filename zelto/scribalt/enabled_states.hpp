// What Logger.isEnabledFor() reads of a logger's own attributes, remembered
// for the last loggers called while their instance dicts stay as they were:
// a call then costs one lookup in the logger's level cache.
#pragma once

#include <Python.h>

namespace scribalt::py {

// A logger's `disabled` and its level cache (`_cache`, an exact dict,
// borrowed from the instance dict), found plain: no isEnabledFor() of the
// instance's own, `disabled` exactly True or False.
struct EnabledState {
    bool disabled;
    PyObject* cache;
};

// The state remembered for `dict`, a logger's instance dict, when the dict
// has not changed since; null otherwise. With the GIL held.
const EnabledState* remembered_enabled_state(PyObject* dict) noexcept;

// Remembers `state`, read from `dict` just now, in place of what another
// dict left in its place. Remembers nothing when the dict's changes cannot
// be watched.
void remember_enabled_state(PyObject* dict, EnabledState state) noexcept;

}  // namespace scribalt::py
