// Throughput of the ring core against boost::lockfree::spsc_queue, one
// producer thread and one consumer thread, messages of 8, 64 and 512 bytes.
//
//   spsc_bench [--quick] [--json]
//
// Every case runs several times, interleaved with the others so that swings in
// machine load hit all of them alike; medians and ratios to boost's median
// are printed. Both queues carry the same messages: the producer stamps a
// sequence number into the first 8 bytes, the consumer copies the message out
// (boost's pop, our copying pop) and checks the number.

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

#include <boost/lockfree/spsc_queue.hpp>

#include "zelto_spsc/queue.hpp"

namespace {

using zelto::spsc::Options;
using zelto::spsc::PopResult;
using zelto::spsc::PushResult;
using zelto::spsc::Queue;

constexpr std::size_t kCapacity = 16384;

void pin_to_cpu(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    pthread_setaffinity_np(pthread_self(), sizeof(set), &set);  // best effort
}

[[noreturn]] void fail(const char* what, std::uint64_t seq)
{
    std::fprintf(stderr, "spsc_bench: %s at message %llu\n", what, static_cast<unsigned long long>(seq));
    std::abort();
}

// Runs produce() and consume() on two threads of their own, pinned to
// different cores; returns millions of messages per second. Each side gets its
// own stack, so nothing one side writes shares a cache line with what the
// other reads, apart from the queue itself.
template <class Produce, class Consume>
double measure(std::uint64_t messages, Produce produce, Consume consume)
{
    const auto start = std::chrono::steady_clock::now();
    std::thread producer([produce, messages] {
        pin_to_cpu(0);
        produce(messages);
    });
    std::thread consumer([consume, messages] {
        pin_to_cpu(1);
        consume(messages);
    });
    producer.join();
    consumer.join();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<double>(messages) / elapsed.count() / 1e6;
}

template <std::size_t N>
double run_boost(std::uint64_t messages)
{
    using Message = std::array<char, N>;
    auto owner = std::make_unique<boost::lockfree::spsc_queue<Message>>(kCapacity);
    auto* queue = owner.get();
    return measure(
        messages,
        [queue](std::uint64_t n) {
            Message m{};
            for (std::uint64_t seq = 0; seq < n; ++seq) {
                std::memcpy(m.data(), &seq, 8);
                while (!queue->push(m)) {}
            }
        },
        [queue](std::uint64_t n) {
            Message m;
            for (std::uint64_t seq = 0; seq < n; ++seq) {
                while (!queue->pop(m)) {}
                std::uint64_t got;
                std::memcpy(&got, m.data(), 8);
                if (got != seq) {
                    fail("boost: wrong message", seq);
                }
            }
        });
}

enum class Row { FixedTry, FixedBlocking, Variable, Boost };

constexpr const char* row_name(Row row)
{
    switch (row) {
    case Row::FixedTry:
        return "fixed try_push/try_pop";
    case Row::FixedBlocking:
        return "fixed push/pop (blocking)";
    case Row::Variable:
        return "variable try_push_var/try_pop_var";
    case Row::Boost:
        return "boost::lockfree::spsc_queue";
    }
    return "?";
}

constexpr const char* row_key(Row row)
{
    switch (row) {
    case Row::FixedTry:
        return "fixed_try";
    case Row::FixedBlocking:
        return "fixed_blocking";
    case Row::Variable:
        return "variable";
    case Row::Boost:
        return "boost";
    }
    return "?";
}

// The same retry loops as for boost where the operation does not wait. The
// row is a template argument so that each case, like boost's, runs a loop
// compiled for it alone.
template <Row row, std::size_t N>
void push_one(Queue& queue, const char* data)
{
    if constexpr (row == Row::FixedTry) {
        while (queue.try_push(data, N) != PushResult::Stored) {}
    } else if constexpr (row == Row::FixedBlocking) {
        if (queue.push(data, N) != PushResult::Stored) {
            fail("push refused", 0);
        }
    } else {
        while (queue.try_push_var(data, N) != PushResult::Stored) {}
    }
}

template <Row row, std::size_t N>
void pop_one(Queue& queue, const char** data, std::size_t* len)
{
    if constexpr (row == Row::FixedTry) {
        while (queue.try_pop(data, len) != PopResult::Message) {}
    } else if constexpr (row == Row::FixedBlocking) {
        if (queue.pop(data, len) != PopResult::Message) {
            fail("pop came back empty", 0);
        }
    } else {
        while (queue.try_pop_var(data, len) != PopResult::Message) {}
    }
}

template <Row row, std::size_t N>
double run_ours(std::uint64_t messages)
{
    Options options;
    options.capacity = kCapacity;
    // The variable ring gets room for as many records as the fixed ring has
    // slots: each record carries an 8-byte header.
    options.slot_size = row == Row::Variable ? N + 8 : N;
    options.block_on_full = row == Row::FixedBlocking;
    const std::shared_ptr<Queue> owner = Queue::create(options);
    Queue* queue = owner.get();
    return measure(
        messages,
        [queue](std::uint64_t n) {
            std::array<char, N> m{};
            for (std::uint64_t seq = 0; seq < n; ++seq) {
                std::memcpy(m.data(), &seq, 8);
                push_one<row, N>(*queue, m.data());
            }
        },
        [queue](std::uint64_t n) {
            const char* data;
            std::size_t len;
            for (std::uint64_t seq = 0; seq < n; ++seq) {
                pop_one<row, N>(*queue, &data, &len);
                std::uint64_t got;
                std::memcpy(&got, data, 8);
                if (got != seq || len != N) {
                    fail("wrong message", seq);
                }
            }
        });
}

template <std::size_t N>
double run(Row row, std::uint64_t messages)
{
    switch (row) {
    case Row::FixedTry:
        return run_ours<Row::FixedTry, N>(messages);
    case Row::FixedBlocking:
        return run_ours<Row::FixedBlocking, N>(messages);
    case Row::Variable:
        return run_ours<Row::Variable, N>(messages);
    case Row::Boost:
        break;
    }
    return run_boost<N>(messages);
}

struct Case {
    std::size_t size;
    Row row;
    std::vector<double> runs;

    double median() const
    {
        std::vector<double> sorted = runs;
        std::sort(sorted.begin(), sorted.end());
        const std::size_t mid = sorted.size() / 2;
        return sorted.size() % 2 != 0 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
    }
};

double run_case(const Case& c, std::uint64_t messages)
{
    switch (c.size) {
    case 8:
        return run<8>(c.row, messages);
    case 64:
        return run<64>(c.row, messages);
    default:
        return run<512>(c.row, messages);
    }
}

std::uint64_t messages_for(std::size_t size, bool quick)
{
    const std::uint64_t full = size == 8 ? 20'000'000 : size == 64 ? 10'000'000 : 4'000'000;
    return quick ? full / 10 : full;
}

const Case& boost_case(const std::vector<Case>& cases, std::size_t size)
{
    return *std::find_if(cases.begin(), cases.end(),
                         [&](const Case& c) { return c.size == size && c.row == Row::Boost; });
}

void print_table(const std::vector<Case>& cases, int repeats)
{
    std::printf("median of %d runs, millions of messages per second (ratio to boost)\n\n", repeats);
    std::printf("%-36s %16s %16s %16s\n", "", "8 B", "64 B", "512 B");
    for (Row row : {Row::FixedTry, Row::FixedBlocking, Row::Variable, Row::Boost}) {
        std::printf("%-36s", row_name(row));
        for (std::size_t size : {8u, 64u, 512u}) {
            for (const Case& c : cases) {
                if (c.size == size && c.row == row) {
                    std::printf(" %8.1f (%4.2fx)", c.median(), c.median() / boost_case(cases, size).median());
                }
            }
        }
        std::printf("\n");
    }
}

void print_json(const std::vector<Case>& cases, int repeats)
{
    std::printf("{\"benchmark\": \"spsc\", \"unit\": \"Mmsg/s\", \"repeats\": %d, \"results\": [", repeats);
    const char* separator = "";
    for (const Case& c : cases) {
        std::printf("%s\n  {\"size\": %zu, \"row\": \"%s\", \"median\": %.3f, \"ratio_to_boost\": %.3f, \"runs\": [",
                    separator, c.size, row_key(c.row), c.median(), c.median() / boost_case(cases, c.size).median());
        for (std::size_t i = 0; i < c.runs.size(); ++i) {
            std::printf("%s%.3f", i == 0 ? "" : ", ", c.runs[i]);
        }
        std::printf("]}");
        separator = ",";
    }
    std::printf("\n]}\n");
}

}  // namespace

int main(int argc, char** argv)
{
    bool quick = false;
    bool json = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--quick") {
            quick = true;
        } else if (arg == "--json") {
            json = true;
        } else {
            std::fprintf(stderr, "usage: %s [--quick] [--json]\n", argv[0]);
            return 2;
        }
    }
    const int repeats = quick ? 3 : 7;

    std::vector<Case> cases;
    for (std::size_t size : {8u, 64u, 512u}) {
        for (Row row : {Row::Boost, Row::FixedTry, Row::FixedBlocking, Row::Variable}) {
            cases.push_back({size, row, {}});
        }
    }
    for (int round = 0; round < repeats; ++round) {
        for (Case& c : cases) {
            c.runs.push_back(run_case(c, messages_for(c.size, quick)));
        }
    }
    if (json) {
        print_json(cases, repeats);
    } else {
        print_table(cases, repeats);
    }
    return 0;
}
