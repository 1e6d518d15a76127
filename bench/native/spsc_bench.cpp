// Throughput of the ring core against boost::lockfree::spsc_queue, one
// producer thread and one consumer thread, messages of 8, 64 and 512 bytes.
//
//   spsc_bench [--quick] [--json] [--cpus P,C]
//
// Both queues carry the same messages: the producer stamps a sequence number
// into the first 8 bytes, the consumer takes the message (boost's pop copies
// it out, ours hands it out until the next call) and checks the number.
//
// Where the threads run decides the result more than anything else: two
// hardware threads of one core share their caches, two cores of one CPU
// share the last level, and cores further apart (another core complex,
// another socket) pass every cache line through the interconnect; in a
// virtual machine they are wherever the host puts its virtual CPUs at the
// moment. So the threads are pinned (by default to the first two CPUs this
// process may use, so that `taskset` chooses), and the output says where they
// ran: what the kernel says the two CPUs share, and how long a cache line took
// to go there and back between them, measured again and again during the run.
//
// Every case runs several times; each repeat is split into slices, and the
// slices of all cases and all repeats are taken in turns, so that a change in
// the machine's load, or the host moving a virtual CPU, reaches every case
// and every repeat alike. Each case keeps its queue from slice to slice, as a
// long-running program would. Medians, their spread and the ratio to boost's
// median are printed.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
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
constexpr int kSlices = 5;

[[noreturn]] void fail(const char* what, std::uint64_t seq)
{
    std::fprintf(stderr, "spsc_bench: %s at message %llu\n", what, static_cast<unsigned long long>(seq));
    std::abort();
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 != 0 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// ---- where the threads run ----------------------------------------------------

void pin_to_cpu(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (pthread_setaffinity_np(pthread_self(), sizeof(set), &set) != 0) {
        std::fprintf(stderr, "spsc_bench: cannot run on CPU %d\n", cpu);
        std::exit(2);
    }
}

std::string read_line(const std::string& path)
{
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// Whether `cpu` is in a kernel CPU list such as "0-3,8,10-11".
bool in_cpu_list(const std::string& list, int cpu)
{
    std::stringstream ranges(list);
    for (std::string range; std::getline(ranges, range, ',');) {
        int first = 0, last = 0;
        const int fields = std::sscanf(range.c_str(), "%d-%d", &first, &last);
        if (fields == 1) {
            last = first;
        }
        if (fields >= 1 && first <= cpu && cpu <= last) {
            return true;
        }
    }
    return false;
}

// What the kernel says two CPUs share: a core, a level of cache, a socket.
std::string shared_by(int a, int b)
{
    const std::string cpu = "/sys/devices/system/cpu/cpu" + std::to_string(a);
    if (in_cpu_list(read_line(cpu + "/topology/thread_siblings_list"), b)) {
        return "one core (SMT siblings)";
    }
    int level_shared = 0;
    for (int index = 0;; ++index) {
        const std::string cache = cpu + "/cache/index" + std::to_string(index);
        const std::string level = read_line(cache + "/level");
        if (level.empty()) {
            break;
        }
        if (read_line(cache + "/type") != "Instruction" && in_cpu_list(read_line(cache + "/shared_cpu_list"), b)) {
            const int n = std::atoi(level.c_str());
            level_shared = level_shared == 0 ? n : std::min(level_shared, n);
        }
    }
    if (level_shared != 0) {
        return "different cores sharing L" + std::to_string(level_shared);
    }
    const std::string other = "/sys/devices/system/cpu/cpu" + std::to_string(b);
    const bool one_socket =
        read_line(cpu + "/topology/physical_package_id") == read_line(other + "/topology/physical_package_id");
    return one_socket ? "different cores sharing no cache" : "different sockets";
}

std::string cpu_model()
{
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        const std::size_t colon = line.find(':');
        if (line.rfind("model name", 0) == 0 && colon != std::string::npos) {
            return line.substr(std::min(line.size(), colon + 2));
        }
    }
    return "unknown CPU";
}

// The first two CPUs this process may run on.
bool first_two_cpus(int* producer, int* consumer)
{
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) != 0) {
        return false;
    }
    int found = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && found < 2; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            *(found++ == 0 ? producer : consumer) = cpu;
        }
    }
    return found == 2;
}

// Nanoseconds for a cache line to go from one CPU to the other and back: a
// thread on each bounces a counter; the median of several rounds.
double round_trip_ns(int a, int b)
{
    constexpr int kRounds = 7;
    constexpr long kBounces = 2000;
    struct alignas(128) Line {
        std::atomic<long> value{0};
    };
    Line ping, pong;
    std::thread echo([&] {
        pin_to_cpu(b);
        for (long i = 1; i <= kRounds * kBounces; ++i) {
            while (ping.value.load(std::memory_order_acquire) != i) {}
            pong.value.store(i, std::memory_order_release);
        }
    });
    std::vector<double> rounds;
    std::thread bounce([&] {
        pin_to_cpu(a);
        long i = 0;
        for (int round = 0; round < kRounds; ++round) {
            const auto start = std::chrono::steady_clock::now();
            for (long n = 0; n < kBounces; ++n) {
                ping.value.store(++i, std::memory_order_release);
                while (pong.value.load(std::memory_order_acquire) != i) {}
            }
            const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
            rounds.push_back(elapsed.count() / kBounces);
        }
    });
    bounce.join();
    echo.join();
    return median(rounds);
}

struct Placement {
    int producer_cpu = 0;
    int consumer_cpu = 1;
    std::string shared;
    std::vector<double> round_trips;  // nanoseconds, one before each round of slices
};

// ---- the two sides ----------------------------------------------------------------

// Runs produce() and consume() on two threads of their own, pinned; they
// start together once both run where they should. Returns the seconds from
// that start until both have finished. Each side gets its own stack, so
// nothing one side writes shares a cache line with what the other reads,
// apart from the queue itself.
template <class Produce, class Consume>
double measure(const Placement& where, Produce produce, Consume consume)
{
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    auto side = [&](int cpu, auto body) {
        return std::thread([&ready, &go, cpu, body] {
            pin_to_cpu(cpu);
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) {}
            body();
        });
    };
    std::thread producer = side(where.producer_cpu, produce);
    std::thread consumer = side(where.consumer_cpu, consume);
    while (ready.load() != 2) {
        std::this_thread::yield();
    }
    const auto start = std::chrono::steady_clock::now();
    go.store(true, std::memory_order_release);
    producer.join();
    consumer.join();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return elapsed.count();
}

// One slice of a case: moves the next `n` messages through the case's queue
// and returns the seconds it took.
using Slice = std::function<double(const Placement&, std::uint64_t n)>;

template <std::size_t N>
Slice boost_slice()
{
    using Message = std::array<char, N>;
    auto queue = std::make_shared<boost::lockfree::spsc_queue<Message>>(kCapacity);
    auto next = std::make_shared<std::uint64_t>(0);
    return [queue, next](const Placement& where, std::uint64_t n) {
        const std::uint64_t first = *next;
        *next += n;
        auto* q = queue.get();
        return measure(
            where,
            [q, first, n] {
                Message m{};
                for (std::uint64_t seq = first; seq < first + n; ++seq) {
                    std::memcpy(m.data(), &seq, 8);
                    while (!q->push(m)) {}
                }
            },
            [q, first, n] {
                Message m;
                for (std::uint64_t seq = first; seq < first + n; ++seq) {
                    while (!q->pop(m)) {}
                    std::uint64_t got;
                    std::memcpy(&got, m.data(), 8);
                    if (got != seq) {
                        fail("boost: wrong message", seq);
                    }
                }
            });
    };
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
Slice ring_slice()
{
    Options options;
    options.capacity = kCapacity;
    // The variable ring gets room for as many records as the fixed ring has
    // slots: each record carries an 8-byte header.
    options.slot_size = row == Row::Variable ? N + 8 : N;
    options.block_on_full = row == Row::FixedBlocking;
    std::shared_ptr<Queue> queue = Queue::create(options);
    auto next = std::make_shared<std::uint64_t>(0);
    return [queue, next](const Placement& where, std::uint64_t n) {
        const std::uint64_t first = *next;
        *next += n;
        Queue* q = queue.get();
        return measure(
            where,
            [q, first, n] {
                std::array<char, N> m{};
                for (std::uint64_t seq = first; seq < first + n; ++seq) {
                    std::memcpy(m.data(), &seq, 8);
                    push_one<row, N>(*q, m.data());
                }
            },
            [q, first, n] {
                const char* data;
                std::size_t len;
                for (std::uint64_t seq = first; seq < first + n; ++seq) {
                    pop_one<row, N>(*q, &data, &len);
                    std::uint64_t got;
                    std::memcpy(&got, data, 8);
                    if (got != seq || len != N) {
                        fail("wrong message", seq);
                    }
                }
            });
    };
}

template <std::size_t N>
Slice slice_for(Row row)
{
    switch (row) {
    case Row::FixedTry:
        return ring_slice<Row::FixedTry, N>();
    case Row::FixedBlocking:
        return ring_slice<Row::FixedBlocking, N>();
    case Row::Variable:
        return ring_slice<Row::Variable, N>();
    case Row::Boost:
        break;
    }
    return boost_slice<N>();
}

Slice make_slice(std::size_t size, Row row)
{
    switch (size) {
    case 8:
        return slice_for<8>(row);
    case 64:
        return slice_for<64>(row);
    default:
        return slice_for<512>(row);
    }
}

struct Case {
    std::size_t size;
    Row row;
    Slice slice;
    std::vector<double> runs;  // millions of messages per second, one per repeat

    double median_rate() const { return median(runs); }

    // (max - min) / median of the repeats
    double spread() const
    {
        const auto [low, high] = std::minmax_element(runs.begin(), runs.end());
        return (*high - *low) / median_rate();
    }
};

std::uint64_t messages_for(std::size_t size, bool quick)
{
    const std::uint64_t full = size == 8 ? 20'000'000 : size == 64 ? 10'000'000 : 4'000'000;
    return quick ? full / 10 : full;
}

double ratio_to_boost(const std::vector<Case>& cases, const Case& c)
{
    const auto boost = std::find_if(cases.begin(), cases.end(),
                                    [&](const Case& other) { return other.size == c.size && other.row == Row::Boost; });
    return c.median_rate() / boost->median_rate();
}

void print_table(const std::vector<Case>& cases, int repeats, const Placement& where)
{
    const auto [low, high] = std::minmax_element(where.round_trips.begin(), where.round_trips.end());
    std::printf("%s, %u CPUs. Producer on CPU %d, consumer on CPU %d: %s.\n", cpu_model().c_str(),
                std::thread::hardware_concurrency(), where.producer_cpu, where.consumer_cpu, where.shared.c_str());
    std::printf("A cache line's round trip between them: %.0f ns (median; %.0f to %.0f during the run).\n\n",
                median(where.round_trips), *low, *high);
    std::printf("median of %d runs of %d slices, millions of messages per second (ratio to boost) spread\n\n", repeats,
                kSlices);
    std::printf("%-36s %22s %22s %22s\n", "", "8 B", "64 B", "512 B");
    for (Row row : {Row::FixedTry, Row::FixedBlocking, Row::Variable, Row::Boost}) {
        std::printf("%-36s", row_name(row));
        for (std::size_t size : {8u, 64u, 512u}) {
            for (const Case& c : cases) {
                if (c.size == size && c.row == row) {
                    std::printf(" %7.1f (%4.2fx) %4.0f%%", c.median_rate(), ratio_to_boost(cases, c), c.spread() * 100);
                }
            }
        }
        std::printf("\n");
    }
}

std::string json_string(const std::string& text)
{
    std::string out = "\"";
    for (char ch : text) {
        if (ch == '"' || ch == '\\') {
            out += '\\';
        }
        out += ch;
    }
    return out + "\"";
}

void print_json(const std::vector<Case>& cases, int repeats, const Placement& where)
{
    std::printf("{\"benchmark\": \"spsc\", \"unit\": \"Mmsg/s\", \"repeats\": %d, \"slices\": %d,\n", repeats, kSlices);
    std::printf(" \"machine\": {\"cpu\": %s, \"cpus\": %u, \"producer_cpu\": %d, \"consumer_cpu\": %d, "
                "\"shared\": %s, \"round_trip_ns\": [",
                json_string(cpu_model()).c_str(), std::thread::hardware_concurrency(), where.producer_cpu,
                where.consumer_cpu, json_string(where.shared).c_str());
    for (std::size_t i = 0; i < where.round_trips.size(); ++i) {
        std::printf("%s%.0f", i == 0 ? "" : ", ", where.round_trips[i]);
    }
    std::printf("]},\n \"results\": [");
    const char* separator = "";
    for (const Case& c : cases) {
        std::printf("%s\n  {\"size\": %zu, \"row\": \"%s\", \"median\": %.3f, \"ratio_to_boost\": %.3f, \"runs\": [",
                    separator, c.size, row_key(c.row), c.median_rate(), ratio_to_boost(cases, c));
        for (std::size_t i = 0; i < c.runs.size(); ++i) {
            std::printf("%s%.3f", i == 0 ? "" : ", ", c.runs[i]);
        }
        std::printf("]}");
        separator = ",";
    }
    std::printf("\n]}\n");
}

int usage(const char* program)
{
    std::fprintf(stderr, "usage: %s [--quick] [--json] [--cpus PRODUCER,CONSUMER]\n", program);
    return 2;
}

}  // namespace

int main(int argc, char** argv)
{
    bool quick = false;
    bool json = false;
    Placement where;
    bool placed = first_two_cpus(&where.producer_cpu, &where.consumer_cpu);
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--quick") {
            quick = true;
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "--cpus" && i + 1 < argc) {
            if (std::sscanf(argv[++i], "%d,%d", &where.producer_cpu, &where.consumer_cpu) != 2) {
                return usage(argv[0]);
            }
            placed = true;
        } else {
            return usage(argv[0]);
        }
    }
    if (!placed) {
        std::fprintf(stderr, "spsc_bench: needs two CPUs to run on\n");
        return 2;
    }
    where.shared = shared_by(where.producer_cpu, where.consumer_cpu);
    const int repeats = quick ? 3 : 7;

    std::vector<Case> cases;
    for (std::size_t size : {8u, 64u, 512u}) {
        for (Row row : {Row::Boost, Row::FixedTry, Row::FixedBlocking, Row::Variable}) {
            cases.push_back({size, row, make_slice(size, row), {}});
        }
    }
    // seconds[repeat][case]: the repeats take their slices in turns too, so
    // that each one samples the whole run rather than a stretch of it.
    std::vector<std::vector<double>> seconds(repeats, std::vector<double>(cases.size(), 0.0));
    for (int slice = 0; slice < kSlices; ++slice) {
        for (int repeat = 0; repeat < repeats; ++repeat) {
            where.round_trips.push_back(round_trip_ns(where.producer_cpu, where.consumer_cpu));
            for (std::size_t i = 0; i < cases.size(); ++i) {
                seconds[repeat][i] += cases[i].slice(where, messages_for(cases[i].size, quick) / kSlices);
            }
        }
    }
    for (int repeat = 0; repeat < repeats; ++repeat) {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            const double moved = static_cast<double>(messages_for(cases[i].size, quick) / kSlices * kSlices);
            cases[i].runs.push_back(moved / seconds[repeat][i] / 1e6);
        }
    }
    if (json) {
        print_json(cases, repeats, where);
    } else {
        print_table(cases, repeats, where);
    }
    return 0;
}
