#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <stdexcept>
#include <string>

#include "zelto_spsc/types.hpp"

namespace zelto::spsc::detail {

// The unit in which cores pass memory to each other.
inline constexpr std::size_t kCacheLine = 64;

// Keeps producer and consumer state apart. Two lines rather than one because
// the adjacent-line prefetcher of current x86 cores moves lines in pairs.
inline constexpr std::size_t kSeparation = 2 * kCacheLine;

// Every slot and every variable-size record starts with its length.
using LengthHeader = std::size_t;
inline constexpr std::size_t kHeaderBytes = sizeof(LengthHeader);
inline constexpr std::size_t kRecordAlign = alignof(LengthHeader);

// Byte sizes of everything a queue maps, worked out once and checked for
// overflow before anything is allocated.
struct Geometry {
    std::size_t slot_stride = 0;     // one fixed-size slot: header and payload, aligned
    std::size_t ring_bytes = 0;      // the variable family's ring
    std::size_t buffer_bytes = 0;    // slots or ring, whichever families may be used
    std::size_t scratch_bytes = 0;   // the consumer's copy of a message
    std::size_t slot_map_bytes = 0;  // overwrite: position -> slot, one entry per message

    static Geometry plan(const Options& options)
    {
        if (options.slot_size == 0) {
            throw std::invalid_argument("zelto::spsc::Queue: slot_size must be at least 1");
        }
        if (options.capacity == 0) {
            throw std::invalid_argument("zelto::spsc::Queue: capacity must be at least 1");
        }
        const bool fixed_possible = !options.variable_size;
        Geometry g;
        g.ring_bytes = round_up(multiply(options.capacity, options.slot_size, "capacity * slot_size"), kRecordAlign,
                                "capacity * slot_size");
        // A record may run past the end of the ring into a spill area instead of
        // wrapping, so that every record is contiguous (see ByteRing).
        g.buffer_bytes = multiply(g.ring_bytes, 2, "the ring and its spill area");
        if (fixed_possible) {
            g.slot_stride = stride_for(add(options.slot_size, kHeaderBytes, "slot_size"));
            // With overwrite the consumer owns one slot beyond capacity (see SlotRing).
            const std::size_t slot_count = add(options.capacity, options.overwrite ? 1 : 0, "capacity");
            const std::size_t slots = multiply(g.slot_stride, slot_count, "capacity * slot_size");
            g.buffer_bytes = g.buffer_bytes > slots ? g.buffer_bytes : slots;
            // Without overwrite only short messages are copied out (see SlotRing).
            if (!options.zerocopy) {
                g.scratch_bytes = options.overwrite ? options.slot_size : std::min(options.slot_size, kCopiedRecordMax);
            }
            if (options.overwrite) {
                g.slot_map_bytes = multiply(options.capacity, sizeof(std::atomic<std::size_t>), "capacity");
            }
        }
        // Short records are popped by copy (see ByteRing); none is longer than the ring.
        const std::size_t copied_record = g.ring_bytes < kCopiedRecordMax ? g.ring_bytes : kCopiedRecordMax;
        if (g.scratch_bytes < copied_record) {
            g.scratch_bytes = copied_record;
        }
        if (options.overwrite && g.ring_bytes > g.scratch_bytes) {
            g.scratch_bytes = g.ring_bytes;
        }
        return g;
    }

private:
    // Where it costs little room, slots never share a cache line with part of
    // another: a consumer reading one slot must not take a line from under the
    // producer filling the next. Slots up to a line are rounded up to a power
    // of two (several per line), longer ones to whole lines, unless that would
    // add more than a quarter: a 72-byte slot padded to two lines moved fewer
    // messages between two cores of one core complex than a packed one, since
    // every message then crossed in two lines. Strides of a kilobyte or more
    // that are a multiple of 512 bytes get one line more: every slot would
    // start in the same few cache sets, and such queues moved half as many
    // messages between two cores as their neighbours in size.
    static std::size_t stride_for(std::size_t bytes)
    {
        if (bytes <= kCacheLine) {
            return std::bit_ceil(bytes);
        }
        const std::size_t packed = round_up(bytes, kRecordAlign, "slot_size");
        const std::size_t lines = round_up(bytes, kCacheLine, "slot_size");
        if (lines - packed > packed / 4) {
            return packed;
        }
        constexpr std::size_t kSetConflict = 8 * kCacheLine;
        return lines >= 2 * kSetConflict && lines % kSetConflict == 0 ? add(lines, kCacheLine, "slot_size") : lines;
    }

    [[noreturn]] static void overflow(const char* what)
    {
        throw std::invalid_argument(std::string("zelto::spsc::Queue: ") + what + " overflows size_t");
    }

    static std::size_t multiply(std::size_t a, std::size_t b, const char* what)
    {
        std::size_t product = 0;
        if (__builtin_mul_overflow(a, b, &product)) {
            overflow(what);
        }
        return product;
    }

    static std::size_t add(std::size_t a, std::size_t b, const char* what)
    {
        std::size_t sum = 0;
        if (__builtin_add_overflow(a, b, &sum)) {
            overflow(what);
        }
        return sum;
    }

    static std::size_t round_up(std::size_t n, std::size_t align, const char* what)
    {
        return add(n, align - 1, what) / align * align;
    }
};

}  // namespace zelto::spsc::detail
