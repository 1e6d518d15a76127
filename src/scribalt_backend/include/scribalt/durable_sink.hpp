#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <zelto/descriptor_sink.hpp>

#include <scribalt/shown_details.hpp>

#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/dist_sink.h>

namespace scribalt {

// When the records a sink was given reach the operating system.
//
// Records at or above `immediate_level` are handed over (written out of every
// user-space buffer) before log() returns; with the default, trace, that is
// every record. Records below it may wait in the sink's buffer, but for no
// longer than about `interval`: a later record past the deadline or a
// background flusher thread hands them over. `off` makes every record wait.
struct FlushPolicy {
    spdlog::level::level_enum immediate_level = spdlog::level::trace;
    std::chrono::nanoseconds interval = std::chrono::seconds(1);
};

// What a call that went to several sinks in turn throws when the writes of
// some of them were interrupted (WriteInterrupted, see InterruptibleWrites):
// those sinks, whose records wait in them until their flush(), and the first
// failure of the others, if there was one.
struct SinksInterrupted : std::exception {
    SinksInterrupted(std::vector<std::shared_ptr<spdlog::sinks::sink>> interrupted, std::exception_ptr first_failure)
        : sinks(std::move(interrupted)),
          failure(std::move(first_failure))
    {
    }
    const char* what() const noexcept override { return "log sinks' writes were interrupted by a signal"; }

    std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks;
    std::exception_ptr failure;
};

// Runs `step` on each of `sinks`. A sink that fails does not keep the sinks
// after it from their turn: then SinksInterrupted is thrown, or else the
// first failure.
template <class Sinks, class Step>
void for_each_in_turn(const Sinks& sinks, Step step)
{
    std::exception_ptr first_failure;
    std::vector<std::shared_ptr<spdlog::sinks::sink>> interrupted;
    for (const auto& sink : sinks) {
        try {
            step(sink);
        } catch (const WriteInterrupted&) {
            interrupted.push_back(sink);
        } catch (const std::exception&) {
            if (!first_failure)
                first_failure = std::current_exception();
        }
    }
    if (!interrupted.empty())
        throw SinksInterrupted(std::move(interrupted), first_failure);
    if (first_failure)
        std::rethrow_exception(first_failure);
}

// Hands every buffered record of every live DurableSink to the operating
// system. When sinks throw, the first exception propagates once every sink
// has been flushed (see for_each_in_turn()).
void flush_all();

// What a Logger's end does with the sinks of its spdlog logger: hands over
// what they hold, giving up at `deadline` (for a sink that another thread
// holds, blocked on a pipe nobody drains, or a descriptor that takes
// nothing). When sinks throw, the first exception propagates once every sink
// had its turn (see for_each_in_turn()).
void hand_over_by(const spdlog::logger& logger, std::chrono::steady_clock::time_point deadline);

// How the fork preparation may wait for a sink that another thread is
// writing to. A writer never needs the embedding's global lock (CPython's
// GIL) while it holds a sink, but it may be blocked on a pipe that only a
// thread needing that lock drains. `release` is called (in the forking
// thread) before such a wait and returns a token; `reacquire` gets the token
// back once the sink is held. Both null: wait without releasing anything.
struct ForkWaitHooks {
    void* (*release)() = nullptr;
    void (*reacquire)(void* token) = nullptr;
};
void set_fork_wait_hooks(ForkWaitHooks hooks) noexcept;

namespace spdlog_internal {

// The one wrapper around every sink the back end makes. It decides when
// records reach the operating system (FlushPolicy) and makes the sink safe
// across fork(): the sink's writers go through its lock, which the fork
// preparation takes (after handing over what waits), so a child never
// inherits a sink that a vanished thread was in the middle of writing, nor
// the parent's waiting records, which it would write a second time. At
// exit() it hands over what waits, and keeps the background flusher away
// from the sinks from then on.
//
// A failure to write is never lost: a writer's own failure propagates from
// log() or flush(); a failure of a hand-over that nobody waited for (the
// background flusher's, the fork preparation's) is kept and thrown by the
// next log(), flush() or hand_over_by(), after that call did its own work.
// The records stay in the wrapped sink either way (see descriptor_sink.hpp).
// An interrupted write (WriteInterrupted) is no failure: it propagates, and
// leaves its records to the caller's flush(), or else to the flusher.
//
// It is a spdlog dist_sink holding exactly one sink, so that code knowing
// only spdlog can find the wrapped sink (dist_sink::sinks()).
//
// The fork preparation may let the embedding's global lock go while it waits
// for a sink, and take it back while it holds others: whoever holds that lock
// must never wait for a DurableSink. So a sink gets its pattern before it is
// wrapped, and the wrapper's own set_pattern() and set_formatter() (which
// take its lock) are for code that holds no such lock.
//
// The wrapper also tells which record details the sink's output shows
// (shown_details()), since that is known where the sink gets its pattern:
// the creator says what the pattern it gave shows, and the wrapper's own
// set_pattern() and set_formatter() keep the answer true (for the records
// written after they return). A pattern given to the wrapped sink itself
// after wrapping goes unnoticed.
class DurableSink final : public spdlog::sinks::dist_sink<std::mutex> {
public:
    // Throws std::invalid_argument if `sink` is null. `shown`: what the
    // sink's output shows, by default everything (always safe).
    static std::shared_ptr<DurableSink> create(std::shared_ptr<spdlog::sinks::sink> sink,
                                               RecordDetails shown = RecordDetails::all());

    // Never null.
    const std::shared_ptr<spdlog::sinks::sink>& get_sink() const noexcept { return sink_; }

    // What the sink's output shows; cheap enough to ask per record.
    RecordDetails shown_details() const noexcept { return shown_.load(std::memory_order_relaxed); }

    void set_flush_policy(const FlushPolicy& policy) noexcept;
    FlushPolicy flush_policy() const noexcept;

    // For the background flusher: hands over waiting records whose interval
    // ends before `horizon`, giving up on a descriptor that takes nothing at
    // `give_up`; leaves a sink that another thread holds alone.
    void flush_if_due(spdlog::log_clock::time_point horizon, std::chrono::steady_clock::time_point give_up) noexcept;

    // Hands over what waits, unless the sink cannot be had, or its
    // descriptor takes nothing, before `deadline`. A sink given up on once
    // is then tried without waiting until it hands over again (see
    // DescriptorSink::hand_over_by()). Whether everything went out; throws
    // as flush() does.
    bool hand_over_by(std::chrono::steady_clock::time_point deadline);

    // For the fork handlers: holds the sink with nothing waiting (as far as
    // it can be handed over within hand_over_bound), then lets it go again
    // (in the parent, or in the child that inherited the hold). In the
    // child, what the parent could not write is dropped, not written a
    // second time.
    void hold_for_fork(const ForkWaitHooks& hooks) noexcept;
    void release_after_fork(bool in_child) noexcept;

    // Use create().
    explicit DurableSink(std::shared_ptr<spdlog::sinks::sink> sink);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;
    void set_pattern_(const std::string& pattern) override;
    void set_formatter_(std::unique_ptr<spdlog::formatter> sink_formatter) override;

private:
    // With the lock held. Whether everything went out: false only when
    // `deadline` passed first. `coming_back`: the caller (the flusher) tries
    // again later, so giving up is not remembered (see
    // DescriptorSink::hand_over_some_by()).
    bool hand_over(const std::chrono::steady_clock::time_point* deadline = nullptr, bool coming_back = false);
    // hand_over() for a caller with nobody to report to: a failure is kept.
    void hand_over_for_later(std::chrono::steady_clock::time_point deadline, bool coming_back = false) noexcept;
    void throw_kept_failure();
    bool lock_by(std::chrono::steady_clock::time_point deadline) noexcept;
    // With the lock held: records wait since `since`, for the flusher.
    void note_waiting(spdlog::log_clock::time_point since) noexcept;

    const std::shared_ptr<spdlog::sinks::sink> sink_;
    // The sink that writes to a descriptor, inside sink_ (itself, or under
    // MaxSinkLevel); null for other sinks.
    DescriptorSink* const records_;
    std::atomic<int> immediate_level_{spdlog::level::trace};
    std::atomic<std::chrono::nanoseconds::rep> interval_;
    // Set when hand_over_by() gave up waiting for the lock, cleared by a
    // hand-over that completes.
    std::atomic<bool> given_up_{false};
    std::atomic<RecordDetails> shown_{RecordDetails::all()};
    // Under the lock: whether records wait in the sink, and since when; the
    // failure of a hand-over that nobody waited for, not yet thrown.
    bool waiting_ = false;
    spdlog::log_clock::time_point waiting_since_;
    std::exception_ptr kept_failure_;
};

}  // namespace spdlog_internal

}  // namespace scribalt
