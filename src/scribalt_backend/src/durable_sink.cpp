#include <scribalt/durable_sink.hpp>

#include <pthread.h>
#include <stdio_ext.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/details/console_globals.h>

namespace scribalt {

namespace {

using spdlog_internal::DurableSink;
using SinkList = std::vector<std::shared_ptr<DurableSink>>;
using std::chrono::nanoseconds;

void fork_prepare() noexcept;
void fork_parent() noexcept;
void fork_child() noexcept;
void hand_over_at_exit() noexcept;

// Every DurableSink alive, held weakly, in the order they were made: the
// fixed order in which the fork preparation takes them. Dead entries are
// swept whenever the list has doubled since the last sweep.
class LiveSinks {
public:
    LiveSinks()
    {
        pthread_atfork(fork_prepare, fork_parent, fork_child);
        std::atexit(hand_over_at_exit);
    }

    void add(const std::shared_ptr<DurableSink>& sink)
    {
        std::lock_guard lock(mutex_);
        sinks_.push_back(sink);
        if (sinks_.size() >= sweep_at_) {
            std::erase_if(sinks_, [](const auto& entry) { return entry.expired(); });
            sweep_at_ = std::max(min_sweep_size, 2 * sinks_.size());
        }
    }

    SinkList snapshot()
    {
        SinkList live;
        std::lock_guard lock(mutex_);
        live.reserve(sinks_.size());
        for (const auto& entry : sinks_) {
            if (auto sink = entry.lock())
                live.push_back(std::move(sink));
        }
        return live;
    }

    // Held only to add or to copy entries, never while waiting for anything.
    std::mutex& mutex() noexcept { return mutex_; }

private:
    static constexpr std::size_t min_sweep_size = 64;

    std::mutex mutex_;
    std::vector<std::weak_ptr<DurableSink>> sinks_;
    std::size_t sweep_at_ = min_sweep_size;
};

// Never destroyed: the flusher thread may still use it while the process exits.
LiveSinks& live_sinks()
{
    static auto* sinks = new LiveSinks;
    return *sinks;
}

// One detached thread for the whole process, started when a record first
// waits in a sink. It wakes every half of the shortest interval any sink was
// given and hands over what is due. A fork child has none until one of its
// records waits.
class Flusher {
public:
    void note_interval(nanoseconds interval) noexcept
    {
        const nanoseconds::rep tick = std::max(interval / 2, min_tick).count();
        nanoseconds::rep current = tick_.load(std::memory_order_relaxed);
        while (tick < current && !tick_.compare_exchange_weak(current, tick, std::memory_order_relaxed)) {}
    }

    void ensure_running() noexcept
    {
        bool running = running_.load(std::memory_order_relaxed);
        if (running || !running_.compare_exchange_strong(running, true))
            return;
        try {
            std::thread([this] { run(); }).detach();
        } catch (const std::exception&) {
            running_.store(false);  // the next waiting record tries again
        }
    }

    // In a fork child, where the thread does not exist.
    void forget_thread() noexcept { running_.store(false); }

private:
    static constexpr nanoseconds min_tick = std::chrono::milliseconds(1);

    [[noreturn]] void run() noexcept
    {
        for (;;) {
            const nanoseconds tick(tick_.load(std::memory_order_relaxed));
            std::this_thread::sleep_for(tick);
            const auto horizon = spdlog::log_clock::now() + tick;
            try {
                for (const auto& sink : live_sinks().snapshot())
                    sink->flush_if_due(horizon);
            } catch (const std::exception&) {  // no memory for the snapshot: try at the next tick
            }
        }
    }

    std::atomic<bool> running_{false};
    std::atomic<nanoseconds::rep> tick_{nanoseconds(FlushPolicy{}.interval / 2).count()};
};

Flusher& flusher()
{
    static auto* the_flusher = new Flusher;
    return *the_flusher;
}

// ---- fork ----------------------------------------------------------------------------------------
//
// Before fork() the forking thread takes every sink (flushing it), the
// console lock that spdlog's console sinks share, and the list of sinks; the
// parent and the child then let them go. The child inherits no half-written
// sink and no buffered record, and its only thread owns the locks it frees.

ForkWaitHooks fork_wait_hooks;
std::mutex fork_in_progress;  // one fork at a time may hold the sinks

// Never destroyed, like the list it copies.
SinkList& held_for_fork()
{
    static auto* held = new SinkList;
    return *held;
}

void lock_patiently(std::mutex& mutex, const ForkWaitHooks& hooks) noexcept
{
    if (mutex.try_lock())
        return;
    void* token = hooks.release ? hooks.release() : nullptr;
    mutex.lock();
    if (hooks.reacquire)
        hooks.reacquire(token);
}

void fork_prepare() noexcept
{
    lock_patiently(fork_in_progress, fork_wait_hooks);
    SinkList& held = held_for_fork();
    try {
        held = live_sinks().snapshot();
    } catch (const std::exception&) {
        held.clear();  // out of memory: fork unprotected rather than not at all
    }
    for (const auto& sink : held)
        sink->hold_for_fork(fork_wait_hooks);
    spdlog::details::console_mutex::mutex().lock();
    live_sinks().mutex().lock();
}

void fork_release(bool in_child) noexcept
{
    live_sinks().mutex().unlock();
    spdlog::details::console_mutex::mutex().unlock();
    SinkList& held = held_for_fork();
    for (auto sink = held.rbegin(); sink != held.rend(); ++sink)
        (*sink)->release_after_fork(in_child);
    held.clear();
    fork_in_progress.unlock();
}

void fork_parent() noexcept { fork_release(false); }

void fork_child() noexcept
{
    fork_release(true);
    flusher().forget_thread();
}

// ---- exit ----------------------------------------------------------------------------------------
//
// exit() ends by flushing every stdio stream without taking the stream's
// lock. A flush of the flusher thread's at that moment would hand the same
// buffered records over a second time. So the first thing exit() runs of
// ours hands over everything waiting, under each sink's lock, and from then
// on the flusher touches no sink and every record is handed over at once,
// by its writer.
//
// A sink held by a writer that does not let it go (blocked on a pipe nobody
// drains) is waited for only until the deadline, so that exit() never hangs.

std::atomic<bool> exiting{false};

void hand_over_at_exit() noexcept
{
    exiting.store(true);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    try {
        for (const auto& sink : live_sinks().snapshot())
            sink->hand_over_by(deadline);
    } catch (const std::exception&) {  // no memory for the snapshot: exit() flushes what waits
    }
}

std::shared_ptr<spdlog::sinks::sink> require_sink(std::shared_ptr<spdlog::sinks::sink> sink)
{
    if (!sink)
        throw std::invalid_argument("DurableSink needs a sink to wrap");
    return sink;
}

}  // namespace

void flush_all()
{
    std::exception_ptr first_failure;
    for (const auto& sink : live_sinks().snapshot()) {
        try {
            sink->flush();
        } catch (const std::exception&) {
            if (!first_failure)
                first_failure = std::current_exception();
        }
    }
    if (first_failure)
        std::rethrow_exception(first_failure);
}

void set_fork_wait_hooks(ForkWaitHooks hooks) noexcept { fork_wait_hooks = hooks; }

namespace spdlog_internal {

spdlog::file_event_handlers FileStream::watch(const std::shared_ptr<FileStream>& stream)
{
    spdlog::file_event_handlers handlers;
    handlers.after_open = [stream](const spdlog::filename_t&, std::FILE* file) {
        std::setvbuf(file, stream->buffer_.get(), _IOFBF, buffer_size);  // nothing was written yet
        stream->file_.store(file, std::memory_order_relaxed);
    };
    handlers.before_close = [stream](const spdlog::filename_t&, std::FILE*) {
        stream->file_.store(nullptr, std::memory_order_relaxed);
    };
    return handlers;
}

DurableSink::DurableSink(std::shared_ptr<spdlog::sinks::sink> sink, std::shared_ptr<FileStream> stream)
    : dist_sink({require_sink(sink)}),
      sink_(std::move(sink)),
      stream_(std::move(stream)),
      interval_(FlushPolicy{}.interval.count())
{
}

std::shared_ptr<DurableSink> DurableSink::create(std::shared_ptr<spdlog::sinks::sink> sink,
                                                 std::shared_ptr<FileStream> stream)
{
    auto durable = std::make_shared<DurableSink>(std::move(sink), std::move(stream));
    live_sinks().add(durable);
    return durable;
}

void DurableSink::set_flush_policy(const FlushPolicy& policy) noexcept
{
    interval_.store(policy.interval.count(), std::memory_order_relaxed);
    immediate_level_.store(policy.immediate_level, std::memory_order_relaxed);
    flusher().note_interval(policy.interval);
}

FlushPolicy DurableSink::flush_policy() const noexcept
{
    return {static_cast<spdlog::level::level_enum>(immediate_level_.load(std::memory_order_relaxed)),
            nanoseconds(interval_.load(std::memory_order_relaxed))};
}

void DurableSink::sink_it_(const spdlog::details::log_msg& msg)
{
    make_room_for(msg);
    sink_->log(msg);
    if (msg.level >= immediate_level_.load(std::memory_order_relaxed) || exiting.load(std::memory_order_relaxed)) {
        hand_over();
    } else if (!waiting_) {
        waiting_ = true;
        waiting_since_ = msg.time;
        flusher().ensure_running();
    } else if (msg.time - waiting_since_ >= nanoseconds(interval_.load(std::memory_order_relaxed))) {
        hand_over();
    }
}

void DurableSink::flush_() { hand_over(); }

// A record that might not fit into what is left of the stream's buffer would
// be split across two writes: the records waiting go first. (A record longer
// than half the buffer gets an empty one.)
void DurableSink::make_room_for(const spdlog::details::log_msg& msg)
{
    std::FILE* file = stream_ ? stream_->get() : nullptr;
    if (file && __fpending(file) > 0 && __fpending(file) + msg.payload.size() > FileStream::buffer_size / 2)
        hand_over();
}

void DurableSink::hand_over()
{
    sink_->flush();
    waiting_ = false;
}

// For callers with nobody to report to (the flusher, exit(), fork()): what
// could not be written waits for the next write, which reports the error.
void DurableSink::hand_over_quietly() noexcept
{
    try {
        hand_over();
    } catch (const std::exception&) {
    }
}

void DurableSink::flush_if_due(spdlog::log_clock::time_point horizon) noexcept
{
    std::lock_guard lock(mutex_);
    if (!waiting_ || waiting_since_ + nanoseconds(interval_.load(std::memory_order_relaxed)) > horizon
        || exiting.load(std::memory_order_relaxed))
        return;
    hand_over_quietly();
}

void DurableSink::hand_over_by(std::chrono::steady_clock::time_point deadline) noexcept
{
    while (!mutex_.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    std::lock_guard lock(mutex_, std::adopt_lock);
    hand_over_quietly();
}

void DurableSink::hold_for_fork(const ForkWaitHooks& hooks) noexcept
{
    lock_patiently(mutex_, hooks);
    hand_over_quietly();  // what could not be written stays with the parent
}

void DurableSink::release_after_fork(bool in_child) noexcept
{
    if (in_child) {
        if (std::FILE* file = stream_ ? stream_->get() : nullptr)
            __fpurge(file);
    }
    mutex_.unlock();
}

}  // namespace spdlog_internal

}  // namespace scribalt
