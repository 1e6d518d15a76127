// The size-rotated file sink of zelto's loggers (RotatingFileHandler).
//
// spdlog's rotating_file_sink counts the bytes it wrote itself and rotates
// whenever its count says so. Processes that write one file together (a
// parent and the children it forked, workers that each opened the file) then
// rotate it at the same time, and their renames and truncations delete one
// another's records. This sink rotates under an advisory lock (flock) on the
// file it rotates, and only once the file itself says it is full: the first
// process to find it full rotates it; the others, once they have the lock,
// find that the name now belongs to a new file, and go on writing there.
// Until then their records land in the file just renamed, so none is lost.
//
// Between rotations a process counts what it writes, as spdlog's sink does,
// and looks at the file's real size again after each sixteenth of max_size
// it wrote. So a process alone rotates exactly where spdlog's sink would, and
// with others a file outgrows max_size by up to a sixteenth of it and a
// record for each of them (and by what waits in their stream buffers).
//
// The names and limits are spdlog's: app.log, then app.1.log, app.2.log, ...
// with at most max_files old files; max_files 0 starts the one file over.
//
// Header-only, like the spdlog it builds on, so that a native module holding
// one of zelto's loggers recognises these sinks (dynamic_cast) as it does
// spdlog's own. Compile with zelto.get_compile_args() (see spdlog_config.hpp).
#pragma once

#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <utility>

#include <zelto/spdlog_config.hpp>  // first: the same spdlog and fmt as zelto, or a compile error

#include <spdlog/common.h>
#include <spdlog/details/file_helper.h>
#include <spdlog/details/os.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

namespace scribalt {

class RotatingFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    static constexpr std::size_t max_files_limit = 200000;

    // Opens (or creates) `base_filename` for appending. Throws spdlog_ex for
    // a max_size of 0, more than max_files_limit files, or a file that cannot
    // be opened. `handlers` are called as spdlog's file sinks call them.
    RotatingFileSink(spdlog::filename_t base_filename, std::size_t max_size, std::size_t max_files,
                     const spdlog::file_event_handlers& handlers = {})
        : base_filename_(std::move(base_filename)),
          max_size_(max_size),
          max_files_(max_files),
          look_every_(std::max<std::size_t>(max_size / 16, 1)),
          next_rotation_at_(max_size),
          file_(watched(handlers))
    {
        if (max_size_ == 0)
            spdlog::throw_spdlog_ex("rotating sink constructor: max_size arg cannot be zero");
        if (max_files_ > max_files_limit)
            spdlog::throw_spdlog_ex("rotating sink constructor: max_files arg cannot exceed 200000");
        file_.open(base_filename_);
        look();
    }

    // The base name: the file that new records go to.
    spdlog::filename_t filename() const { return base_filename_; }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        if (!stream_) {  // a failed rotation could not open the file again: try once more
            reopen(false);
        } else if (written_since_look_ >= look_every_) {
            look();
        }
        if (size_ + formatted.size() > next_rotation_at_)
            rotate_if_full(formatted.size());
        file_.write(formatted);
        size_ += formatted.size();
        written_since_look_ += formatted.size();
    }

    void flush_() override { file_.flush(); }

private:
    // An exclusive flock on the file that `path` names, through a descriptor
    // of its own: a lock belongs to an open file description, and a forked
    // child shares its parent's. If the file is renamed while the lock is
    // awaited, the lock moves on to the file that has the name then. Where
    // no lock can be had (a file system without flock), it holds nothing, and
    // rotation is as safe as it is within one process.
    class FileLock {
    public:
        explicit FileLock(const spdlog::filename_t& path)
        {
            while ((fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666)) >= 0) {
                if (!acquire()) {
                    release();
                    return;
                }
                if (names(path, fd_))
                    return;
                release();
            }
        }
        ~FileLock() { release(); }
        FileLock(const FileLock&) = delete;
        FileLock& operator=(const FileLock&) = delete;

    private:
        bool acquire() const noexcept
        {
            while (::flock(fd_, LOCK_EX) != 0) {
                if (errno != EINTR)
                    return false;
            }
            return true;
        }

        void release() noexcept
        {
            if (fd_ >= 0)
                ::close(fd_);
            fd_ = -1;
        }

        int fd_ = -1;
    };

    // Whether `path` names the open file `fd`.
    static bool names(const spdlog::filename_t& path, int fd) noexcept
    {
        struct stat named, opened;
        return ::stat(path.c_str(), &named) == 0 && ::fstat(fd, &opened) == 0 && named.st_dev == opened.st_dev
            && named.st_ino == opened.st_ino;
    }

    // The handlers, and keeping stream_ up to date.
    spdlog::file_event_handlers watched(spdlog::file_event_handlers handlers)
    {
        auto after_open = std::move(handlers.after_open);
        auto before_close = std::move(handlers.before_close);
        handlers.after_open = [this, after_open](const spdlog::filename_t& name, std::FILE* file) {
            stream_ = file;
            if (after_open)
                after_open(name, file);
        };
        handlers.before_close = [this, before_close](const spdlog::filename_t& name, std::FILE* file) {
            if (before_close)
                before_close(name, file);
            stream_ = nullptr;
        };
        return handlers;
    }

    // Takes the file's size: what every process wrote to it, and what waits
    // in this process's buffer.
    void look()
    {
        size_ = file_.size() + __fpending(stream_);
        written_since_look_ = 0;
    }

    void reopen(bool truncate)
    {
        file_.reopen(truncate);
        look();
    }

    void rotate_if_full(std::size_t incoming)
    {
        FileLock lock(base_filename_);
        if (!names(base_filename_, ::fileno(stream_))) {  // another process rotated it
            reopen(false);
            next_rotation_at_ = max_size_;
        } else {
            look();
        }
        // An empty file takes a record of any size, so that a full disk does
        // not make every record rotate.
        if (size_ == 0 || size_ + incoming <= next_rotation_at_)
            return;
        rotate();
    }

    // With the lock held: app.log becomes app.1.log, app.1.log app.2.log,
    // and so on, the oldest past max_files being replaced; then a new app.log.
    void rotate()
    {
        file_.close();
        for (std::size_t index = max_files_; index > 0; --index) {
            const auto source = calc_filename(index - 1);
            if (!spdlog::details::os::path_exists(source))
                continue;
            const auto target = calc_filename(index);
            if (std::rename(source.c_str(), target.c_str()) != 0) {
                const int error = errno;
                // The records stay; the next try waits until the file has
                // grown by another max_size.
                reopen(false);
                next_rotation_at_ = size_ + max_size_;
                spdlog::throw_spdlog_ex("rotating_file_sink: failed renaming " + source + " to " + target, error);
            }
        }
        reopen(max_files_ == 0);
        next_rotation_at_ = max_size_;
    }

    spdlog::filename_t calc_filename(std::size_t index) const
    {
        return spdlog::sinks::rotating_file_sink_mt::calc_filename(base_filename_, index);
    }

    const spdlog::filename_t base_filename_;
    const std::size_t max_size_;
    const std::size_t max_files_;
    const std::size_t look_every_;
    // Under the sink's lock. The file's size when this process last looked,
    // plus what it wrote since; and the size past which a record makes the
    // file rotate: max_size, or more after a rotation failed.
    std::size_t size_ = 0;
    std::size_t written_since_look_ = 0;
    std::size_t next_rotation_at_;
    std::FILE* stream_ = nullptr;  // file_'s stream while it is open
    spdlog::details::file_helper file_;
};

}  // namespace scribalt
