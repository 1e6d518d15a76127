#pragma once

// zelto::spsc::Queue: a lock-free single-producer/single-consumer queue of byte
// messages.
//
// Threads. One producer thread and one consumer thread may use a queue at the
// same time (which threads those are may change, provided the hand-over is
// synchronised); close() may be called from any thread at any time. Producer
// operations: push, try_push, push_var, try_push_var. Consumer operations:
// pop, release, try_pop, pop_var, try_pop_var. The queue is shared through a
// std::shared_ptr and destroyed once both sides have let go of it.
//
// Two families of operations.
//   Fixed size (push, try_push, pop, release, try_pop): up to `capacity`
//   messages of 0 to `slot_size` bytes each.
//   Variable size (push_var, try_push_var, pop_var, try_pop_var): records of
//   any length in a ring of capacity * slot_size bytes (rounded up to a
//   multiple of 8); each record takes its length plus an 8-byte header,
//   rounded up to 8. Any record no larger than the ring fits once there is
//   room, and every record is handed out as one contiguous block.
// A queue serves one family. With Options::variable_size the family is the
// variable one from the start; otherwise the first push or pop of either
// family fixes it. From then on every push or pop of the other family returns
// WrongFamily and changes nothing.
//
// Results. Pushes return a PushResult: Stored or StoredDroppedOldest (> 0),
// Full (0, nothing stored), or a negative refusal, checked in this order:
// WrongFamily; Closed once close() has been called; TooLarge for a message
// longer than slot_size (fixed) or max_var_message() (variable), which is never
// truncated. Pops return a PopResult: Message (1, *data and *len are set),
// Empty (0, try_ forms only), Closed (-1: closed and nothing left), or
// WrongFamily.
//
// Waiting. pop and pop_var wait for a message: they spin for about 20 us and
// then sleep on a futex. They return Closed only once the queue is closed and
// drained, so messages pushed before close() are still delivered. push and
// push_var wait for room only with Options::block_on_full; otherwise they are
// the same as try_push and try_push_var. A waiting push returns Closed if the
// queue closes first. The try_ forms never wait.
//
// overwrite. A push into a full queue drops the oldest messages that the
// consumer has not taken yet (as many as the new one needs), stores the new
// one and returns StoredDroppedOldest; it never returns Full, so block_on_full
// has no effect. The message the consumer currently holds is never dropped or
// overwritten. dropped() counts what was dropped.
//
// How long a popped message stays readable.
//   pop: until release() or the consumer's next call, whichever comes first.
//   try_pop, pop_var, try_pop_var: until the consumer's next call.
// Every consumer call (release() included) first ends the hold on the previous
// message, so release() after any pop of either family is harmless, and a
// second release() does nothing.
// Both families copy a message of up to kCopiedRecordMax (256) bytes into the
// consumer's own buffer and free its room at once, and hand a longer one out
// in place, where it keeps its room until it is released as above. zerocopy
// (fixed family) hands every message out in place. With overwrite, the fixed
// family copies every message out unless zerocopy is set, and the variable
// family copies every record out (the producer may drop a record at any
// moment).
//
// Cost. No operation allocates or takes a lock, and none makes a system call
// unless it has to sleep or to wake the other side, which has been waiting
// for a while. Memory is reserved at construction but only becomes resident
// as the queue is used: for the fixed family, capacity slots of slot_size
// bytes plus an 8-byte header, rounded up to a multiple of 8, and where that
// adds at most a quarter, to a power of two up to 64 bytes or to whole 64-byte
// cache lines beyond (one line more for a multiple of 512 bytes from a
// kilobyte on), so that no two slots share a line; for the variable family
// twice the ring, which lets a record run past the ring's end instead of
// wrapping.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "zelto_spsc/detail/byte_ring.hpp"
#include "zelto_spsc/detail/doorbell.hpp"
#include "zelto_spsc/detail/geometry.hpp"
#include "zelto_spsc/detail/region.hpp"
#include "zelto_spsc/detail/slot_ring.hpp"
#include "zelto_spsc/types.hpp"

namespace zelto::spsc {

class Queue {
public:
    // Throws std::invalid_argument for a zero slot_size or capacity or a size
    // that overflows size_t, and std::bad_alloc when the memory cannot be had.
    static std::shared_ptr<Queue> create(const Options& options)
    {
        return std::shared_ptr<Queue>(new Queue(options, detail::Geometry::plan(options)));
    }

    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;

    // Producer, fixed family. push waits for room with block_on_full.
    PushResult push(const char* data, std::size_t len) noexcept
    {
        return push_to(slots_, Family::Fixed, options_.slot_size, options_.block_on_full, data, len);
    }
    PushResult try_push(const char* data, std::size_t len) noexcept
    {
        return push_to(slots_, Family::Fixed, options_.slot_size, false, data, len);
    }

    // Producer, variable family. push_var waits for room with block_on_full.
    PushResult push_var(const char* data, std::size_t len) noexcept
    {
        return push_to(bytes_, Family::Variable, bytes_.max_payload(), options_.block_on_full, data, len);
    }
    PushResult try_push_var(const char* data, std::size_t len) noexcept
    {
        return push_to(bytes_, Family::Variable, bytes_.max_payload(), false, data, len);
    }

    // Consumer, fixed family. pop waits for a message; see the top of this file
    // for how long (*data, *len) stay valid.
    PopResult pop(const char** data, std::size_t* len) noexcept
    {
        return pop_from(slots_, Family::Fixed, true, data, len);
    }
    PopResult try_pop(const char** data, std::size_t* len) noexcept
    {
        return pop_from(slots_, Family::Fixed, false, data, len);
    }

    // Consumer, variable family. pop_var waits for a record.
    PopResult pop_var(const char** data, std::size_t* len) noexcept
    {
        return pop_from(bytes_, Family::Variable, true, data, len);
    }
    PopResult try_pop_var(const char** data, std::size_t* len) noexcept
    {
        return pop_from(bytes_, Family::Variable, false, data, len);
    }

    // Consumer: ends the hold on the message the last pop of either family
    // handed out; does nothing if there is none.
    void release() noexcept
    {
        const bool freed_slot = slots_.release();
        const bool freed_bytes = bytes_.release();
        if (freed_slot || freed_bytes) {
            wake_producer();
        }
    }

    // Any thread, any number of times. Later pushes return Closed; a waiting
    // push returns Closed and a waiting pop returns once the queue is drained.
    void close() noexcept
    {
        state_.fetch_or(kClosed, std::memory_order_seq_cst);
        data_bell_.wake();
        room_bell_.wake();
    }

    bool closed() const noexcept { return (state_.load(std::memory_order_acquire) & kClosed) != 0; }

    // Messages dropped by overwrite so far (either family).
    std::uint64_t dropped() const noexcept { return slots_.dropped() + bytes_.dropped(); }

    // The longest message push_var accepts.
    std::size_t max_var_message() const noexcept { return bytes_.max_payload(); }

    const Options& options() const noexcept { return options_; }

private:
    enum Family : std::uint32_t { Undecided = 0, Fixed = 1, Variable = 2 };
    static constexpr std::uint32_t kFamilyMask = 3;
    static constexpr std::uint32_t kClosed = 4;

    Queue(const Options& options, const detail::Geometry& geometry)
        : options_(options),
          buffer_(geometry.buffer_bytes),
          scratch_(geometry.scratch_bytes),
          slot_map_(geometry.slot_map_bytes),
          wakes_producer_(options.block_on_full && !options.overwrite),
          state_(options.variable_size ? Family::Variable : Family::Undecided),
          slots_(detail::SlotRing::Config{buffer_.data(), reinterpret_cast<std::atomic<std::size_t>*>(slot_map_.data()),
                                          scratch_.data(), options.capacity, geometry.slot_stride,
                                          options.overwrite && geometry.slot_map_bytes != 0, options.zerocopy}),
          bytes_(detail::ByteRing::Config{buffer_.data(), scratch_.data(), geometry.ring_bytes, options.overwrite})
    {
    }

    // Fixes the family on the queue's first operation; returns the state word
    // as it then stands. Only the first few calls get here (see push_to).
    [[gnu::noinline]] std::uint32_t decide(Family family) noexcept
    {
        std::uint32_t state = state_.load(std::memory_order_relaxed);
        while ((state & kFamilyMask) == Family::Undecided
               && !state_.compare_exchange_weak(state, state | family, std::memory_order_relaxed)) {}
        return state_.load(std::memory_order_relaxed);
    }

    // push_to and pop_from are forced inline: as calls they cost a spill of
    // every callee-saved register, stores that queue up behind the store of the
    // shared index and slowed a busy queue. What they leave out of
    // line (the waits, the first-call decision) keeps them small.
    template <class Ring>
    [[gnu::always_inline]] PushResult push_to(Ring& ring, Family family, std::size_t max_len, bool wait,
                                              const char* data, std::size_t len) noexcept
    {
        // One load and compare: our family, and open.
        if (state_.load(std::memory_order_relaxed) != family) [[unlikely]] {
            const std::uint32_t state = decide(family);
            if ((state & kFamilyMask) != family) {
                return PushResult::WrongFamily;
            }
            if ((state & kClosed) != 0) {
                return PushResult::Closed;
            }
        }
        if (len > max_len) [[unlikely]] {
            return PushResult::TooLarge;
        }
        PushResult result = ring.push(data, len);
        if (result == PushResult::Full && wait) {
            result = wait_for_room(ring, data, len);
        }
        if (result > PushResult::Full) {
            data_bell_.ring(fences_);
        }
        return result;
    }

    template <class Ring>
    [[gnu::noinline]] PushResult wait_for_room(Ring& ring, const char* data, std::size_t len) noexcept
    {
        for (detail::Spinner spinner; spinner.spin();) {
            if (closed_for_waiter()) {
                return PushResult::Closed;
            }
            const PushResult result = ring.push(data, len);
            if (result != PushResult::Full) {
                return result;
            }
        }
        for (;;) {
            const bool may_sleep = room_bell_.arm(fences_);
            if (closed_for_waiter()) {
                room_bell_.disarm();
                return PushResult::Closed;
            }
            const PushResult result = ring.push(data, len);
            if (result != PushResult::Full) {
                room_bell_.disarm();
                return result;
            }
            room_bell_.sleep(may_sleep);
        }
    }

    template <class Ring>
    [[gnu::always_inline]] PopResult pop_from(Ring& ring, Family family, bool wait, const char** data,
                                              std::size_t* len) noexcept
    {
        if ((state_.load(std::memory_order_relaxed) & kFamilyMask) != family) [[unlikely]] {
            if ((decide(family) & kFamilyMask) != family) {
                return PopResult::WrongFamily;
            }
        }
        // Free the previous message before waiting: the producer may be waiting
        // for exactly that room.
        if (ring.release()) {
            wake_producer();
        }
        bool took = ring.pop(data, len);
        if (!took) {
            took = wait ? wait_for_message(ring, data, len) : drain_if_closed(ring, data, len);
        }
        if (took) {
            wake_producer();  // a copying pop has freed its slot already
            return PopResult::Message;
        }
        return closed() ? PopResult::Closed : PopResult::Empty;
    }

    // Returns false only once the queue is closed and empty.
    template <class Ring>
    [[gnu::noinline]] bool wait_for_message(Ring& ring, const char** data, std::size_t* len) noexcept
    {
        for (detail::Spinner spinner; spinner.spin();) {
            if (ring.pop(data, len)) {
                return true;
            }
            if (closed_for_waiter()) {
                return ring.pop(data, len);
            }
        }
        for (;;) {
            const bool may_sleep = data_bell_.arm(fences_);
            if (ring.pop(data, len)) {
                data_bell_.disarm();
                return true;
            }
            if (closed_for_waiter()) {
                data_bell_.disarm();
                return ring.pop(data, len);
            }
            data_bell_.sleep(may_sleep);
        }
    }

    // After an empty pop: a message pushed before close() may have arrived
    // between that look and the look at the closed flag.
    template <class Ring>
    [[gnu::noinline]] bool drain_if_closed(Ring& ring, const char** data, std::size_t* len) noexcept
    {
        return closed() && ring.pop(data, len);
    }

    void wake_producer() noexcept
    {
        if (wakes_producer_) {
            room_bell_.ring(fences_);
        }
    }

    // Sequentially consistent so that it pairs with close(): a waiter that has
    // armed its bell either sees the flag here or gets woken.
    bool closed_for_waiter() const noexcept { return (state_.load(std::memory_order_seq_cst) & kClosed) != 0; }

    // Constant after construction, read by both sides.
    const Options options_;
    detail::Region buffer_;
    detail::Region scratch_;
    detail::Region slot_map_;
    const detail::Fences fences_;
    const bool wakes_producer_;

    // Read by every operation, written only by the first operation, close()
    // and a side that goes to sleep.
    std::atomic<std::uint32_t> state_;  // Family | kClosed
    detail::Doorbell data_bell_;        // the consumer sleeps here
    detail::Doorbell room_bell_;        // the producer sleeps here

    detail::SlotRing slots_;
    detail::ByteRing bytes_;
};

}  // namespace zelto::spsc
