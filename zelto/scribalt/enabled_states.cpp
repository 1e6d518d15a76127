#include "enabled_states.hpp"

#include <array>
#include <cstdint>

#include <pyext/dict_watcher.hpp>

namespace scribalt::py {

namespace {

struct Slot {
    PyObject* dict = nullptr;  // identity only: not held
    bool known = false;        // whether `state` is the dict's yet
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
// before it happens, and forgets the slot: the dict is watched from the
// moment a reading begins. Before, the version tag that each dict carries
// (PEP 509: a private field of the public struct, raised by every change and
// unique to a dict's state) tells a dict unchanged since the reading began.
//
// From 3.13 on nothing is remembered: there, a change to a logger after a
// call was seen to reach no watcher (the test of such changes failed, and
// crashed on a level cache that was gone), which is not understood yet.

#if PY_VERSION_HEX >= 0x030D0000
bool unchanged(const Slot&) noexcept { return false; }

void begin_reading(Slot&, PyObject*, std::uint64_t&) noexcept {}

bool end_reading(Slot&, PyObject*, std::uint64_t) noexcept { return false; }
#elif PY_VERSION_HEX >= 0x030C0000
int forget(PyDict_WatchEvent, PyObject* dict, PyObject*, PyObject*) noexcept
{
    Slot& slot = slot_of(dict);
    if (slot.dict == dict)
        slot.dict = nullptr;
    return 0;
}

// With none to be had, nothing is remembered.
pyext::DictWatcher watcher{forget};

bool unchanged(const Slot&) noexcept { return true; }

// The slot, taken for `dict` from what another dict left there (a slot in
// use holds a dict that is alive: its end would have emptied it).
void begin_reading(Slot& slot, PyObject* dict, std::uint64_t&) noexcept
{
    if (slot.dict && slot.dict != dict)
        watcher.unwatch(slot.dict);
    slot.dict = watcher.watch(dict) ? dict : nullptr;
    slot.known = false;
}

// Whether the slot is still the dict's: no change (and no reading of another
// dict) emptied or took it since the reading began.
bool end_reading(Slot& slot, PyObject* dict, std::uint64_t) noexcept { return slot.dict == dict; }
#else
std::uint64_t version_of(PyObject* dict) noexcept { return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag; }

bool unchanged(const Slot& slot) noexcept { return version_of(slot.dict) == slot.version; }

void begin_reading(Slot&, PyObject* dict, std::uint64_t& version) noexcept { version = version_of(dict); }

// The slot, taken for `dict` as it was when the reading began: a change since
// gave the dict another version. A dict that ended may leave its address in
// a slot; another dict there has another version.
bool end_reading(Slot& slot, PyObject* dict, std::uint64_t version) noexcept
{
    slot.dict = dict;
    slot.version = version;
    return true;
}
#endif

}  // namespace

const EnabledState* remembered_enabled_state(PyObject* dict) noexcept
{
    const Slot& slot = slot_of(dict);
    return slot.dict == dict && slot.known && unchanged(slot) ? &slot.state : nullptr;
}

EnabledStateReading::EnabledStateReading(PyObject* dict) noexcept : dict_(dict)
{
    begin_reading(slot_of(dict), dict, version_);
}

void EnabledStateReading::remember(EnabledState state) const noexcept
{
    Slot& slot = slot_of(dict_);
    if (!end_reading(slot, dict_, version_))
        return;
    slot.state = state;
    slot.known = true;
}

}  // namespace scribalt::py
