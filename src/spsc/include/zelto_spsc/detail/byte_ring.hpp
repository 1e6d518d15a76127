#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zelto_spsc/detail/copy.hpp"
#include "zelto_spsc/detail/geometry.hpp"
#include "zelto_spsc/types.hpp"

namespace zelto::spsc::detail {

// The variable-size family: length-prefixed records in a ring of `ring_bytes`
// bytes. Positions count bytes from the start and never wrap; a record lives
// at position % ring_bytes. A record that starts near the end simply runs on
// into a spill area of another ring_bytes behind the ring instead of wrapping,
// so every record is contiguous and any record up to the ring's size fits as
// soon as the ring has that much room, wherever the indices happen to be.
// (The spilled bytes shadow the start of the ring, which stays unused until
// the next record starts there: the window of live bytes never exceeds the
// ring, so no live record can overlap the spill's shadow.)
//
// A record's header holds its length, shifted left by two; bit 1 is always
// set and bit 0 is the lap mark of the record's position (1 in even laps over
// the ring, 0 in odd ones).
//
// Without overwrite the consumer learns of a record from its header, as in the
// fixed family (see SlotRing), not from a shared head index. That needs the
// word where the next record will start to read as not yet written, and the
// ring's bytes there may be anything, a stale record's payload included. So
// the producer zeroes that word before it publishes a record: it is free
// then, unless the record fills the ring to the last byte, and in that case
// it is the header of the oldest record, one lap older than the next one,
// and its lap mark tells them apart.
//
// Without overwrite a popped record of up to kCopiedRecordMax bytes is copied
// into the consumer's buffer and its room goes back to the producer at once,
// as in the fixed family. Holding it in the ring until the consumer's next
// call instead halved the throughput of a busy queue of short records: the
// room came back just as the consumer read the next header beside it, so the
// producer's refill and the consumer's read fought over the same cache line.
// Longer records, where a copy would cost more than it saves, are read in
// place and keep their room until the consumer's next call.
//
// With overwrite the producer drops the oldest records by moving `tail_` with
// a CAS, so a record in the ring can vanish at any moment. The consumer
// therefore copies a record out first and then claims it with a CAS from the
// position it copied; if the producer got there first the copy is discarded.
// Both sides touch ring bytes through relaxed atomic words in this mode, since
// the consumer's copy may overlap a store of the producer's.
class ByteRing {
public:
    struct Config {
        std::byte* ring;     // 2 * ring_bytes: the ring and its spill area
        std::byte* scratch;  // ring_bytes with overwrite, else kCopiedRecordMax (or the ring, if smaller)
        std::size_t ring_bytes;
        bool overwrite;
    };

    using Word = LengthHeader;

    static constexpr Word kWritten = 2;  // set in every header, never in a zeroed word

    static Word header(std::size_t len, Word mark) noexcept { return len << 2 | kWritten | mark; }
    static std::size_t length_of(Word header) noexcept { return header >> 2; }

    // Bytes a record of `len` payload bytes occupies; the caller checks that
    // `len` does not exceed max_payload().
    static std::size_t footprint(std::size_t len) noexcept
    {
        return (kHeaderBytes + len + kRecordAlign - 1) / kRecordAlign * kRecordAlign;
    }

    explicit ByteRing(const Config& config) noexcept : producer_(config), consumer_(config) {}

    std::size_t max_payload() const noexcept { return producer_.ring_bytes - kHeaderBytes; }

    // Producer: Stored, StoredDroppedOldest or Full (never Full with overwrite).
    PushResult push(const char* data, std::size_t len) noexcept
    {
        return producer_.overwrite ? push_overwriting(data, len) : push_plain(data, len);
    }

    std::uint64_t dropped() const noexcept { return producer_.dropped.load(std::memory_order_relaxed); }

    // Consumer: takes the oldest record, or returns false when there is none.
    // The caller must have released the previous one.
    bool pop(const char** data, std::size_t* len) noexcept
    {
        return consumer_.overwrite ? pop_copying(data, len) : pop_plain(data, len);
    }

    // Consumer: gives the record the last pop handed out back to the producer.
    // Returns true when that made room.
    bool release() noexcept
    {
        Consumer& c = consumer_;
        if (c.held == 0) {
            return false;
        }
        c.advance(c.held);
        c.held = 0;
        tail_.store(c.tail, std::memory_order_release);
        return true;
    }

private:
    struct alignas(kSeparation) Producer {
        explicit Producer(const Config& c) noexcept : ring(c.ring), ring_bytes(c.ring_bytes), overwrite(c.overwrite) {}

        std::byte* ring;
        std::size_t ring_bytes;
        bool overwrite;

        std::uint64_t head = 0;       // next byte position to fill
        std::uint64_t tail_seen = 0;  // tail_ as last read
        std::size_t offset = 0;       // head % ring_bytes
        Word mark = 1;                // head's lap mark
        std::atomic<std::uint64_t> dropped{0};
    };

    struct alignas(kSeparation) Consumer {
        explicit Consumer(const Config& c) noexcept
            : ring(c.ring),
              scratch(c.scratch),
              ring_bytes(c.ring_bytes),
              overwrite(c.overwrite)
        {
        }

        void advance(std::size_t bytes) noexcept
        {
            tail += bytes;
            offset += bytes;
            if (offset >= ring_bytes) {
                offset -= ring_bytes;
                mark ^= 1;
            }
        }

        // Overwrite only, where the lap mark is not used.
        void seek(std::uint64_t position) noexcept
        {
            tail = position;
            offset = static_cast<std::size_t>(position % ring_bytes);
        }

        std::byte* ring;
        std::byte* scratch;
        std::size_t ring_bytes;
        bool overwrite;

        std::uint64_t tail = 0;       // next byte position to read
        std::uint64_t head_seen = 0;  // head_ as last read; overwrite only
        std::size_t offset = 0;       // tail % ring_bytes
        Word mark = 1;                // tail's lap mark
        std::size_t held = 0;         // footprint of the record handed out, not yet released
    };

    static std::atomic_ref<Word> word_at(std::byte* p) noexcept
    {
        return std::atomic_ref<Word>(*reinterpret_cast<Word*>(p));
    }

    // The overwrite mode's memcpy: whole words, each an atomic access.
    static void store_words(std::byte* to, const char* from, std::size_t len) noexcept
    {
        for (; len >= sizeof(Word); len -= sizeof(Word), from += sizeof(Word), to += sizeof(Word)) {
            Word w;
            std::memcpy(&w, from, sizeof(Word));
            word_at(to).store(w, std::memory_order_relaxed);
        }
        if (len != 0) {
            Word w = 0;
            std::memcpy(&w, from, len);
            word_at(to).store(w, std::memory_order_relaxed);
        }
    }

    static void load_words(std::byte* to, std::byte* from, std::size_t len) noexcept
    {
        for (std::size_t done = 0; done < len; done += sizeof(Word)) {
            const Word w = word_at(from + done).load(std::memory_order_relaxed);
            std::memcpy(to + done, &w, sizeof(Word));
        }
    }

    // The plain paths update their own state before copying (see SlotRing).
    PushResult push_plain(const char* data, std::size_t len) noexcept
    {
        Producer& p = producer_;
        const std::size_t bytes = footprint(len);
        const std::uint64_t head = p.head;
        if (head + bytes - p.tail_seen > p.ring_bytes) {
            p.tail_seen = tail_.load(std::memory_order_acquire);
            if (head + bytes - p.tail_seen > p.ring_bytes) {
                return PushResult::Full;
            }
        }
        std::byte* record = p.ring + p.offset;
        const Word mark = p.mark;
        advance(p, bytes);
        if (p.head + kHeaderBytes - p.tail_seen <= p.ring_bytes) {
            word_at(p.ring + p.offset).store(0, std::memory_order_relaxed);
        }
        copy_message(record + kHeaderBytes, data, len);
        word_at(record).store(header(len, mark), std::memory_order_release);
        return PushResult::Stored;
    }

    bool pop_plain(const char** data, std::size_t* len) noexcept
    {
        Consumer& c = consumer_;
        std::byte* record = c.ring + c.offset;
        const Word h = word_at(record).load(std::memory_order_acquire);
        if ((h & (kWritten | 1)) != (kWritten | c.mark)) {
            return false;
        }
        const std::size_t length = length_of(h);
        *len = length;
        if (length <= kCopiedRecordMax) {
            std::byte* scratch = c.scratch;
            c.advance(footprint(length));
            copy_message(scratch, record + kHeaderBytes, length);
            tail_.store(c.tail, std::memory_order_release);
            *data = reinterpret_cast<const char*>(scratch);
            return true;
        }
        c.held = footprint(length);
        *data = reinterpret_cast<const char*>(record + kHeaderBytes);
        return true;
    }

    // Out of line, so that the plain path stays small enough to inline.
    [[gnu::noinline]] PushResult push_overwriting(const char* data, std::size_t len) noexcept
    {
        Producer& p = producer_;
        const std::size_t bytes = footprint(len);
        bool dropped = false;
        if (p.head + bytes - p.tail_seen > p.ring_bytes) {
            std::uint64_t tail = tail_.load(std::memory_order_acquire);
            while (p.head + bytes - tail > p.ring_bytes) {
                // Records from `tail` on are ours and intact, even if the consumer has
                // meanwhile taken some of them: a stale `tail` only fails the CAS.
                const std::size_t oldest =
                    footprint(length_of(word_at(p.ring + tail % p.ring_bytes).load(std::memory_order_relaxed)));
                if (tail_.compare_exchange_weak(tail, tail + oldest, std::memory_order_acq_rel,
                                                std::memory_order_acquire)) {
                    tail += oldest;
                    p.dropped.store(p.dropped.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
                    dropped = true;
                }
            }
            p.tail_seen = tail;
        }
        std::byte* record = p.ring + p.offset;
        const std::uint64_t head = p.head;
        advance(p, bytes);
        word_at(record).store(header(len, 0), std::memory_order_relaxed);
        store_words(record + kHeaderBytes, data, len);
        head_.store(head + bytes, std::memory_order_release);
        return dropped ? PushResult::StoredDroppedOldest : PushResult::Stored;
    }

    // Out of line, so that the plain path stays small enough to inline.
    [[gnu::noinline]] bool pop_copying(const char** data, std::size_t* len) noexcept
    {
        Consumer& c = consumer_;
        const std::size_t max_len = c.ring_bytes - kHeaderBytes;
        for (;;) {
            if (c.tail >= c.head_seen) {
                c.head_seen = head_.load(std::memory_order_acquire);
                if (c.tail >= c.head_seen) {
                    return false;
                }
            }
            std::byte* record = c.ring + c.offset;
            const std::size_t length = length_of(word_at(record).load(std::memory_order_relaxed));
            std::uint64_t expected = c.tail;
            if (length <= max_len) {
                const std::size_t bytes = footprint(length);
                load_words(c.scratch, record + kHeaderBytes, bytes - kHeaderBytes);
                if (tail_.compare_exchange_strong(expected, c.tail + bytes, std::memory_order_release,
                                                  std::memory_order_acquire)) {
                    c.advance(bytes);
                    *data = reinterpret_cast<const char*>(c.scratch);
                    *len = length;
                    return true;
                }
            } else {
                // A header this large can only be a newer record's payload: the
                // producer has dropped the position we were looking at.
                expected = tail_.load(std::memory_order_acquire);
            }
            c.seek(expected);
        }
    }

    static void advance(Producer& p, std::size_t bytes) noexcept
    {
        p.head += bytes;
        p.offset += bytes;
        if (p.offset >= p.ring_bytes) {
            p.offset -= p.ring_bytes;
            p.mark ^= 1;
        }
    }

    alignas(kSeparation) std::atomic<std::uint64_t> head_{0};  // overwrite only
    alignas(kSeparation) std::atomic<std::uint64_t> tail_{0};
    Producer producer_;
    Consumer consumer_;
};

}  // namespace zelto::spsc::detail
