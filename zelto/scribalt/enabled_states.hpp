// What Logger.isEnabledFor() reads of a logger's own attributes, remembered
// for the last loggers called while their instance dicts stay as they were:
// a call then costs one lookup in the logger's level cache.
#pragma once

#include <Python.h>

#include <cstdint>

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

// The reading of a state from `dict`, begun before the first lookup: a
// lookup may run Python code (a key's __eq__) that changes the dict, and
// what was read before such a change is not remembered. With the GIL held.
class EnabledStateReading {
public:
    explicit EnabledStateReading(PyObject* dict) noexcept;

    // Remembers `state`, read from the dict since this began, in place of
    // what another dict left in its place, unless the dict changed since.
    // Remembers nothing when the dict's changes cannot be watched.
    void remember(EnabledState state) const noexcept;

private:
    PyObject* dict_;
    std::uint64_t version_ = 0;  // the dict's version tag when the reading began (before 3.12)
};

}  // namespace scribalt::py
