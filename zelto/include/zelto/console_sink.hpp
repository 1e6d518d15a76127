// The console sinks of zelto's loggers: standard output and standard error,
// plain or in colour.
//
// The output is spdlog's console sinks' byte for byte: the pattern's text,
// and on a colour sink whose descriptor is a colour terminal (or that is set
// to color_mode::always) the range between %^ and %$ in the level's colour,
// followed by ESC[m. But a record is written with write(2) on descriptor 1
// or 2, as one write, through descriptor_sink.hpp's write path: a failure
// throws as a file sink's does, an interrupted write is resumed, and no
// stdio stream (whose lock the interpreter's exit takes) is involved.
//
// The sinks of one descriptor share a mutex, so that records of different
// loggers never interleave on it, even when a write is cut short.
#pragma once

#include <unistd.h>

#include <array>
#include <mutex>
#include <string>
#include <string_view>

#include <zelto/descriptor_sink.hpp>

#include <spdlog/common.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/details/os.h>

namespace scribalt {

enum class ConsoleStream { out, err };

class ConsoleSink final : public DescriptorSink {
public:
    // Records meant for `stream` go to `fd`: the stream's own descriptor, or
    // standard error for standard output when the process has none (as
    // logging.StreamHandler does), or -1 for nowhere. A `colored` sink
    // colours when `mode` says so (automatic: when `fd` is a colour
    // terminal); a plain one never does.
    ConsoleSink(ConsoleStream stream, bool colored, int fd, spdlog::color_mode mode = spdlog::color_mode::automatic)
        : DescriptorSink(name_of(fd), fd, false, &mutex_of(fd)),
          stream_(stream),
          colored_(colored)
    {
        set_color_mode(mode);
        colors_[spdlog::level::trace] = "\033[37m";            // white
        colors_[spdlog::level::debug] = "\033[36m";            // cyan
        colors_[spdlog::level::info] = "\033[32m";             // green
        colors_[spdlog::level::warn] = "\033[33m\033[1m";      // yellow, bold
        colors_[spdlog::level::err] = "\033[31m\033[1m";       // red, bold
        colors_[spdlog::level::critical] = "\033[1m\033[41m";  // bold on red
        colors_[spdlog::level::off] = std::string(reset);
    }

    ConsoleSink(ConsoleStream stream, bool colored)
        : ConsoleSink(stream, colored, stream == ConsoleStream::out ? STDOUT_FILENO : STDERR_FILENO)
    {
    }

    // The stream the records are meant for (fd() tells where they go).
    ConsoleStream stream() const noexcept { return stream_; }
    int fd() const noexcept { return descriptor(); }
    // A colour console sink, as opposed to a plain one.
    bool colored() const noexcept { return colored_; }

    // The escape sequence that starts the colour range of `level`'s records.
    void set_color(spdlog::level::level_enum level, spdlog::string_view_t code)
    {
        std::lock_guard lock(mutex_);
        colors_[static_cast<std::size_t>(level)] = std::string(code.data(), code.size());
    }

    // Ignored by plain sinks.
    void set_color_mode(spdlog::color_mode mode)
    {
        std::lock_guard lock(mutex_);
        switch (mode) {
        case spdlog::color_mode::always:
            should_color_ = colored_;
            break;
        case spdlog::color_mode::automatic:
            should_color_ = colored_ && ::isatty(descriptor()) && spdlog::details::os::is_color_terminal();
            break;
        case spdlog::color_mode::never:
            should_color_ = false;
            break;
        }
    }

    bool should_color()
    {
        std::lock_guard lock(mutex_);
        return should_color_;
    }

private:
    static constexpr std::string_view reset = "\033[m";

    static std::string name_of(int fd)
    {
        if (fd == STDOUT_FILENO)
            return "<stdout>";
        if (fd == STDERR_FILENO)
            return "<stderr>";
        return "<fd " + std::to_string(fd) + ">";
    }

    static std::mutex& mutex_of(int fd)
    {
        static std::mutex stdout_mutex, stderr_mutex, other_mutex;
        return fd == STDOUT_FILENO ? stdout_mutex : fd == STDERR_FILENO ? stderr_mutex : other_mutex;
    }

    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& formatted) override
    {
        msg.color_range_start = 0;
        msg.color_range_end = 0;
        if (!should_color_) {
            formatter_->format(msg, formatted);
            return;
        }
        spdlog::memory_buf_t plain;
        formatter_->format(msg, plain);
        if (msg.color_range_end <= msg.color_range_start) {
            formatted.append(plain.data(), plain.data() + plain.size());
            return;
        }
        const std::string& color = colors_[static_cast<std::size_t>(msg.level)];
        formatted.append(plain.data(), plain.data() + msg.color_range_start);
        formatted.append(color.data(), color.data() + color.size());
        formatted.append(plain.data() + msg.color_range_start, plain.data() + msg.color_range_end);
        formatted.append(reset.data(), reset.data() + reset.size());
        formatted.append(plain.data() + msg.color_range_end, plain.data() + plain.size());
    }

    const ConsoleStream stream_;
    const bool colored_;
    bool should_color_ = false;
    std::array<std::string, spdlog::level::n_levels> colors_;
};

}  // namespace scribalt
