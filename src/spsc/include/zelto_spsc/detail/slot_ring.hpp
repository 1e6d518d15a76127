#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "zelto_spsc/detail/copy.hpp"
#include "zelto_spsc/detail/geometry.hpp"
#include "zelto_spsc/types.hpp"

namespace zelto::spsc::detail {

// The fixed-size family: `capacity` slots of `stride` bytes, each a header
// followed by up to slot_size bytes of payload. The header holds the length,
// shifted left by one, and in its lowest bit the slot's lap mark (see below).
//
// Positions count messages from the start and never wrap. The consumer owns
// `tail_`, except that with overwrite the producer may advance it to drop the
// oldest message; the producer keeps a copy of it and reads the shared one
// only when its copy says the ring is full.
//
// How the consumer learns of a new message. A shared head index would be
// the obvious way, but on a machine whose cores sit far apart (a many-core
// server, where a cache line takes a few hundred nanoseconds to cross) it is
// the dearest part of the queue: a consumer that keeps up polls the index,
// every store of it must then take the line back first, and the stores
// behind it in program order wait too, so the producer stalls once per
// message. Without overwrite the slot itself says whether it is full: the
// producer writes the payload and then the header with a release store, and
// the header's lap mark (1 in even laps over the ring, 0 in odd ones; the
// mapping is zeroed) tells the consumer whether the slot holds this lap's
// message or the last lap's. The one line that must cross per message then
// carries the news as well. The producer cannot be a lap ahead, since it
// waits for tail_, so one bit is enough.
//
// Overwrite and zerocopy together need one more idea: the consumer may hold a
// slot for as long as it likes while the producer keeps dropping and storing.
// So with overwrite, positions map to physical slots through `map` (capacity
// entries over capacity + 1 slots), the producer publishes `head_`, and the
// consumer takes a message by moving `tail_` past it with a CAS. A
// successful claim hands the position's slot to the consumer and implicitly
// gives back the slot of its previous claim, which it has released by then.
// The producer learns of claims when it reads `tail_` and replays them on the
// map (see settle), so the consumer never writes the map and the producer
// never touches a slot the consumer may read.
//
// A side updates its own state before copying: the copy writes through a
// byte pointer, after which the compiler would have to reload every field it
// might alias.
class SlotRing {
public:
    struct Config {
        std::byte* slots;               // (capacity, +1 with overwrite) * stride bytes
        std::atomic<std::size_t>* map;  // capacity entries; overwrite only
        std::byte* scratch;             // copying pops only: up to kCopiedRecordMax bytes, slot_size with overwrite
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
        tail_.store(++c.tail, std::memory_order_release);
        return true;
    }

private:
    // Walks the slots in order, wrapping at the end, without a multiplication,
    // and keeps the lap mark of the slot it is at.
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
                mark ^= 1;
            }
        }

        std::byte* at;
        std::byte* begin;
        std::byte* end;
        std::size_t stride;
        LengthHeader mark = 1;  // a zeroed slot reads as the last lap's
    };

    static LengthHeader header(std::size_t len, LengthHeader mark) noexcept { return len << 1 | mark; }
    static std::size_t length_of(LengthHeader header) noexcept { return header >> 1; }

    // Without overwrite the header is what the consumer polls, so both sides
    // reach it atomically; the payload is ordered by its release and acquire.
    static std::atomic_ref<LengthHeader> header_at(std::byte* slot) noexcept
    {
        return std::atomic_ref<LengthHeader>(*reinterpret_cast<LengthHeader*>(slot));
    }

    struct alignas(kSeparation) Producer {
        explicit Producer(const Config& c) noexcept
            : slot(c.slots, c.capacity, c.stride),
              map(c.map),
              capacity(c.capacity),
              overwrite(c.overwrite)
        {
        }

        Walk slot;  // the slot for head, without overwrite
        std::atomic<std::size_t>* map;
        std::size_t capacity;
        bool overwrite;

        std::uint64_t head = 0;       // the next position to fill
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

        // The next position to take. Without overwrite tail_ always holds it,
        // but the consumer does not read tail_ back before it stores it: that
        // load, of a line the producer reads, cut the throughput of a busy
        // queue of 8-byte messages between two cores to less than half.
        std::uint64_t tail = 0;
        // Overwrite only, where the producer moves tail_ too: head_ as last
        // read and the map entry of `tail`.
        std::uint64_t head_seen = 0;
        std::size_t index = 0;
    };

    // Hands out the payload itself or the consumer's copy of it.
    static void deliver(const std::byte* payload, std::size_t length, std::byte* scratch, const char** data,
                        std::size_t* len) noexcept
    {
        if (scratch != nullptr) {
            copy_message(scratch, payload, length);
            payload = scratch;
        }
        *data = reinterpret_cast<const char*>(payload);
        *len = length;
    }

    PushResult push_plain(const char* data, std::size_t len) noexcept
    {
        Producer& p = producer_;
        const std::uint64_t head = p.head;
        if (head - p.tail_seen == p.capacity) {
            p.tail_seen = tail_.load(std::memory_order_acquire);
            if (head - p.tail_seen == p.capacity) {
                return PushResult::Full;
            }
        }
        std::byte* slot = p.slot.at;
        const LengthHeader mark = p.slot.mark;
        p.slot.next();
        p.head = head + 1;
        copy_payload(slot + kHeaderBytes, data, len);
        header_at(slot).store(header(len, mark), std::memory_order_release);
        return PushResult::Stored;
    }

    // The consumer polls the first line of the slot, so that line is written
    // last and once: a line the consumer has read in between would have to be
    // taken back from it a second time.
    static void copy_payload(std::byte* payload, const char* data, std::size_t len) noexcept
    {
        constexpr std::size_t kFirstLine = kCacheLine - kHeaderBytes;
        if (len > kCopiedRecordMax) {
            copy_message(payload + kFirstLine, data + kFirstLine, len - kFirstLine);
            len = kFirstLine;
        }
        copy_message(payload, data, len);
    }

    // A message of up to kCopiedRecordMax bytes is copied out and its slot goes
    // back to the producer at once; a longer one, or any with zerocopy, is
    // handed out in place and keeps its slot until released. Copying a long
    // message would read every line of it across to this core, and those are
    // the lines the producer must then take back a lap later.
    bool pop_plain(const char** data, std::size_t* len) noexcept
    {
        Consumer& c = consumer_;
        std::byte* slot = c.slot.at;
        const LengthHeader h = header_at(slot).load(std::memory_order_acquire);
        if ((h & 1) != c.slot.mark) {
            return false;
        }
        const std::size_t length = length_of(h);
        if (c.zerocopy || length > kCopiedRecordMax) {
            c.holding = true;  // tail_ moves on release
            deliver(slot + kHeaderBytes, length, nullptr, data, len);
            return true;
        }
        std::byte* scratch = c.scratch;
        c.slot.next();
        const std::uint64_t tail = ++c.tail;
        deliver(slot + kHeaderBytes, length, scratch, data, len);
        tail_.store(tail, std::memory_order_release);
        return true;
    }

    // Out of line, so that the plain path stays small enough to inline.
    [[gnu::noinline]] PushResult push_overwriting(const char* data, std::size_t len) noexcept
    {
        Producer& p = producer_;
        const std::uint64_t head = p.head;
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
        if (++p.index == p.capacity) {
            p.index = 0;
        }
        p.head = head + 1;
        std::byte* record = p.slot.begin + slot * p.slot.stride;
        const LengthHeader h = header(len, 0);  // the mark is not used here
        std::memcpy(record, &h, kHeaderBytes);
        copy_message(record + kHeaderBytes, data, len);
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
                const std::byte* record = c.slot.begin + slot * c.slot.stride;
                LengthHeader h;
                std::memcpy(&h, record, kHeaderBytes);
                deliver(record + kHeaderBytes, length_of(h), c.zerocopy ? nullptr : c.scratch, data, len);
                return true;
            }
            // The producer dropped what we were after (or the CAS failed spuriously).
            c.tail = tail;
            c.index = static_cast<std::size_t>(tail % c.capacity);
        }
    }

    alignas(kSeparation) std::atomic<std::uint64_t> head_{0};  // overwrite only
    alignas(kSeparation) std::atomic<std::uint64_t> tail_{0};
    Producer producer_;
    Consumer consumer_;
};

}  // namespace zelto::spsc::detail
