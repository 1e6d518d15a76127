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
//
// A process that does not rotate must also stop writing into the file just
// renamed: it would fill app.1.log, app.2.log, ... until retention deletes
// its records. Looking at the name before every write (a stat() per record)
// would cost as much again as the write itself, so the processes share a
// rotation count instead: an 8-byte counter in a small file beside the log
// (".app.log.rotation" for app.log), mapped into each process's memory.
// Whoever rotates increments it, under the lock, once the new file is in
// place; every process compares it with the count it last saw before each
// write (one load) and, if it moved on, reopens the name before it writes.
// Only a record being written at the very moment of a rotation still lands
// in the file just renamed, which retention does not delete before the next
// rotation but one. Where the counter cannot be had (a directory where the
// side file cannot be made, a file system without shared mappings), the sink
// compares the name's file with its own before every write instead. The side
// file must not be truncated while processes use it.
//
// Between rotations a process counts what it writes, as spdlog's sink does,
// and looks at the file's real size again after each sixteenth of max_size
// it wrote, and whether the name still names its file (a rename by another
// program, the file deleted). So a process alone rotates exactly where
// spdlog's sink would, and with others a file outgrows max_size by up to a
// sixteenth of it and a record for each of them (and by what waits in their
// buffers).
//
// The names and limits are spdlog's: app.log, then app.1.log, app.2.log, ...
// with at most max_files old files; max_files 0 starts the one file over.
// Records are written as descriptor_sink.hpp describes.
//
// Header-only, like the spdlog it builds on, so that a native module holding
// one of zelto's loggers recognises these sinks (dynamic_cast) as it does
// spdlog's own. Compile with zelto.get_compile_args() (see spdlog_config.hpp).
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>

#include <zelto/descriptor_sink.hpp>

#include <spdlog/common.h>
#include <spdlog/details/os.h>
#include <spdlog/sinks/rotating_file_sink.h>

namespace scribalt {

class RotatingFileSink final : public DescriptorSink {
public:
    static constexpr std::size_t max_files_limit = 200000;

    // Opens (or creates) `base_filename` for appending. Throws spdlog_ex for
    // a max_size of 0 or more than max_files_limit files, and as
    // throw_io_error() for a file that cannot be opened.
    RotatingFileSink(const spdlog::filename_t& base_filename, std::size_t max_size, std::size_t max_files)
        : DescriptorSink(base_filename, open_checked(base_filename, max_size, max_files), true),
          max_size_(max_size),
          max_files_(max_files),
          look_every_(std::max<std::size_t>(max_size / 16, 1)),
          next_rotation_at_(max_size),
          rotations_(side_file_of(base_filename)),
          rotations_seen_(rotations_.load())
    {
        look();  // a rotation between the open and the load above
    }

    // The base name: the file that new records go to.
    spdlog::filename_t filename() const { return name(); }

    // Whether the processes share a rotation count (see the top).
    bool shares_rotations() const noexcept { return rotations_.available(); }

private:
    // The shared rotation count (see the top): a counter in a file of its
    // own, mapped shared. Unavailable (load() always 0) when the file cannot
    // be opened, sized or mapped.
    class RotationCount {
    public:
        explicit RotationCount(const std::string& path) noexcept
        {
            int fd;
            do {
                fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            } while (fd < 0 && errno == EINTR);
            if (fd < 0)
                return;
            struct stat status;
            // Growing it is harmless when another process does it too; it never shrinks.
            if (::fstat(fd, &status) == 0 && (status.st_size >= size || ::ftruncate(fd, size) == 0)) {
                void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
                if (mapped != MAP_FAILED)
                    count_ = static_cast<std::uint64_t*>(mapped);
            }
            ::close(fd);
        }
        ~RotationCount()
        {
            if (count_)
                ::munmap(count_, size);
        }
        RotationCount(const RotationCount&) = delete;
        RotationCount& operator=(const RotationCount&) = delete;

        bool available() const noexcept { return count_ != nullptr; }
        std::uint64_t load() const noexcept
        {
            return count_ ? std::atomic_ref(*count_).load(std::memory_order_acquire) : 0;
        }
        // The count after this rotation.
        std::uint64_t advance() noexcept
        {
            return count_ ? std::atomic_ref(*count_).fetch_add(1, std::memory_order_acq_rel) + 1 : 0;
        }

    private:
        static constexpr off_t size = sizeof(std::uint64_t);
        std::uint64_t* count_ = nullptr;  // page-aligned, as atomic_ref needs
    };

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

    static int open_checked(const spdlog::filename_t& base_filename, std::size_t max_size, std::size_t max_files)
    {
        if (max_size == 0)
            spdlog::throw_spdlog_ex("rotating sink constructor: max_size arg cannot be zero");
        if (max_files > max_files_limit)
            spdlog::throw_spdlog_ex("rotating sink constructor: max_files arg cannot exceed 200000");
        return descriptor::open_for_appending(base_filename, false);
    }

    // app.log -> .app.log.rotation, in the same directory.
    static std::string side_file_of(const spdlog::filename_t& base_filename)
    {
        const auto slash = base_filename.rfind('/');
        const auto name_start = slash == spdlog::filename_t::npos ? 0 : slash + 1;
        return base_filename.substr(0, name_start) + "." + base_filename.substr(name_start) + ".rotation";
    }

    // Whether `path` names the open file `fd`.
    static bool names(const spdlog::filename_t& path, int fd) noexcept
    {
        struct stat named, opened;
        return ::stat(path.c_str(), &named) == 0 && ::fstat(fd, &opened) == 0 && named.st_dev == opened.st_dev
            && named.st_ino == opened.st_ino;
    }

    void before_keeping(std::size_t size) override
    {
        if (descriptor() < 0) {  // a failed rotation could not open the file again: try once more
            reopen(false);
        } else if (written_since_look_ >= look_every_) {
            look();
        }
        if (size_ + size > next_rotation_at_)
            rotate_if_full(size);
        size_ += size;
        written_since_look_ += size;
    }

    void before_writing() override
    {
        if (descriptor() < 0) {
            reopen(false);
        } else if (rotations_.available() ? rotations_.load() != rotations_seen_ : !names(name(), descriptor())) {
            reopen(false);  // another process rotated: its new file takes the records
            next_rotation_at_ = max_size_;
        }
    }

    // The file's size: what every process wrote to it, and what this one
    // keeps for it.
    void measure()
    {
        struct stat status;
        if (::fstat(descriptor(), &status) != 0) {
            const int error = errno;
            throw_io_error(error, "cannot look at log file", name());
        }
        size_ = static_cast<std::size_t>(status.st_size) + kept_size();
        written_since_look_ = 0;
    }

    // measure(), following the name to its new file if it names another
    // one now (or none, when the file was deleted).
    void look()
    {
        if (names(name(), descriptor())) {
            measure();
        } else {
            reopen(false);
            next_rotation_at_ = max_size_;
        }
    }

    void reopen(bool truncate)
    {
        const std::uint64_t rotations = rotations_.load();  // before: a rotation after it is seen next time
        int fd;
        try {
            fd = descriptor::open_for_appending(name(), truncate);
        } catch (const std::exception&) {
            replace_descriptor(-1);  // no writing into a file that lost its name
            throw;
        }
        replace_descriptor(fd);
        rotations_seen_ = rotations;
        measure();
    }

    void rotate_if_full(std::size_t incoming)
    {
        // The records kept so far go into the file they were counted in. If
        // it cannot be written now, rotation waits until it can: this record
        // is kept behind them, and the hand-over that follows reports why.
        // An interrupted write goes back to its caller at once.
        try {
            write_kept(nullptr);
        } catch (const WriteInterrupted&) {
            throw;
        } catch (const std::exception&) {
            return;
        }
        FileLock lock(name());
        if (!names(name(), descriptor())) {  // another process rotated it
            reopen(false);
            next_rotation_at_ = max_size_;
        } else {
            measure();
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
        for (std::size_t index = max_files_; index > 0; --index) {
            const auto source = calc_filename(index - 1);
            if (!spdlog::details::os::path_exists(source))
                continue;
            const auto target = calc_filename(index);
            if (std::rename(source.c_str(), target.c_str()) != 0) {
                const int error = errno;
                // The records stay in the file that keeps its name; the next
                // try waits until it has grown by another max_size.
                next_rotation_at_ = size_ + max_size_;
                throw_io_error(error, "cannot rotate log file", source, target);
            }
        }
        reopen(max_files_ == 0);
        next_rotation_at_ = max_size_;
        rotations_seen_ = rotations_.advance();
    }

    spdlog::filename_t calc_filename(std::size_t index) const
    {
        return spdlog::sinks::rotating_file_sink_mt::calc_filename(name(), index);
    }

    const std::size_t max_size_;
    const std::size_t max_files_;
    const std::size_t look_every_;
    // Under the sink's lock. The file's size when this process last looked,
    // plus what it kept since; and the size past which a record makes the
    // file rotate: max_size, or more after a rotation failed.
    std::size_t size_ = 0;
    std::size_t written_since_look_ = 0;
    std::size_t next_rotation_at_;
    RotationCount rotations_;
    std::uint64_t rotations_seen_;  // the count when this process last opened the file
};

}  // namespace scribalt
