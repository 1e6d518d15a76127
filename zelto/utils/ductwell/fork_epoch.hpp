// Which process an object was made in. Memory that a parent's thread or event
// loop was consuming reaches a forked child as a copy that nobody there will
// consume, so an object records the epoch it was made in and refuses work in
// another. No GIL needed.
#pragma once

#include <cstdint>

namespace ductwell {

// Starts counting forks; at import, with the GIL (later calls do nothing).
// Throws PythonError when the handler cannot be registered.
void watch_forks();

// Goes up by one in each child made by fork().
std::uint32_t fork_epoch() noexcept;

}  // namespace ductwell
