#pragma once

#include <cstddef>

namespace zelto::spsc {

// Outcome of a push. Positive: the message was stored. Zero: the queue is full
// and nothing was stored; a later attempt may succeed. Negative: nothing was
// stored and retrying the same call cannot help.
enum class PushResult : int {
    Stored = 1,
    StoredDroppedOldest = 2,  // overwrite: stored after dropping one or more of the oldest messages
    Full = 0,
    Closed = -1,
    TooLarge = -2,     // the message can never fit this queue
    WrongFamily = -3,  // the queue is already used with the other family of operations
};

// Outcome of a pop. Only Message means that (data, len) were set.
enum class PopResult : int {
    Message = 1,
    Empty = 0,    // only from the try_ forms: nothing there yet
    Closed = -1,  // closed and drained
    WrongFamily = -3,
};

// Without zerocopy or overwrite, a pop copies a message of up to this many
// bytes into the consumer's own buffer and gives its room back to the
// producer at once; a longer message is handed out in place and keeps its
// room until released (the consumer's next call, or release()).
inline constexpr std::size_t kCopiedRecordMax = 256;

struct Options {
    // Fixed family: the largest message. Variable family: together with capacity,
    // the byte size of the ring (capacity * slot_size).
    std::size_t slot_size = 2048;
    // Fixed family: how many messages the queue holds.
    std::size_t capacity = 16384;
    // A full queue drops its oldest message that the consumer has not taken yet
    // instead of refusing the new one. Takes precedence over block_on_full.
    bool overwrite = false;
    // Fixed family: pop/try_pop hand out every message in its slot, the short
    // ones too, instead of a copy.
    bool zerocopy = false;
    // push/push_var wait for room instead of returning Full.
    bool block_on_full = false;
    // Fix the queue to the variable family from the start (and reserve memory for
    // that family only). Otherwise the first operation decides.
    bool variable_size = false;
};

}  // namespace zelto::spsc
