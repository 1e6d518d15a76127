/*
 * Counts forks in an atomic that a pthread at-fork handler raises in the child, so a value saved
 * before fork() no longer matches there; on Windows it stays 0.
 */
#include "fork_epoch.hpp"

#include <pyext/error.hpp>

#include <atomic>

#ifndef _WIN32
#include <pthread.h>
#endif

namespace ductwell {

namespace {

std::atomic<std::uint32_t> epoch{0};

#ifndef _WIN32
// The child has one thread: nothing races the increment.
void count_fork_in_child() noexcept { epoch.fetch_add(1, std::memory_order_relaxed); }
#endif

}  // namespace

void watch_forks()
{
#ifndef _WIN32
    static bool registered = false;
    if (registered)
        return;
    if (pthread_atfork(nullptr, nullptr, count_fork_in_child) != 0)
        pyext::raise_message(PyExc_MemoryError, "cannot register a handler for fork()");
    // Set only after success, so a call that threw can be repeated.
    registered = true;
#endif
}

std::uint32_t fork_epoch() noexcept { return epoch.load(std::memory_order_relaxed); }

}  // namespace ductwell
