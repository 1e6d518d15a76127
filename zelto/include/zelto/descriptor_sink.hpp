// The write path under every sink of zelto's loggers (ConsoleSink, FileSink,
// RotatingFileSink): a record is formatted into a buffer of the sink's own
// and handed to the operating system with write(2) on the sink's descriptor.
// No stdio stream is involved, so no lock of the C library's is held while a
// write blocks: the interpreter's exit, which flushes stdout under its lock,
// never waits for a logging thread stuck on a full pipe.
//
// What a write does:
//   - interrupted writes (EINTR) are retried and short writes continued, so
//     a record goes out whole however many write(2) calls it takes; but a
//     thread that must run signal handlers (InterruptibleWrites) is given
//     the interruption back first;
//   - a descriptor that would block (EAGAIN: a non-blocking pipe) is waited
//     for with poll(), as a blocking one would wait in write(2);
//   - any other error stops the write. The records not yet written stay in
//     the sink, in order, and go out first at the next write; the write
//     throws (throw_io_error) with the errno value and the sink's name. A
//     record that was only partly written is finished first, so that no
//     later record is glued to its fragment; in a regular file that nobody
//     wrote to since, the fragment is taken out again at once (ftruncate),
//     so that the file holds whole records only.
//   - a sink keeps at most `capacity` bytes of records waiting (and one
//     record more); a record that finds no room once the earlier ones could
//     not be written is refused: log() throws, and the record is lost.
//
// Header-only, like the spdlog it builds on, so that a native module holding
// one of zelto's loggers recognises these sinks (dynamic_cast) as it does
// spdlog's own. Compile with zelto.get_compile_args() (see spdlog_config.hpp).
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <zelto/spdlog_config.hpp>  // first: the same spdlog and fmt as zelto, or a compile error

#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/details/os.h>
#include <spdlog/formatter.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/sink.h>

namespace scribalt {

using Deadline = std::chrono::steady_clock::time_point;

// How long a hand-over that no caller waits for (the process's exit, the end
// of a Logger, fork(), the background flusher) may wait for a descriptor
// that takes nothing, a pipe nobody reads, before it gives up.
inline constexpr std::chrono::seconds hand_over_bound{1};

// Throws the failure of an operating-system call on a file as
// std::filesystem reports one: the errno value and the file's name (and a
// second name, for a rename). zelto.scribalt raises it as the OSError
// subclass that open() raises for that errno value.
[[noreturn]] inline void throw_io_error(int error, const std::string& what, const std::string& name,
                                        const std::string& other_name = {})
{
    const std::error_code code(error, std::generic_category());
    if (other_name.empty())
        throw std::filesystem::filesystem_error(what, std::filesystem::path(name), code);
    throw std::filesystem::filesystem_error(what, std::filesystem::path(name), std::filesystem::path(other_name), code);
}

// A write of a thread inside InterruptibleWrites that a signal interrupted
// (see there). The records it was writing wait in the sink, as after a
// failed write, and flush() resumes them.
class WriteInterrupted : public std::exception {
public:
    const char* what() const noexcept override { return "a log sink's write was interrupted by a signal"; }
};

// While one lives, this thread's sink writes and file opens do not resume
// what a signal interrupted, but throw WriteInterrupted: the caller lets the
// signal's handlers run, and resumes if none of them raised. That is what
// CPython's own writes do, so that Ctrl-C reaches a program whose main
// thread is blocked on a full pipe. A write cut short on anything but a
// regular file counts as interrupted too: a signal is what cuts a blocking
// write short there. Everywhere else (native threads, the background
// flusher, the process's exit) interrupted writes are resumed at once.
//
// zelto's own sinks run zelto's copy of this flag, so only zelto sets it.
class InterruptibleWrites {
public:
    InterruptibleWrites() noexcept : outer_(active_) { active_ = true; }
    ~InterruptibleWrites() { active_ = outer_; }
    InterruptibleWrites(const InterruptibleWrites&) = delete;
    InterruptibleWrites& operator=(const InterruptibleWrites&) = delete;

    static bool active() noexcept { return active_; }

private:
    static inline thread_local bool active_ = false;
    const bool outer_;
};

namespace descriptor {

inline bool is_regular_file(int fd) noexcept
{
    struct stat status;
    return ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
}

enum class Wait { ready, timed_out, interrupted };

// Waits until `fd` takes bytes (or reports an error, which the next write
// then returns), for ever or until `deadline`; a signal ends the wait only
// if `interruptible`.
inline Wait wait_writable(int fd, const Deadline* deadline, bool interruptible) noexcept
{
    for (;;) {
        int timeout_ms = -1;
        if (deadline) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Deadline::clock::now());
            timeout_ms = static_cast<int>(std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX));
        }
        pollfd target{fd, POLLOUT, 0};
        const int ready = ::poll(&target, 1, timeout_ms);
        if (ready > 0)
            return Wait::ready;
        if (ready == 0)
            return Wait::timed_out;
        if (errno != EINTR)
            return Wait::ready;  // poll() itself failed: let write() say what is wrong
        if (interruptible)
            return Wait::interrupted;
    }
}

struct WriteResult {
    std::size_t written = 0;   // bytes that went out
    int error = 0;             // the errno value that stopped the write; 0 if everything went out
    bool timed_out = false;    // the deadline passed first
    bool interrupted = false;  // a signal came first (only if `interruptible`)
};

// Writes `size` bytes to `fd` as described at the top; `interruptible`: as
// InterruptibleWrites says. With a deadline, a descriptor that may block
// (anything but a regular file) is given at most PIPE_BUF bytes at a time,
// and only once poll() says it takes some: then write(2) itself never
// blocks, and the deadline holds.
inline WriteResult write_all(int fd, const char* data, std::size_t size, const Deadline* deadline = nullptr,
                             bool interruptible = false) noexcept
{
    const bool bounded = deadline && !is_regular_file(fd);
    WriteResult result;
    const auto waited = [&](Wait wait) {
        result.timed_out = wait == Wait::timed_out;
        result.interrupted = wait == Wait::interrupted;
        return wait == Wait::ready;
    };
    while (result.written < size) {
        if (bounded && !waited(wait_writable(fd, deadline, interruptible)))
            return result;
        const std::size_t left = size - result.written;
        const std::size_t asked = bounded ? std::min<std::size_t>(left, PIPE_BUF) : left;
        const ssize_t count = ::write(fd, data + result.written, asked);
        if (count > 0) {
            result.written += static_cast<std::size_t>(count);
            if (interruptible && static_cast<std::size_t>(count) < asked && !bounded && !is_regular_file(fd)) {
                result.interrupted = true;
                return result;
            }
        } else if (count == 0) {
            result.error = EIO;  // a device that takes nothing and reports nothing: no use retrying
            return result;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!bounded && !waited(wait_writable(fd, nullptr, interruptible)))
                return result;
        } else if (errno == EINTR) {
            if (interruptible) {
                result.interrupted = true;
                return result;
            }
        } else {
            result.error = errno;
            return result;
        }
    }
    return result;
}

// Opens `name` for appending (truncated first if asked), creating it and
// its directory as spdlog's file sinks do. Close-on-exec, as Python's
// open() makes its files. Throws as throw_io_error(), or WriteInterrupted.
inline int open_for_appending(const spdlog::filename_t& name, bool truncate)
{
    spdlog::details::os::create_dir(spdlog::details::os::dir_name(name));  // failures show in open()
    const int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
    int fd;
    do {
        fd = ::open(name.c_str(), flags, 0666);  // a FIFO blocks here until it has a reader
    } while (fd < 0 && errno == EINTR && !InterruptibleWrites::active());
    if (fd < 0 && errno == EINTR)
        throw WriteInterrupted();
    if (fd < 0)
        throw_io_error(errno, "cannot open log file", name);
    return fd;
}

}  // namespace descriptor

// Records formatted but not yet written, oldest first. The oldest may have
// begun: its first begun() bytes went out already, so its rest must go out
// before anything else does.
class KeptRecords {
public:
    bool empty() const noexcept { return ends_.empty(); }
    // Bytes still to write.
    std::size_t size() const noexcept { return bytes_.size() - begun_; }
    std::size_t begun() const noexcept { return begun_; }
    std::string_view unwritten() const noexcept { return {bytes_.data() + begun_, size()}; }

    void add(std::string_view record)
    {
        if (ends_.size() == ends_.capacity())  // first, so that nothing can fail once the bytes are in
            ends_.reserve(std::max<std::size_t>(16, 2 * ends_.capacity()));
        bytes_.append(record.data(), record.data() + record.size());
        ends_.push_back(bytes_.size());
    }

    // `count` more bytes went out: the records they finish are dropped.
    void written(std::size_t count) noexcept
    {
        const std::size_t done = begun_ + count;
        if (done == bytes_.size()) {
            clear();
            return;
        }
        const auto unfinished = std::upper_bound(ends_.begin(), ends_.end(), done);
        const std::size_t finished = unfinished == ends_.begin() ? 0 : *(unfinished - 1);
        std::memmove(bytes_.data(), bytes_.data() + finished, bytes_.size() - finished);
        bytes_.resize(bytes_.size() - finished);
        ends_.erase(ends_.begin(), unfinished);
        for (auto& end : ends_)
            end -= finished;
        begun_ = done - finished;
    }

    // What went out of the oldest record was taken back: it starts afresh.
    void restart_begun() noexcept { begun_ = 0; }

    void clear() noexcept
    {
        if (bytes_.capacity() > outsized)
            bytes_ = spdlog::memory_buf_t();  // given back, after an outsized record
        bytes_.clear();
        ends_.clear();
        begun_ = 0;
    }

private:
    static constexpr std::size_t outsized = 1024 * 1024;

    spdlog::memory_buf_t bytes_;
    std::vector<std::size_t> ends_;  // where each record ends in bytes_
    std::size_t begun_ = 0;
};

// The base of the sinks that write to a descriptor. log() formats a record
// and keeps it; flush() writes what is kept. (zelto's loggers wrap each sink
// in a DurableSink, which flushes after every record unless the Logger was
// given a flush policy that lets records wait.)
//
// Thread-safe: every operation takes the sink's mutex, which console sinks
// share per descriptor. The subclass hooks run with it held.
class DescriptorSink : public spdlog::sinks::sink {
public:
    // The most a sink keeps waiting, besides the record that goes beyond it.
    static constexpr std::size_t capacity = 64 * 1024;

    DescriptorSink(const DescriptorSink&) = delete;
    DescriptorSink& operator=(const DescriptorSink&) = delete;

    // What is kept is given hand_over_bound to go out; then the descriptor
    // is closed if the sink opened it.
    ~DescriptorSink() override
    {
        try {
            hand_over_by(Deadline::clock::now() + hand_over_bound);
        } catch (const std::exception&) {  // nobody to tell: the records are lost
        }
        if (owns_descriptor_ && fd_ >= 0)
            ::close(fd_);
    }

    // Keeps the record, writing the records kept so far first if it would
    // not fit beside them. Throws if that write fails: then this record is
    // refused, and the earlier ones stay. An interrupted write refuses
    // nothing: the record is kept behind them, and WriteInterrupted thrown.
    void log(const spdlog::details::log_msg& msg) final
    {
        std::lock_guard lock(mutex_);
        if (discards_)
            return;
        spdlog::memory_buf_t formatted;
        format(msg, formatted);
        try {
            if (!kept_.empty() && kept_.size() + formatted.size() > capacity)
                write_kept(nullptr);
            before_keeping(formatted.size());
        } catch (const WriteInterrupted&) {
            kept_.add({formatted.data(), formatted.size()});
            throw;
        }
        kept_.add({formatted.data(), formatted.size()});
    }

    // Writes every kept record; throws if they do not all go out.
    void flush() final
    {
        std::lock_guard lock(mutex_);
        write_kept(nullptr);
    }

    // flush() that gives up at `deadline`, both waiting for the sink and for
    // its descriptor. Whether everything went out; throws as flush() does.
    // A sink given up on is then tried once, without waiting, until a write
    // goes through again: a descriptor that takes nothing, or a writer
    // blocked on it, holds up each of a process's last steps only once.
    bool hand_over_by(Deadline deadline)
    {
        if (given_up_.load(std::memory_order_relaxed))
            deadline = Deadline::clock::now();
        const bool done = write_kept_by(deadline);
        if (!done)
            given_up_.store(true, std::memory_order_relaxed);
        return done;
    }

    // hand_over_by() for a caller that comes back for the rest (the
    // background flusher): it waits for the full time, and its giving up
    // is not remembered.
    bool hand_over_some_by(Deadline deadline) { return write_kept_by(deadline); }

    // Drops what is kept (in a fork child: the parent writes it).
    void discard() noexcept
    {
        std::lock_guard lock(mutex_);
        kept_.clear();
    }

    bool holds_records()
    {
        std::lock_guard lock(mutex_);
        return !kept_.empty();
    }

    // The name errors give: the file's name, or <stdout> and <stderr>.
    const std::string& name() const noexcept { return name_; }

    void set_pattern(const std::string& pattern) final
    {
        set_formatter(std::make_unique<spdlog::pattern_formatter>(pattern));
    }

    void set_formatter(std::unique_ptr<spdlog::formatter> sink_formatter) final
    {
        std::lock_guard lock(mutex_);
        formatter_ = std::move(sink_formatter);
    }

protected:
    // `fd` -1: the sink discards every record. `owns_descriptor`: it closes
    // `fd` when it is done with it. `shared_mutex`: the mutex of every sink
    // on the same descriptor (null: one of its own).
    DescriptorSink(std::string name, int fd, bool owns_descriptor, std::mutex* shared_mutex = nullptr)
        : mutex_(shared_mutex ? *shared_mutex : own_mutex_),
          name_(std::move(name)),
          fd_(fd),
          owns_descriptor_(owns_descriptor),
          discards_(fd < 0)
    {
    }

    // The record's bytes as they are written.
    virtual void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& formatted)
    {
        formatter_->format(msg, formatted);
    }

    // Before a record of `size` bytes is kept; throwing refuses it.
    virtual void before_keeping(std::size_t size) { static_cast<void>(size); }

    // Before kept records are written; throwing keeps them.
    virtual void before_writing() {}

    int descriptor() const noexcept { return fd_; }

    // Puts an owned descriptor (or -1: none for now) in place of the
    // current one, which is closed.
    void replace_descriptor(int fd) noexcept
    {
        if (owns_descriptor_ && fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

    // Bytes kept, not yet written.
    std::size_t kept_size() const noexcept { return kept_.size(); }

    // Writes what is kept, with the mutex held. Whether everything went
    // out; false only when `deadline` passed first. Throws WriteInterrupted
    // for an interrupted write (see InterruptibleWrites).
    bool write_kept(const Deadline* deadline)
    {
        if (kept_.empty())
            return true;
        before_writing();
        const std::string_view unwritten = kept_.unwritten();
        const auto result =
            descriptor::write_all(fd_, unwritten.data(), unwritten.size(), deadline, InterruptibleWrites::active());
        kept_.written(result.written);
        if (kept_.empty()) {
            given_up_.store(false, std::memory_order_relaxed);
            return true;
        }
        if (kept_.begun() > 0)
            take_back_fragment();
        if (result.timed_out)
            return false;
        if (result.interrupted)
            throw WriteInterrupted();
        throw_io_error(result.error, "cannot write log records", name_);
    }

    std::mutex& mutex_;
    std::unique_ptr<spdlog::formatter> formatter_ = std::make_unique<spdlog::pattern_formatter>();

private:
    bool write_kept_by(Deadline deadline)
    {
        std::unique_lock lock(mutex_, std::defer_lock);
        while (!lock.try_lock()) {
            if (Deadline::clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return write_kept(&deadline);
    }

    // The part of the oldest record that went out, taken out of a regular
    // file again, if the file still ends with it (nobody wrote after it).
    void take_back_fragment() noexcept
    {
        struct stat status;
        if (::fstat(fd_, &status) != 0 || !S_ISREG(status.st_mode))
            return;
        const off_t end = ::lseek(fd_, 0, SEEK_CUR);  // where the write ended, O_APPEND or not
        const off_t start = end - static_cast<off_t>(kept_.begun());
        if (end != status.st_size || start < 0 || ::ftruncate(fd_, start) != 0)
            return;
        ::lseek(fd_, start, SEEK_SET);
        kept_.restart_begun();
    }

    std::mutex own_mutex_;  // mutex_, unless the sinks of a descriptor share one
    const std::string name_;
    int fd_;
    const bool owns_descriptor_;
    const bool discards_;
    KeptRecords kept_;
    std::atomic<bool> given_up_{false};  // see hand_over_by()
};

}  // namespace scribalt
