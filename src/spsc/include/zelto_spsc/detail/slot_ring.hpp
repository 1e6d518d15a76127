#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "zelto_spsc/detail/copy.hpp"
#include "zelto_spsc/detail/geometry.hpp"
#include "zelto_spsc/types.hpp"

namespace zelto::spsc::detail {

// The fixed-size family: `capacity` slots of `stride` bytes, each a length
// header followed by up to slot_size bytes of payload.
//
// Positions count messages from the start and never wrap. The producer owns
// `head_`; the consumer owns `tail_`, except that with overwrite the producer
// may advance it to drop the oldest message. Each side keeps its own copy of
// the other's index and reads the shared one only when its copy says the ring
// is full (producer) or empty (consumer), so a busy queue moves one cache line
// per message plus an occasional index.
//
// A side reads its own index back from the shared word rather than keeping a
// private copy: the other side only ever reads that word, so the load hits
// (or is forwarded from the store buffer). Stores are what a busy queue pays
// for: when one side polls the other's index, every store of that index waits
// for the line to come back, and the stores behind it in program order wait
// too, so each one fewer per operation lets a side run further ahead.
//
// Overwrite and zerocopy together need one more idea: the consumer may hold a
// slot for as long as it likes while the producer keeps dropping and storing.
// So with overwrite, positions map to physical slots through `map` (capacity
// entries over capacity + 1 slots), and the consumer takes a message by moving
// `tail_` past it with a CAS. A successful claim hands the position's slot to
// the consumer and implicitly gives back the slot of its previous claim, which
// it has released by then. The producer learns of claims when it reads
// `tail_` and replays them on the map (see settle), so the consumer never
// writes the map and the producer never touches a slot the consumer may read.
class SlotRing {
public:
    struct Config {
        std::byte* slots;               // (capacity, +1 with overwrite) * stride bytes
        std::atomic<std::size_t>* map;  // capacity entries; overwrite only
        std::byte* scratch;             // slot_size bytes; copying pops only
        std::size_t capacity;
        std::size_t stride;
        bool overwrite;
        bool zerocopy;
    };

    // `map` points at raw memory for `capacity` entries when `overwrite` is set;
    // the ring creates the entries there.
    explicit SlotRing(const Config& config) noexcept : producer_(config), consumer_(config)
    {
        if (config.overwrite) {
            for (std::size_t i = 0; i < config.capacity; ++i) {
                std::construct_at(&config.map[i], i);
            }
            producer_.consumer_slot = config.capacity;  // the spare
        }
    }

    // Producer: Stored, StoredDroppedOldest or Full (never Full with overwrite).
    PushResult push(const char* data, std::size_t len) noexcept
    {
        return producer_.overwrite ? push_overwriting(data, len) : push_plain(data, len);
    }

    std::uint64_t dropped() const noexcept { return producer_.dropped.load(std::memory_order_relaxed); }

    // Consumer: takes the oldest message, or returns false when there is none.
    // The caller must have released the previous one.
    bool pop(const char** data, std::size_t* len) noexcept
    {
        return consumer_.overwrite ? pop_claiming(data, len) : pop_plain(data, len);
    }

    // Consumer: ends the hold on the message the last pop handed out, if any.
    // Returns true when that made room for the producer.
    bool release() noexcept
    {
        Consumer& c = consumer_;
        if (!c.holding) {
            return false;
        }
        c.holding = false;
        if (c.overwrite) {
            return false;  // the claim already moved tail_; the next claim returns the slot
        }
        c.slot.next();
        tail_.store(tail_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        return true;
    }

private:
    // Walks the slots in order, wrapping at the end, without a multiplication.
    struct Walk {
        Walk(std::byte* first, std::size_t count, std::size_t stride) noexcept
            : at(first),
              begin(first),
              end(first + count * stride),
              stride(stride)
        {
        }

        void next() noexcept
        {
            at += stride;
            if (at == end) {
                at = begin;
            }
        }

        std::byte* at;
        std::byte* begin;
        std::byte* end;
        std::size_t stride;
    };

    struct alignas(kSeparation) Producer {
        explicit Producer(const Config& c) noexcept
            : slot(c.slots, c.capacity, c.stride),
              map(c.map),
              capacity(c.capacity),
              overwrite(c.overwrite)
        {
        }

        Walk slot;  // the slot for head_, without overwrite
        std::atomic<std::size_t>* map;
        std::size_t capacity;
        bool overwrite;

        std::uint64_t tail_seen = 0;  // tail_ as last read

        // Overwrite only: the map entry for head_; claims below `settled` have
        // been replayed on the map.
        std::size_t index = 0;
        std::uint64_t settled = 0;
        std::size_t settled_index = 0;
        std::size_t consumer_slot = 0;  // the slot the consumer's latest claim took
        std::atomic<std::uint64_t> dropped{0};
    };

    struct alignas(kSeparation) Consumer {
        explicit Consumer(const Config& c) noexcept
            : slot(c.slots, c.capacity, c.stride),
              map(c.map),
              scratch(c.scratch),
              capacity(c.capacity),
              overwrite(c.overwrite),
              zerocopy(c.zerocopy)
        {
        }

        Walk slot;  // the slot for tail_, without overwrite
        std::atomic<std::size_t>* map;
        std::byte* scratch;
        std::size_t capacity;
        bool overwrite;
        bool zerocopy;
        bool holding = false;

        std::uint64_t head_seen = 0;  // head_ as last read
        // Overwrite only, where the producer moves tail_ too: the next position
        // to claim and its map entry.
        std::uint64_t tail = 0;
        std::size_t index = 0;
    };

    // Hands out the slot itself or the consumer's copy of it.
    static void deliver(const std::byte* slot, std::byte* scratch, const char** data, std::size_t* len) noexcept
    {
        const LengthHeader header = record_length(slot);
        const std::byte* payload = slot + kHeaderBytes;
        if (scratch != nullptr) {
            copy_message(scratch, payload, header);
            payload = scratch;
        }
        *data = reinterpret_cast<const char*>(payload);
        *len = header;
    }

    // The plain paths update their own state before copying: the copy writes
    // through a byte pointer, after which the compiler would have to reload
    // every field it might alias.
    PushResult push_plain(const char* data, std::size_t len) noexcept
    {
        Producer& p = producer_;
        const std::uint64_t head = head_.load(std::memory_order_relaxed);
        if (head - p.tail_seen == p.capacity) {
            p.tail_seen = tail_.load(std::memory_order_acquire);
            if (head - p.tail_seen == p.capacity) {
                return PushResult::Full;
            }
        }
        std::byte* slot = p.slot.at;
        p.slot.next();
        write_record(slot, data, len);
        head_.store(head + 1, std::memory_order_release);
        return PushResult::Stored;
    }

    bool pop_plain(const char** data, std::size_t* len) noexcept
    {
        Consumer& c = consumer_;
        const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
        if (tail == c.head_seen) {
            c.head_seen = head_.load(std::memory_order_acquire);
            if (tail == c.head_seen) {
                return false;
            }
        }
        const std::byte* slot = c.slot.at;
        if (c.zerocopy) {
            c.holding = true;  // tail_ moves on release
            deliver(slot, nullptr, data, len);
            return true;
        }
        std::byte* scratch = c.scratch;
        c.slot.next();
        deliver(slot, scratch, data, len);
        tail_.store(tail + 1, std::memory_order_release);
        return true;
    }

    // Out of line, so that the plain path stays small enough to inline.
    [[gnu::noinline]] PushResult push_overwriting(const char* data, std::size_t len) noexcept
    {
        Producer& p = producer_;
        const std::uint64_t head = head_.load(std::memory_order_relaxed);
        bool dropped = false;
        if (head - p.tail_seen >= p.capacity) {
            std::uint64_t tail = tail_.load(std::memory_order_acquire);
            settle(tail);
            while (head - tail >= p.capacity) {
                // Drop the oldest position unless the consumer claims it first; a
                // failed CAS reloads `tail` and the loop settles the new claims.
                if (tail_.compare_exchange_weak(tail, tail + 1, std::memory_order_acq_rel, std::memory_order_acquire)) {
                    ++tail;
                    skip_settled();
                    p.dropped.store(p.dropped.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
                    dropped = true;
                } else {
                    settle(tail);
                }
            }
            p.tail_seen = tail;
        }
        const std::size_t slot = p.map[p.index].load(std::memory_order_relaxed);
        write_record(p.slot.begin + slot * p.slot.stride, data, len);
        if (++p.index == p.capacity) {
            p.index = 0;
        }
        head_.store(head + 1, std::memory_order_release);
        return dropped ? PushResult::StoredDroppedOldest : PushResult::Stored;
    }

    // Replays the consumer's claims below `tail` on the map: each took its
    // position's slot and gave back the slot the claim before it had taken.
    void settle(std::uint64_t tail) noexcept
    {
        Producer& p = producer_;
        for (; p.settled < tail; ++p.settled) {
            std::atomic<std::size_t>& entry = p.map[p.settled_index];
            const std::size_t taken = entry.load(std::memory_order_relaxed);
            entry.store(p.consumer_slot, std::memory_order_relaxed);
            p.consumer_slot = taken;
            if (++p.settled_index == p.capacity) {
                p.settled_index = 0;
            }
        }
    }

    // A position the producer dropped keeps its slot for the next lap.
    void skip_settled() noexcept
    {
        Producer& p = producer_;
        ++p.settled;
        if (++p.settled_index == p.capacity) {
            p.settled_index = 0;
        }
    }

    // Out of line, so that the plain path stays small enough to inline.
    [[gnu::noinline]] bool pop_claiming(const char** data, std::size_t* len) noexcept
    {
        Consumer& c = consumer_;
        std::uint64_t tail = c.tail;
        for (;;) {
            if (tail >= c.head_seen) {
                c.head_seen = head_.load(std::memory_order_acquire);
                if (tail >= c.head_seen) {
                    return false;
                }
            }
            // Read the map before claiming: once tail_ passes this position the
            // producer may rewrite the entry for the next lap.
            const std::size_t slot = c.map[c.index].load(std::memory_order_relaxed);
            if (tail_.compare_exchange_weak(tail, tail + 1, std::memory_order_release, std::memory_order_relaxed)) {
                c.tail = tail + 1;
                if (++c.index == c.capacity) {
                    c.index = 0;
                }
                c.holding = c.zerocopy;
                deliver(c.slot.begin + slot * c.slot.stride, c.zerocopy ? nullptr : c.scratch, data, len);
                return true;
            }
            // The producer dropped what we were after (or the CAS failed spuriously).
            c.tail = tail;
            c.index = static_cast<std::size_t>(tail % c.capacity);
        }
    }

    alignas(kSeparation) std::atomic<std::uint64_t> head_{0};
    alignas(kSeparation) std::atomic<std::uint64_t> tail_{0};
    Producer producer_;
    Consumer consumer_;
};

}  // namespace zelto::spsc::detail
