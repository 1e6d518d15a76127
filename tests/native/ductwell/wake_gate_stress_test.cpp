// The coalesced wake-ups of BatchDispatcher (wake_gate.hpp) under stress: the
// ring and a loopback UDP socket as the dispatcher uses them, with a native
// consumer in place of the event loop's reader. The producer pushes in bursts
// of random length with random pauses; the consumer takes batches, spends a
// random time on each, and sleeps in poll() on the socket when the ring is
// empty; in some rounds a third thread closes everything at a random moment.
//
// A lost wake-up is a consumer asleep while a message waits: its poll() times
// out with the ring not empty, which the consumer reports. Meant to run under
// ThreadSanitizer and AddressSanitizer as well as in a plain build.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "wake_gate.hpp"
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
constexpr double kDefaultScale = 0.2;
#elif defined(__SANITIZE_ADDRESS__) || ZELTO_HAS_FEATURE(address_sanitizer)
constexpr double kDefaultScale = 0.25;
#else
constexpr double kDefaultScale = 1.0;
#endif

// ZELTO_STRESS_SCALE multiplies every count, as for the ring's stress test.
std::uint64_t scaled(std::uint64_t count)
{
    double scale = kDefaultScale;
    if (const char* env = std::getenv("ZELTO_STRESS_SCALE"))
        scale = std::strtod(env, nullptr);
    const auto n = static_cast<std::uint64_t>(static_cast<double>(count) * scale);
    return n > 200 ? n : 200;
}

// Far longer than any pause of the producer: a consumer that sleeps this
// long with a message in the ring has lost its wake-up.
constexpr int kLostWakeupMs = 5000;
constexpr std::size_t kMessageSize = 24;

// [sequence][~sequence][sequence * odd constant]: a torn or stale message
// does not check out.
void write_message(char* out, std::uint64_t sequence)
{
    const std::uint64_t words[3] = {sequence, ~sequence, sequence * 0x9E3779B97F4A7C15ull};
    std::memcpy(out, words, sizeof words);
}

bool is_message(const char* data, std::size_t len, std::uint64_t sequence)
{
    char expected[kMessageSize];
    write_message(expected, sequence);
    return len == kMessageSize && std::memcmp(data, expected, kMessageSize) == 0;
}

// The dispatcher's shared state: ring, gate and socket.
class Channel {
public:
    explicit Channel(bool variable) : variable_(variable)
    {
        Options options;
        options.slot_size = 64;
        options.capacity = 256;
        options.variable_size = variable;
        queue_ = Queue::create(options);
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
            || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_), &size) != 0)
            ADD_FAILURE() << "cannot set up the loopback socket";
    }
    ~Channel() { ::close(fd_); }

    PushResult push(const char* data, std::size_t len)
    {
        return variable_ ? queue_->try_push_var(data, len) : queue_->try_push(data, len);
    }
    PopResult pop(const char** data, std::size_t* len)
    {
        return variable_ ? queue_->try_pop_var(data, len) : queue_->try_pop(data, len);
    }

    void send_wakeup() const
    {
        const char one = 1;
        ::sendto(fd_, &one, 1, 0, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
    }

    // Returns false when nothing arrived in time.
    bool wait_for_wakeup() const
    {
        pollfd waiting{fd_, POLLIN, 0};
        if (::poll(&waiting, 1, kLostWakeupMs) <= 0)
            return false;
        char datagram;
        ::recv(fd_, &datagram, 1, MSG_DONTWAIT);
        return true;
    }

    // The dispatcher's close(): no more deliveries, producers refused, the
    // consumer woken (the real one has its task cancelled instead).
    void close()
    {
        closing_.store(true, std::memory_order_release);
        queue_->close();
        send_wakeup();
    }
    bool closing() const { return closing_.load(std::memory_order_acquire); }

    ductwell::WakeGate gate;

private:
    const bool variable_;
    std::shared_ptr<Queue> queue_;
    int fd_ = -1;
    sockaddr_in address_{};
    std::atomic<bool> closing_{false};
};

struct Produced {
    std::uint64_t stored = 0;
    std::uint64_t wakeups = 0;
    bool refused_closed = false;
    bool unexpected = false;
};

// Bursts of random length, each message woken only through the gate, with
// random pauses between bursts: none, a short spin, or a sleep.
void produce(Channel& channel, std::uint64_t total, std::uint32_t seed, Produced& out)
{
    std::mt19937 rng(seed);
    const std::uint64_t burst_sizes[] = {1, 1, 2, 3, 17, 100, 1000};
    char message[kMessageSize];
    std::uint64_t sequence = 0;
    while (sequence < total) {
        const std::uint64_t burst = burst_sizes[rng() % std::size(burst_sizes)];
        for (std::uint64_t i = 0; i < burst && sequence < total; ++i) {
            write_message(message, sequence);
            PushResult rc;
            while ((rc = channel.push(message, kMessageSize)) == PushResult::Full)
                std::this_thread::yield();
            if (rc == PushResult::Closed) {
                out.refused_closed = true;
                return;
            }
            if (rc != PushResult::Stored) {
                out.unexpected = true;
                return;
            }
            ++sequence;
            ++out.stored;
            if (channel.gate.claim()) {
                channel.send_wakeup();
                ++out.wakeups;
            }
        }
        switch (rng() % 4) {
        case 0:
            break;
        case 1: {
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 20);
            while (std::chrono::steady_clock::now() < until) {}
            break;
        }
        default:
            std::this_thread::sleep_for(std::chrono::microseconds(rng() % 500));
        }
    }
}

struct Consumed {
    std::uint64_t delivered = 0;
    std::uint64_t batches = 0;
    std::uint64_t waits = 0;
    std::uint64_t lost_wakeups = 0;
    std::uint64_t corrupt = 0;
};

// BatchDispatcher's reader, with poll() for the event loop: take a batch;
// when there is none, announce, look again, and only then wait.
void consume(Channel& channel, std::uint64_t total, std::size_t max_batch, std::uint32_t seed, Consumed& out)
{
    std::mt19937 rng(seed);
    auto take_batch = [&] {
        std::size_t taken = 0;
        const char* data;
        std::size_t len;
        while (taken < max_batch && channel.pop(&data, &len) == PopResult::Message) {
            if (!is_message(data, len, out.delivered))
                ++out.corrupt;
            ++out.delivered;
            ++taken;
        }
        return taken;
    };
    while (!channel.closing() && out.delivered < total) {
        if (take_batch() != 0) {
            ++out.batches;
            if (rng() % 3 == 0)  // the callback takes its time
                std::this_thread::sleep_for(std::chrono::microseconds(rng() % 300));
            continue;
        }
        const bool may_sleep = channel.gate.announce();
        if (take_batch() != 0) {
            channel.gate.withdraw();
            ++out.batches;
            continue;
        }
        if (!may_sleep) {
            channel.gate.withdraw();
            std::this_thread::yield();
            continue;
        }
        ++out.waits;
        if (!channel.wait_for_wakeup() && !channel.closing() && take_batch() != 0)
            ++out.lost_wakeups;
        channel.gate.withdraw();
    }
}

struct Case {
    bool variable;
    std::size_t max_batch;
};

void PrintTo(const Case& c, std::ostream* out)
{
    *out << (c.variable ? "variable" : "fixed") << ", max_batch " << c.max_batch;
}

class WakeGateStress : public ::testing::TestWithParam<Case> {};

TEST_P(WakeGateStress, EveryBurstArrivesWithoutALostWakeUp)
{
    const Case c = GetParam();
    const std::uint64_t total = scaled(300'000);
    Channel channel(c.variable);
    Produced produced;
    Consumed consumed;
    std::thread consumer([&] { consume(channel, total, c.max_batch, 7, consumed); });
    std::thread producer([&] { produce(channel, total, 11, produced); });
    producer.join();
    consumer.join();

    EXPECT_FALSE(produced.unexpected);
    EXPECT_EQ(produced.stored, total);
    EXPECT_EQ(consumed.delivered, total);
    EXPECT_EQ(consumed.corrupt, 0u);
    EXPECT_EQ(consumed.lost_wakeups, 0u);
    // Coalesced: at most one wake-up per announced wait, and far fewer than messages.
    EXPECT_LE(produced.wakeups, consumed.waits + consumed.batches);
    EXPECT_LT(produced.wakeups, total / 2);
}

TEST_P(WakeGateStress, CloseRacingEverythingEndsBothSides)
{
    const Case c = GetParam();
    const int rounds = static_cast<int>(scaled(200) / 4 + 10);
    std::mt19937 rng(3);
    for (int round = 0; round < rounds; ++round) {
        Channel channel(c.variable);
        Produced produced;
        Consumed consumed;
        const std::uint64_t total = scaled(100'000);
        const std::uint32_t consumer_seed = rng(), producer_seed = rng();
        std::thread consumer([&] { consume(channel, total, c.max_batch, consumer_seed, consumed); });
        std::thread producer([&] { produce(channel, total, producer_seed, produced); });
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 5000));
        std::thread closer([&] { channel.close(); });
        closer.join();
        producer.join();
        consumer.join();

        EXPECT_FALSE(produced.unexpected);
        EXPECT_TRUE(produced.refused_closed || produced.stored == total);
        EXPECT_LE(consumed.delivered, produced.stored);
        EXPECT_EQ(consumed.corrupt, 0u);
        EXPECT_EQ(consumed.lost_wakeups, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Batches, WakeGateStress,
                         ::testing::Values(Case{false, 1}, Case{false, 64}, Case{false, 1024}, Case{true, 64}),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.variable ? "variable" : "fixed") + "_max"
                                 + std::to_string(info.param.max_batch);
                         });

}  // namespace
