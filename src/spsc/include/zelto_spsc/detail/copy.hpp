#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zelto_spsc/detail/geometry.hpp"

namespace zelto::spsc::detail {

// Copies a message payload into or out of the ring.
//
// Most messages are short, and for those a call into the C library's memcpy
// was the most expensive part of a push or pop: its vector moves of a whole
// cache line, unaligned in the ring, each touching two lines that the other
// core has just used, made a queue of 64-byte messages several times slower
// than these inline 16-byte moves. Long copies go to memcpy, which wins there.
[[gnu::always_inline]] inline void copy_message(void* to, const void* from, std::size_t len) noexcept
{
    constexpr std::size_t kInlineLimit = 256;
    auto* d = static_cast<unsigned char*>(to);
    const auto* s = static_cast<const unsigned char*>(from);
    if (len > kInlineLimit) {
        std::memcpy(d, s, len);
        return;
    }
    // Overlapping moves: a first and a last block, so there is no loop for the tail.
    if (len >= 16) {
        for (std::size_t done = 0; done + 16 < len; done += 16) {
            std::memcpy(d + done, s + done, 16);
        }
        std::memcpy(d + len - 16, s + len - 16, 16);
    } else if (len >= 8) {
        std::memcpy(d, s, 8);
        std::memcpy(d + len - 8, s + len - 8, 8);
    } else if (len >= 4) {
        std::memcpy(d, s, 4);
        std::memcpy(d + len - 4, s + len - 4, 4);
    } else if (len != 0) {
        d[0] = s[0];
        d[len / 2] = s[len / 2];
        d[len - 1] = s[len - 1];
    }
}

// A record in either family: its length, then the payload.
[[gnu::always_inline]] inline void write_record(std::byte* record, const char* data, std::size_t len) noexcept
{
    const LengthHeader header = len;
    std::memcpy(record, &header, kHeaderBytes);
    copy_message(record + kHeaderBytes, data, len);
}

[[gnu::always_inline]] inline LengthHeader record_length(const std::byte* record) noexcept
{
    LengthHeader header;
    std::memcpy(&header, record, kHeaderBytes);
    return header;
}

}  // namespace zelto::spsc::detail
