#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <mutex>

#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>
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

// Hands every buffered record of every live DurableSink to the operating
// system. When sinks throw, the first exception propagates once every sink
// has been flushed.
void flush_all();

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

// The stdio stream under a file sink, as the sink's file_event_handlers
// report it (again after each rotation). DurableSink gives the stream a
// buffer of its own size and keeps each record within one write(2) of it, so
// that processes appending to the same file never tear each other's lines.
class FileStream {
public:
    // The buffer of each stream; records up to half of it stay whole even
    // when they wait in the buffer.
    static constexpr std::size_t buffer_size = 64 * 1024;

    // Handlers for the file sink that opens the stream.
    static spdlog::file_event_handlers watch(const std::shared_ptr<FileStream>& stream);

    std::FILE* get() const noexcept { return file_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::FILE*> file_{nullptr};
    // Used by one stream at a time: a rotation closes the old one first.
    const std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(buffer_size);
};

// The one wrapper around every sink the back end makes. It decides when
// records reach the operating system (FlushPolicy) and makes the sink safe
// across fork(): the sink's writers go through its lock, which the fork
// preparation takes (after flushing the sink), so a child never inherits a
// sink that a vanished thread was in the middle of writing, nor a buffer of
// the parent's records that it would write a second time. At exit() it hands
// what waits over before the C library flushes its streams (unlocked), and
// keeps the background flusher away from them from then on.
//
// It is a spdlog dist_sink holding exactly one sink, so that code knowing
// only spdlog can find the wrapped sink (dist_sink::sinks()).
//
// The fork preparation may let the embedding's global lock go while it waits
// for a sink, and take it back while it holds others: whoever holds that lock
// must never wait for a DurableSink. So a sink gets its pattern before it is
// wrapped, and the wrapper's own set_pattern() and set_formatter() (which
// take its lock) are for code that holds no such lock.
class DurableSink final : public spdlog::sinks::dist_sink<std::mutex> {
public:
    // Throws std::invalid_argument if `sink` is null. `stream`: the stream of
    // a file sink made with FileStream::watch(), if it is one.
    static std::shared_ptr<DurableSink> create(std::shared_ptr<spdlog::sinks::sink> sink,
                                               std::shared_ptr<FileStream> stream = nullptr);

    // Never null.
    const std::shared_ptr<spdlog::sinks::sink>& get_sink() const noexcept { return sink_; }

    void set_flush_policy(const FlushPolicy& policy) noexcept;
    FlushPolicy flush_policy() const noexcept;

    // For the background flusher: hands over waiting records whose interval
    // ends before `horizon`. Errors are left for the next write to report.
    void flush_if_due(spdlog::log_clock::time_point horizon) noexcept;

    // For the process's exit: hands over what waits, if the sink can be
    // had before `deadline`.
    void hand_over_by(std::chrono::steady_clock::time_point deadline) noexcept;

    // For the fork handlers: holds the sink with nothing buffered, then lets
    // it go again (in the parent, or in the child that inherited the hold).
    // In the child, what the parent failed to write is dropped, not written
    // a second time.
    void hold_for_fork(const ForkWaitHooks& hooks) noexcept;
    void release_after_fork(bool in_child) noexcept;

    // Use create().
    DurableSink(std::shared_ptr<spdlog::sinks::sink> sink, std::shared_ptr<FileStream> stream);

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;

private:
    // With the lock held.
    void hand_over();
    void hand_over_quietly() noexcept;
    void make_room_for(const spdlog::details::log_msg& msg);

    const std::shared_ptr<spdlog::sinks::sink> sink_;
    const std::shared_ptr<FileStream> stream_;
    std::atomic<int> immediate_level_{spdlog::level::trace};
    std::atomic<std::chrono::nanoseconds::rep> interval_;
    // Under the lock: whether records wait in the sink, and since when.
    bool waiting_ = false;
    spdlog::log_clock::time_point waiting_since_;
};

}  // namespace spdlog_internal

}  // namespace scribalt
