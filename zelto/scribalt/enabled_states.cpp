#include "enabled_states.hpp"

#include <array>
#include <cstdint>

namespace scribalt::py {

namespace {

struct Slot {
    PyObject* dict = nullptr;  // identity only: not held
    EnabledState state{};
#if PY_VERSION_HEX < 0x030C0000
    std::uint64_t version = 0;
#endif
};

// A few loggers, each in the slot its dict's address picks. Touched with the
// GIL held.
std::array<Slot, 16> slots{};

Slot& slot_of(PyObject* dict) noexcept
{
    const auto address = reinterpret_cast<std::uintptr_t>(dict) >> 4;  // objects are 16-byte aligned
    return slots[(address ^ (address >> 5)) % slots.size()];
}

// ---- noticing a change ------------------------------------------------------------------------
//
// From 3.12 on a dict watcher hears of every change (and of the dict's end)
// before it happens, and forgets the slot. Before, the version tag that each
// dict carries (PEP 509: a private field of the public struct, raised by
// every change and unique to a dict's state) tells a dict unchanged.

#if PY_VERSION_HEX >= 0x030C0000
constexpr int no_watcher = -2;
int watcher_id = -1;  // -1: not asked for yet

int forget(PyDict_WatchEvent, PyObject* dict, PyObject*, PyObject*) noexcept
{
    Slot& slot = slot_of(dict);
    if (slot.dict == dict)
        slot.dict = nullptr;
    return 0;
}

bool unchanged(const Slot&) noexcept { return true; }

bool start_watching(Slot& slot, PyObject* dict) noexcept
{
    if (watcher_id == -1) {
        watcher_id = PyDict_AddWatcher(forget);
        if (watcher_id < 0) {  // all taken by others: nothing is remembered
            PyErr_Clear();
            watcher_id = no_watcher;
        }
    }
    if (watcher_id == no_watcher)
        return false;
    if (PyDict_Watch(watcher_id, dict) < 0) {
        PyErr_Clear();
        return false;
    }
    slot.dict = dict;
    return true;
}

// A slot in use holds a dict that is alive: its end would have emptied it.
void stop_watching(const Slot& slot) noexcept
{
    if (PyDict_Unwatch(watcher_id, slot.dict) < 0)
        PyErr_Clear();
}
#else
std::uint64_t version_of(PyObject* dict) noexcept { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }

bool unchanged(const Slot& slot) noexcept { return version_of(slot.dict) == slot.version; }

bool start_watching(Slot& slot, PyObject* dict) noexcept
{
    slot.dict = dict;
    slot.version = version_of(dict);
    return true;
}

// A dict that ended may leave its address in a slot; another dict there has
// another version.
void stop_watching(const Slot&) noexcept {}
#endif

}  // namespace

const EnabledState* remembered_enabled_state(PyObject* dict) noexcept
{
    const Slot& slot = slot_of(dict);
    return slot.dict == dict && unchanged(slot) ? &slot.state : nullptr;
}

void remember_enabled_state(PyObject* dict, EnabledState state) noexcept
{
    Slot& slot = slot_of(dict);
    if (slot.dict && slot.dict != dict)
        stop_watching(slot);
    slot.dict = nullptr;
    if (start_watching(slot, dict))
        slot.state = state;
}

}  // namespace scribalt::py
