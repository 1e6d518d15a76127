// Sequence-numbered, checksummed test messages, shared by the probes that
// move messages between native threads and Python:
//
//     [sequence: 8 bytes][checksum: 8 bytes][payload]
//
// The length and the payload follow from the sequence number and the shape,
// so a receiver can verify each message on its own, without knowing what was
// sent: a truncated, padded, altered or mixed-up message fails the check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace zelto_testing {

inline constexpr std::size_t message_header_size = 16;

inline std::uint64_t fnv1a(const unsigned char* bytes, std::size_t len,
                           std::uint64_t hash = 14695981039346656037ull) noexcept
{
    for (std::size_t i = 0; i < len; ++i)
        hash = (hash ^ bytes[i]) * 1099511628211ull;
    return hash;
}

// Message lengths spread over [min_size, max_size]; min_size is at least
// the header size.
struct MessageShape {
    std::size_t min_size;
    std::size_t max_size;

    std::size_t length_of(std::uint64_t sequence) const noexcept
    {
        return min_size + static_cast<std::size_t>((sequence * 2654435761u) % (max_size - min_size + 1));
    }
};

namespace detail {

inline std::uint64_t checksum_of(const unsigned char* message, std::size_t len) noexcept
{
    return fnv1a(message + message_header_size, len - message_header_size, fnv1a(message, sizeof(std::uint64_t)));
}

}  // namespace detail

// Writes message `sequence` into `buffer`, resized to its length.
inline void write_message(std::vector<unsigned char>& buffer, std::uint64_t sequence, const MessageShape& shape)
{
    buffer.resize(shape.length_of(sequence));
    for (std::size_t i = message_header_size; i < buffer.size(); ++i)
        buffer[i] = static_cast<unsigned char>(sequence * 131 + i * 7);
    std::memcpy(buffer.data(), &sequence, sizeof sequence);
    const std::uint64_t checksum = detail::checksum_of(buffer.data(), buffer.size());
    std::memcpy(buffer.data() + sizeof sequence, &checksum, sizeof checksum);
}

// The sequence number of an intact message of this shape; nothing for a
// corrupt one.
inline std::optional<std::uint64_t> intact_sequence(const char* data, std::size_t len,
                                                    const MessageShape& shape) noexcept
{
    if (len < message_header_size)
        return std::nullopt;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data);
    std::uint64_t sequence, checksum;
    std::memcpy(&sequence, bytes, sizeof sequence);
    std::memcpy(&checksum, bytes + sizeof sequence, sizeof checksum);
    if (checksum != detail::checksum_of(bytes, len) || len != shape.length_of(sequence))
        return std::nullopt;
    return sequence;
}

}  // namespace zelto_testing
