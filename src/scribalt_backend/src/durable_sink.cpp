#include <scribalt/durable_sink.hpp>

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <spdlog/details/console_globals.h>

#include <scribalt/max_sink_level.hpp>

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
                // A descriptor that takes nothing keeps the flusher no
                // longer than a tick from the other sinks.
                for (const auto& sink : live_sinks().snapshot())
                    sink->flush_if_due(horizon, std::chrono::steady_clock::now() + tick);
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
// The first thing exit() runs of ours hands over everything waiting, under
// each sink's lock, and from then on the flusher touches no sink and every
// record is handed over at once, by its writer.
//
// A sink held by a writer that does not let it go (blocked on a pipe nobody
// drains), or whose descriptor takes nothing, is waited for only until the
// deadline, so that exit() never hangs; its waiting records are lost.

std::atomic<bool> exiting{false};

void hand_over_at_exit() noexcept
{
    exiting.store(true);
    const auto deadline = std::chrono::steady_clock::now() + hand_over_bound;
    try {
        for (const auto& sink : live_sinks().snapshot()) {
            try {
                sink->hand_over_by(deadline);
            } catch (const std::exception&) {  // nobody left to tell
            }
        }
    } catch (const std::exception&) {  // no memory for the snapshot
    }
}

std::shared_ptr<spdlog::sinks::sink> require_sink(std::shared_ptr<spdlog::sinks::sink> sink)
{
    if (!sink)
        throw std::invalid_argument("DurableSink needs a sink to wrap");
    return sink;
}

// The sink that writes records to a descriptor, bare or capped.
DescriptorSink* descriptor_sink_in(spdlog::sinks::sink* sink) noexcept
{
    while (auto* capped = dynamic_cast<spdlog_internal::MaxSinkLevel*>(sink))
        sink = capped->get_sink().get();
    return dynamic_cast<DescriptorSink*>(sink);
}

}  // namespace

void flush_all()
{
    for_each_in_turn(live_sinks().snapshot(), [](const auto& sink) { sink->flush(); });
}

void hand_over_by(const spdlog::logger& logger, std::chrono::steady_clock::time_point deadline)
{
    for_each_in_turn(logger.sinks(), [deadline](const auto& sink) {
        if (auto* durable = dynamic_cast<DurableSink*>(sink.get()))
            durable->hand_over_by(deadline);
    });
}

void set_fork_wait_hooks(ForkWaitHooks hooks) noexcept { fork_wait_hooks = hooks; }

namespace spdlog_internal {

DurableSink::DurableSink(std::shared_ptr<spdlog::sinks::sink> sink)
    : dist_sink({require_sink(sink)}),
      sink_(std::move(sink)),
      records_(descriptor_sink_in(sink_.get())),
      interval_(FlushPolicy{}.interval.count())
{
}

std::shared_ptr<DurableSink> DurableSink::create(std::shared_ptr<spdlog::sinks::sink> sink, RecordDetails shown)
{
    auto durable = std::make_shared<DurableSink>(std::move(sink));
    durable->shown_.store(shown, std::memory_order_relaxed);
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

// A failure of this call's own is what it reports; it stands for a kept one
// too, whose records are among those that still wait. An interruption
// stands for nothing: a kept failure waits for the call that resumes.
void DurableSink::sink_it_(const spdlog::details::log_msg& msg)
{
    try {
        sink_->log(msg);
        if (msg.level >= immediate_level_.load(std::memory_order_relaxed) || exiting.load(std::memory_order_relaxed)) {
            hand_over();
        } else if (!waiting_) {
            note_waiting(msg.time);
        } else if (msg.time - waiting_since_ >= nanoseconds(interval_.load(std::memory_order_relaxed))) {
            hand_over();
        }
    } catch (const WriteInterrupted&) {
        if (!waiting_)
            note_waiting(msg.time);
        throw;
    } catch (...) {
        kept_failure_ = nullptr;
        throw;
    }
    throw_kept_failure();
}

void DurableSink::flush_()
{
    try {
        hand_over();
    } catch (const WriteInterrupted&) {
        if (!waiting_)
            note_waiting(spdlog::log_clock::now());
        throw;
    } catch (...) {
        kept_failure_ = nullptr;
        throw;
    }
    throw_kept_failure();
}

void DurableSink::note_waiting(spdlog::log_clock::time_point since) noexcept
{
    waiting_ = true;
    waiting_since_ = since;
    flusher().ensure_running();
}

bool DurableSink::hand_over(const std::chrono::steady_clock::time_point* deadline, bool coming_back)
{
    bool done = true;
    if (!deadline || !records_)
        sink_->flush();  // a sink of another kind takes as long as it takes
    else if (coming_back)
        done = records_->hand_over_some_by(*deadline);
    else
        done = records_->hand_over_by(*deadline);
    if (done) {
        waiting_ = false;
        given_up_.store(false, std::memory_order_relaxed);
    }
    return done;
}

void DurableSink::hand_over_for_later(std::chrono::steady_clock::time_point deadline, bool coming_back) noexcept
{
    try {
        hand_over(&deadline, coming_back);
    } catch (const std::exception&) {
        if (!kept_failure_)
            kept_failure_ = std::current_exception();
    }
}

void DurableSink::throw_kept_failure()
{
    if (kept_failure_)
        std::rethrow_exception(std::exchange(kept_failure_, nullptr));
}

bool DurableSink::lock_by(std::chrono::steady_clock::time_point deadline) noexcept
{
    if (mutex_.try_lock())
        return true;
    if (given_up_.load(std::memory_order_relaxed))
        return false;
    while (!mutex_.try_lock()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            given_up_.store(true, std::memory_order_relaxed);
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

void DurableSink::flush_if_due(spdlog::log_clock::time_point horizon,
                               std::chrono::steady_clock::time_point give_up) noexcept
{
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock || !waiting_ || waiting_since_ + nanoseconds(interval_.load(std::memory_order_relaxed)) > horizon
        || exiting.load(std::memory_order_relaxed))
        return;
    hand_over_for_later(give_up, true);
}

// A formatter of unknown make may show anything: the answer widens before
// it is in place. A pattern narrows it once its formatter is.
void DurableSink::set_pattern_(const std::string& pattern)
{
    dist_sink::set_pattern_(pattern);
    shown_.store(details_shown_by_pattern(pattern), std::memory_order_relaxed);
}

void DurableSink::set_formatter_(std::unique_ptr<spdlog::formatter> sink_formatter)
{
    shown_.store(RecordDetails::all(), std::memory_order_relaxed);
    dist_sink::set_formatter_(std::move(sink_formatter));
}

bool DurableSink::hand_over_by(std::chrono::steady_clock::time_point deadline)
{
    if (!lock_by(deadline))
        return false;
    std::lock_guard lock(mutex_, std::adopt_lock);
    bool done;
    try {
        done = hand_over(&deadline);
    } catch (...) {
        kept_failure_ = nullptr;
        throw;
    }
    throw_kept_failure();
    return done;
}

void DurableSink::hold_for_fork(const ForkWaitHooks& hooks) noexcept
{
    lock_patiently(mutex_, hooks);
    // What cannot be written in time stays with the parent.
    hand_over_for_later(std::chrono::steady_clock::now() + hand_over_bound);
}

void DurableSink::release_after_fork(bool in_child) noexcept
{
    if (in_child) {
        if (records_)
            records_->discard();
        waiting_ = false;
        kept_failure_ = nullptr;  // the parent's to report
    }
    mutex_.unlock();
}

}  // namespace spdlog_internal

}  // namespace scribalt
