#pragma once

#include <atomic>
#include <chrono>
#include <thread>
#include <cstdint>

// Define ZELTO_SPSC_NO_MEMBARRIER to use symmetric fences even where
// membarrier(2) exists (the tests do, to exercise that path).
#if defined(__linux__) && !defined(ZELTO_SPSC_NO_MEMBARRIER)
#define ZELTO_SPSC_MEMBARRIER 1
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#if defined(__SANITIZE_THREAD__)
#define ZELTO_SPSC_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZELTO_SPSC_TSAN 1
#endif
#endif

namespace zelto::spsc::detail {

// A full memory barrier. ThreadSanitizer does not model standalone fences
// (and GCC warns about them), so under it a sequentially consistent
// read-modify-write stands in, which is a full barrier on x86 in any case.
inline void full_fence() noexcept
{
#if defined(ZELTO_SPSC_TSAN)
    static std::atomic<int> anchor{0};
    anchor.fetch_add(0, std::memory_order_seq_cst);
#else
    std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

// Hint to the core that we are busy-waiting.
inline void cpu_relax() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield" ::: "memory");
#endif
}

// The busy-wait that comes before sleeping. Going to sleep costs a
// membarrier (an interrupt on every other core running this process) and a
// futex round trip, far more than the gaps in a busy stream, so a waiter first
// spins for a while. The budget is measured by the clock because a pause
// instruction lasts anywhere from a few to over a hundred cycles.
class Spinner {
public:
    static constexpr std::chrono::microseconds kBudget{20};

    // Pauses once; returns false when the budget is spent. Short waits, the
    // common case, end before the first look at the clock.
    bool spin() noexcept
    {
        cpu_relax();
        if (++rounds_ % kRoundsPerLook != 0) {
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (rounds_ == kRoundsPerLook) {
            deadline_ = now + kBudget;
        }
        return now < deadline_;
    }

private:
    static constexpr unsigned kRoundsPerLook = 32;

    unsigned rounds_ = 0;
    std::chrono::steady_clock::time_point deadline_{};
};

// Waking a sleeper needs a store-load barrier on both sides: the sleeper raises
// its flag and then re-checks the queue, the waker publishes progress and then
// reads the flag. A full fence on every push and pop would cost several times
// the whole operation, so where the kernel offers membarrier(2) the sleeper,
// which is about to make a system call anyway, forces that barrier onto every
// running thread of the process and the hot side needs only a compiler barrier.
class Fences {
public:
    Fences() noexcept : asymmetric_(process_barrier_available()) {}

    // The side that publishes progress, once per operation.
    void light() const noexcept
    {
        if (asymmetric_) {
            std::atomic_signal_fence(std::memory_order_seq_cst);
        } else {
            full_fence();
        }
    }

    // The side that is about to sleep. Returns false if the barrier could not
    // be forced on the other threads (membarrier refused after all, which a
    // registered process should never see); the caller must then not sleep.
    bool heavy() const noexcept
    {
        full_fence();
#if defined(ZELTO_SPSC_MEMBARRIER)
        if (asymmetric_) {
            return ::syscall(__NR_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0;
        }
#endif
        return true;
    }

private:
    // Registration is per process and idempotent; a kernel or sandbox without the
    // command leaves us on symmetric fences.
    static bool process_barrier_available() noexcept
    {
#if defined(ZELTO_SPSC_MEMBARRIER)
        static const bool available = ::syscall(__NR_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
        return available;
#else
        return false;
#endif
    }

    bool asymmetric_;
};

// Lets one thread sleep until another has made progress. The sleeper arms the
// bell, re-checks its condition and only then sleeps; the other side rings
// after publishing, which costs a barrier from `Fences::light` and one load of
// a flag that changes only when someone actually sleeps.
class Doorbell {
public:
    // Returns whether the caller may sleep once its re-check has come up empty;
    // if not, it should yield and try again.
    bool arm(const Fences& fences) noexcept
    {
        sleeping_.store(1, std::memory_order_seq_cst);
        return fences.heavy();
    }

    void disarm() noexcept { sleeping_.store(0, std::memory_order_relaxed); }

    // Returns once woken (or spuriously); the caller re-arms and re-checks.
    // Yields instead when arm() said sleeping is not safe.
    void sleep(bool may_sleep) noexcept
    {
        if (may_sleep) {
            sleeping_.wait(1, std::memory_order_acquire);
        } else {
            std::this_thread::yield();
        }
    }

    void ring(const Fences& fences) noexcept
    {
        fences.light();
        if (sleeping_.load(std::memory_order_relaxed) != 0) [[unlikely]] {
            wake();
        }
    }

    // Unconditional form, for callers that have already ordered their stores
    // with a sequentially consistent operation (close).
    void wake() noexcept
    {
        if (sleeping_.exchange(0, std::memory_order_seq_cst) != 0) {
            sleeping_.notify_all();
        }
    }

private:
    std::atomic<std::uint32_t> sleeping_{0};
};

}  // namespace zelto::spsc::detail
