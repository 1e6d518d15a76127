// One producer thread and one consumer thread moving self-checking messages
// through every family and option, plus the wake-ups that close() and the
// blocking forms depend on. Meant to run under ThreadSanitizer and
// AddressSanitizer as well as in a plain build.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "printers.hpp"
#include "zelto_spsc/queue.hpp"

namespace {

using zelto::spsc::Options;
using zelto::spsc::PopResult;
using zelto::spsc::PushResult;
using zelto::spsc::Queue;

#if defined(__has_feature)
#define ZELTO_HAS_FEATURE(x) __has_feature(x)
#else
#define ZELTO_HAS_FEATURE(x) 0
#endif
#if defined(__SANITIZE_THREAD__) || ZELTO_HAS_FEATURE(thread_sanitizer)
constexpr double kDefaultScale = 0.02;
#elif defined(__SANITIZE_ADDRESS__) || ZELTO_HAS_FEATURE(address_sanitizer)
constexpr double kDefaultScale = 0.25;
#else
constexpr double kDefaultScale = 1.0;
#endif

// Ten million messages per case in a plain build. ZELTO_STRESS_SCALE
// multiplies every count (0.01 for a quick run); sanitizer builds default to
// a smaller share, still hundreds of thousands of messages per case.
std::uint64_t scaled(std::uint64_t count)
{
    double scale = kDefaultScale;
    if (const char* env = std::getenv("ZELTO_STRESS_SCALE")) {
        scale = std::strtod(env, nullptr);
    }
    const auto n = static_cast<std::uint64_t>(static_cast<double>(count) * scale);
    return n > 1000 ? n : 1000;
}

std::uint64_t mix(std::uint64_t x)
{
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

// Every message is a pure function of its sequence number: its length and its
// bytes. A message of 8 bytes or more starts with the sequence number and
// continues with a window into a random pattern that starts at a
// seq-dependent offset, so a torn, shifted, truncated or stale message does
// not match. Shorter messages can only be checked against an expected
// sequence number; where messages may be dropped (overwrite) lengths 1 to 7
// are not used, and an empty message is only counted.
class Traffic {
public:
    Traffic(std::size_t max_len, bool droppable) : max_len_(max_len), droppable_(droppable)
    {
        std::mt19937_64 rng(42);
        pattern_.resize(max_len + kOffsets);
        for (char& c : pattern_) {
            c = static_cast<char>(rng());
        }
    }

    std::size_t length(std::uint64_t seq) const
    {
        const std::uint64_t h = mix(seq);
        std::size_t len;
        if (seq % 97 == 5) {
            len = 0;
        } else if (seq % 1009 == 7) {
            len = max_len_;  // in the variable family, fits only into an empty ring
        } else if ((h & 63) == 0) {
            len = (h >> 8) % (max_len_ + 1);  // now and then anything up to the maximum
        } else {
            len = (h >> 8) % (std::min<std::size_t>(max_len_, 200) + 1);
        }
        if (droppable_ && len > 0 && len < 8) {
            len = 8;
        }
        return len;
    }

    // Writes message `seq` into `out` (at least max_len bytes); returns its length.
    std::size_t write(std::uint64_t seq, char* out) const
    {
        const std::size_t len = length(seq);
        if (len >= 8) {
            std::memcpy(out, &seq, 8);
            std::memcpy(out + 8, window(seq), len - 8);
        } else if (len != 0) {
            std::memcpy(out, window(seq), len);
        }
        return len;
    }

    bool matches(std::uint64_t seq, std::string_view m) const
    {
        if (m.size() != length(seq)) {
            return false;
        }
        if (m.size() < 8) {
            return std::memcmp(m.data(), window(seq), m.size()) == 0;
        }
        std::uint64_t carried;
        std::memcpy(&carried, m.data(), 8);
        return carried == seq && std::memcmp(m.data() + 8, window(seq), m.size() - 8) == 0;
    }

    static std::uint64_t carried_seq(std::string_view m)
    {
        std::uint64_t seq;
        std::memcpy(&seq, m.data(), 8);
        return seq;
    }

    std::size_t empty_messages_between(std::uint64_t after, std::uint64_t before) const
    {
        std::size_t n = 0;
        for (std::uint64_t s = after + 1; s < before; ++s) {
            n += length(s) == 0;
        }
        return n;
    }

private:
    static constexpr std::size_t kOffsets = 251;
    const char* window(std::uint64_t seq) const { return pattern_.data() + (seq * 31) % kOffsets; }

    std::size_t max_len_;
    bool droppable_;
    std::string pattern_;
};

// Checks what the consumer receives: every message intact and in order, and
// without overwrite none missing.
class Receiver {
public:
    Receiver(const Traffic& traffic, bool droppable) : traffic_(traffic), droppable_(droppable) {}

    void receive(std::string_view m)
    {
        ++received_;
        if (!droppable_) {
            ASSERT_TRUE(traffic_.matches(next_, m)) << "message " << next_ << " arrived damaged or out of order";
            ++next_;
            return;
        }
        if (m.empty()) {
            ++empties_pending_;
            return;
        }
        ASSERT_GE(m.size(), 8u);
        const std::uint64_t seq = Traffic::carried_seq(m);
        ASSERT_TRUE(next_ == 0 ? true : seq >= next_) << "message " << seq << " after " << next_ - 1;
        ASSERT_TRUE(traffic_.matches(seq, m)) << "message " << seq << " arrived damaged";
        const std::uint64_t previous = next_ == 0 ? UINT64_MAX : next_ - 1;
        ASSERT_LE(empties_pending_, traffic_.empty_messages_between(previous, seq));
        empties_pending_ = 0;
        next_ = seq + 1;
    }

    void finish(std::uint64_t sent)
    {
        if (!droppable_) {
            EXPECT_EQ(next_, sent);
        } else {
            const std::uint64_t previous = next_ == 0 ? UINT64_MAX : next_ - 1;
            EXPECT_LE(empties_pending_, traffic_.empty_messages_between(previous, sent));
        }
    }

    std::uint64_t received() const { return received_; }

private:
    const Traffic& traffic_;
    bool droppable_;
    std::uint64_t next_ = 0;
    std::uint64_t received_ = 0;
    std::size_t empties_pending_ = 0;
};

struct StressCase {
    const char* name;
    bool variable;
    Options options;
};

std::string case_name(const testing::TestParamInfo<StressCase>& info) { return info.param.name; }
void PrintTo(const StressCase& c, std::ostream* os) { *os << c.name; }

Options options(std::size_t slot_size, std::size_t capacity, bool overwrite, bool zerocopy, bool block_on_full)
{
    Options o;
    o.slot_size = slot_size;
    o.capacity = capacity;
    o.overwrite = overwrite;
    o.zerocopy = zerocopy;
    o.block_on_full = block_on_full;
    return o;
}

class Stress : public testing::TestWithParam<StressCase> {};

// The operation of the case's family, in its waiting or its try_ form.
PushResult push_message(Queue& q, bool variable, bool wait, const char* data, std::size_t len)
{
    if (variable) {
        return wait ? q.push_var(data, len) : q.try_push_var(data, len);
    }
    return wait ? q.push(data, len) : q.try_push(data, len);
}

PopResult pop_message(Queue& q, bool variable, bool wait, const char** data, std::size_t* len)
{
    if (variable) {
        return wait ? q.pop_var(data, len) : q.try_pop_var(data, len);
    }
    return wait ? q.pop(data, len) : q.try_pop(data, len);
}

// Both sides pause now and then: the producer so that the consumer runs dry
// and goes to sleep, the consumer so that the ring fills up (and, with
// overwrite, drops).
void now_and_then(std::uint64_t i, std::uint64_t every)
{
    if (i % every == every - 1) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
}

TEST_P(Stress, MessagesArriveIntactAndInOrder)
{
    const StressCase& c = GetParam();
    auto queue = Queue::create(c.options);
    const bool droppable = c.options.overwrite;
    const std::size_t max_len = c.variable ? queue->max_var_message() : c.options.slot_size;
    const Traffic traffic(max_len, droppable);
    const std::uint64_t messages = scaled(10'000'000);

    std::uint64_t attempts = 0, stored = 0, refused = 0, stored_dropping = 0;
    auto produce = [&] {
        std::vector<char> buffer(max_len);
        for (std::uint64_t seq = 0; seq < messages; ++seq) {
            const std::size_t len = traffic.write(seq, buffer.data());
            const bool blocking = c.options.block_on_full && seq % 2 == 0;
            for (;;) {
                ++attempts;
                const PushResult r = push_message(*queue, c.variable, blocking, buffer.data(), len);
                if (r > PushResult::Full) {
                    ++stored;
                    stored_dropping += r == PushResult::StoredDroppedOldest;
                    break;
                }
                ASSERT_EQ(r, PushResult::Full) << "seq " << seq;
                ASSERT_FALSE(blocking) << "a waiting push returned Full";
                ASSERT_FALSE(droppable) << "overwrite returned Full";
                ++refused;
                std::this_thread::yield();
            }
            now_and_then(seq, 40'000);
        }
    };
    // However the producer ends (a failed assertion returns early), the consumer
    // must get out of its loop.
    std::thread producer([&] {
        produce();
        queue->close();
    });

    Receiver receiver(traffic, droppable);
    auto consume = [&] {
        std::string_view held;  // the last message handed out, valid until the next call
        for (std::uint64_t turn = 0;; ++turn) {
            // Still intact although the producer has kept writing since it was popped.
            if (!held.empty()) {
                ASSERT_TRUE(traffic.matches(Traffic::carried_seq(held), held)) << "a held message was overwritten";
            }
            const char* data = nullptr;
            std::size_t len = 0;
            PopResult r;
            if (turn % 4 == 0) {  // poll
                while ((r = pop_message(*queue, c.variable, false, &data, &len)) == PopResult::Empty) {
                    std::this_thread::yield();
                }
            } else {  // wait; released explicitly on turn 1, superseded by the next call otherwise
                r = pop_message(*queue, c.variable, true, &data, &len);
            }
            if (r == PopResult::Closed) {
                return;
            }
            ASSERT_EQ(r, PopResult::Message);
            const std::string_view m(data, len);
            receiver.receive(m);
            if (testing::Test::HasFatalFailure()) {
                return;
            }
            held = m.size() >= 8 ? m : std::string_view();
            if (turn % 4 == 1) {
                if (!held.empty()) {
                    ASSERT_TRUE(traffic.matches(Traffic::carried_seq(held), held)) << "a held message was overwritten";
                }
                queue->release();
                held = {};
            }
            now_and_then(turn, 30'000);
        }
    };
    consume();
    queue->close();  // lets a producer stuck behind a failed consumer go
    producer.join();
    if (testing::Test::HasFailure()) {
        return;
    }
    receiver.finish(messages);

    EXPECT_EQ(stored, messages);
    EXPECT_EQ(attempts, stored + refused);
    EXPECT_EQ(receiver.received() + queue->dropped(), stored);
    if (droppable) {
        EXPECT_EQ(refused, 0u);
        if (!c.variable) {
            EXPECT_EQ(stored_dropping, queue->dropped());  // one per push in the fixed family
        }
        EXPECT_GT(queue->dropped(), 0u) << "the case never overwrote anything";
    } else {
        EXPECT_EQ(queue->dropped(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(AllOptions, Stress,
                         testing::Values(StressCase{"FixedPlain", false, options(256, 64, false, false, false)},
                                         // Messages longer than 256 bytes are handed out in place.
                                         StressCase{"FixedLong", false, options(600, 64, false, false, false)},
                                         StressCase{"FixedZerocopy", false, options(256, 64, false, true, false)},
                                         StressCase{"FixedBlockOnFull", false, options(256, 64, false, false, true)},
                                         StressCase{"FixedOverwrite", false, options(256, 16, true, false, false)},
                                         StressCase{"FixedOverwriteZerocopy", false,
                                                    options(256, 16, true, true, false)},
                                         StressCase{"VariablePlain", true, options(64, 64, false, false, false)},
                                         StressCase{"VariableBlockOnFull", true, options(64, 64, false, false, true)},
                                         StressCase{"VariableOverwrite", true, options(64, 64, true, false, false)}),
                         case_name);

// ---------------------------------------------------------------------------
// Wake-ups

// A thread that is about to wait and one that closes or pushes race through
// every ordering; a lost wake-up hangs the test (and CTest's timeout fails it).
TEST(WakeUps, CloseWakesAWaitingConsumer)
{
    const int rounds = static_cast<int>(scaled(20'000) / 10);
    std::mt19937 rng(7);
    for (int i = 0; i < rounds; ++i) {
        const bool variable = i % 2 != 0;
        auto q = Queue::create(options(16, 4, false, false, false));
        std::thread consumer([&] {
            const char* d;
            std::size_t n;
            EXPECT_EQ(pop_message(*q, variable, true, &d, &n), PopResult::Closed);
        });
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
        q->close();
        consumer.join();
    }
}

TEST(WakeUps, CloseWakesABlockedProducer)
{
    const int rounds = static_cast<int>(scaled(20'000) / 10);
    std::mt19937 rng(11);
    for (int i = 0; i < rounds; ++i) {
        const bool variable = i % 2 != 0;
        auto q = Queue::create(options(8, 2, false, false, true));
        while (push_message(*q, variable, false, "12345678", 8) == PushResult::Stored) {}
        std::thread producer([&] { EXPECT_EQ(push_message(*q, variable, true, "x", 1), PushResult::Closed); });
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 200));
        q->close();
        producer.join();
    }
}

// Capacity one, both sides waiting, and pauses long enough that each side
// regularly goes to sleep: every hand-over needs a wake-up.
TEST(WakeUps, BlockingHandOverNeverLosesAWakeUp)
{
    for (bool variable : {false, true}) {
        SCOPED_TRACE(variable ? "variable" : "fixed");
        auto q = Queue::create(options(16, 1, false, false, true));  // room for one 8-byte message
        const std::uint64_t messages = scaled(100'000);
        auto produce = [&] {
            for (std::uint64_t i = 0; i < messages; ++i) {
                ASSERT_EQ(push_message(*q, variable, true, reinterpret_cast<const char*>(&i), 8), PushResult::Stored);
                if (mix(i) % 64 == 0) {
                    std::this_thread::sleep_for(std::chrono::microseconds(20));
                }
            }
        };
        std::thread producer([&] {
            produce();
            q->close();
        });
        for (std::uint64_t i = 0; i < messages; ++i) {
            const char* d;
            std::size_t n;
            const PopResult r = pop_message(*q, variable, true, &d, &n);
            if (r != PopResult::Message) {
                ADD_FAILURE() << "message " << i << ": " << testing::PrintToString(r);
                break;
            }
            std::uint64_t got;
            std::memcpy(&got, d, 8);
            EXPECT_EQ(n, 8u);
            EXPECT_EQ(got, i);
            if (mix(i + 12345) % 64 == 0) {
                std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        }
        producer.join();
    }
}

}  // namespace
