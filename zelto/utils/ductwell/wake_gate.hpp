// WakeGate: coalesced wake-ups between one producer and a consumer that
// sleeps somewhere the producer must make a system call to reach (a socket).
//
// The consumer announces that it is about to sleep, looks at the queue once
// more, and sleeps only if that look found nothing; a producer that has
// stored a message sends a wake-up only when it finds the announcement, and
// takes the announcement down as it does, so one sleep gets one wake-up.
// While the consumer is busy a push costs the store into the queue and one
// load of a flag that does not change.
//
//   consumer:  gate.announce(); look at the queue; if empty, sleep (then
//              gate.withdraw()); else gate.withdraw() and go on
//   producer:  store the message; if (gate.claim()) wake the consumer
//
// Why no wake-up is lost: the announcement is stored before the consumer's
// second look, and the message before the producer's look at the
// announcement, each with a store-load barrier between (the ring's Fences:
// a heavy barrier on the side about to sleep, a light one on the hot side).
// So either the consumer's second look sees the message, or the producer sees
// the announcement. A wake-up sent for a look that found a message anyway is
// surplus: the consumer's next sleep ends at once and it looks again.
//
// Plain C++, no Python: the native tests drive it with the ring and a socket.
#pragma once

#include <zelto_spsc/detail/doorbell.hpp>

#include <atomic>
#include <cstdint>

namespace ductwell {

class WakeGate {
public:
    // Consumer, before its last look at the queue. Returns whether it may
    // sleep once that look comes up empty; if not (the barrier could not be
    // forced on the producer), it must come back without sleeping.
    bool announce() noexcept
    {
        announced_.store(1, std::memory_order_seq_cst);
        return fences_.heavy();
    }

    // Consumer: it is awake again, or its last look found a message.
    void withdraw() noexcept { announced_.store(0, std::memory_order_relaxed); }

    // Producer, after a message was stored: whether to send a wake-up now.
    bool claim() noexcept
    {
        fences_.light();
        if (announced_.load(std::memory_order_relaxed) == 0) [[likely]]
            return false;
        return announced_.exchange(0, std::memory_order_seq_cst) != 0;
    }

private:
    const zelto::spsc::detail::Fences fences_;
    std::atomic<std::uint32_t> announced_{0};
};

}  // namespace ductwell
