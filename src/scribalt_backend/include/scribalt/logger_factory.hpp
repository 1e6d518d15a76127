#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <scribalt/durable_sink.hpp>

#include <zelto/console_sink.hpp>

namespace scribalt {

// Which standard descriptors the process had when it started. A descriptor
// missing then may be reused since, by a log file say, and must not receive
// console records: from standard output they go to standard error instead,
// and nowhere when both were missing (as the standard library's logging does
// with sys.stdout or sys.stderr None). An embedding that knows (CPython
// decides it at start-up) says so before it makes loggers; by default both
// are present.
struct StandardStreams {
    bool out = true;
    bool err = true;
};
void set_standard_streams(StandardStreams present) noexcept;

// Where console sinks made now write the records of `stream`: 1, 2 or -1
// (nowhere), by set_standard_streams().
int console_descriptor(ConsoleStream stream) noexcept;

// Collects handler descriptions and turns them into spdlog loggers.
//
// Every sink is thread-safe, so records may be written into a built logger's
// sinks from any thread. The sinks are exactly those of zelto's public
// headers, which write every record with write(2) (descriptor_sink.hpp):
//   console:  ConsoleSink (colour or plain, standard output or standard error;
//             see console_descriptor() for where their records go)
//   files:    FileSink / RotatingFileSink
// A console sink with an upper level bound is wrapped in
// spdlog_internal::MaxSinkLevel. Every sink is then wrapped in
// spdlog_internal::DurableSink, whose own level() is the lower bound: by
// default each record reaches the operating system before log() returns, and
// the sinks are safe across fork() (see durable_sink.hpp).
//
// Levels are ints in spdlog's numbering and are clamped into 0 (trace) ..
// 6 (off) before use; see clamp_level(). Patterns are handed to
// sink->set_pattern() as given.
//
// The factory owns its sinks until it is destroyed and shares them with the
// loggers it builds, so a file stays open while either the factory or one of
// its loggers is alive. It is move-only because a copy would share sinks (and
// their colours) with the original. Not thread-safe: one owner configures it.
// Errors surface as standard exceptions: std::filesystem::filesystem_error,
// with the errno value and the file's name, for files that cannot be opened
// (throw_io_error()), spdlog::spdlog_ex for bad rotation limits.
class LoggerFactory {
public:
    LoggerFactory() = default;
    LoggerFactory(LoggerFactory&&) noexcept = default;
    LoggerFactory& operator=(LoggerFactory&&) noexcept = default;
    LoggerFactory(const LoggerFactory&) = delete;
    LoggerFactory& operator=(const LoggerFactory&) = delete;
    ~LoggerFactory() = default;

    // The level of the loggers built from now on (initially info, as spdlog's).
    LoggerFactory& set_level(int level);

    // Standard output, levels level..max_level; always wrapped in MaxSinkLevel.
    LoggerFactory& add_stdout_handler(bool color, const std::string& pattern, int level, int max_level);

    // Standard error, levels from `level` up.
    LoggerFactory& add_stderr_handler(bool color, const std::string& pattern, int level);

    // Two sinks: min_level..max_stdout_level go to standard output (wrapped in
    // MaxSinkLevel), everything from min_level up that is above
    // max_stdout_level goes to standard error.
    LoggerFactory& add_console_handler(bool color, const std::string& pattern, int max_stdout_level, int min_level);

    // Standard output, levels from `level` up, no upper bound.
    LoggerFactory& add_basic_console_handler(bool color, const std::string& pattern, int level);

    // `overwrite` truncates an existing file, otherwise records are appended.
    // A file name holding a NUL byte throws std::invalid_argument, as does
    // one given to add_rotating_file_handler().
    LoggerFactory& add_file_handler(const std::string& filename, const std::string& pattern, int level, bool overwrite);

    // Starts a new file once the current one would exceed max_size bytes,
    // keeping at most max_files old ones (filename.1.ext, filename.2.ext, ...),
    // also when other processes write the same file (RotatingFileSink).
    // max_size 0 and max_files above 200000 are rejected, as spdlog does.
    LoggerFactory& add_rotating_file_handler(const std::string& filename, std::size_t max_size, std::size_t max_files,
                                             const std::string& pattern, int level);

    // Sets the colour of each level on this factory's colour console sinks,
    // both those already added and those added later. Each argument is one of:
    //   -1                  leave that level's colour as it is;
    //   30..37 and 90..97   a basic ANSI foreground colour, ESC[<n>m;
    //   any other 0..255    a colour from the 256-colour palette, ESC[38;5;<n>m.
    // Any other value is ignored, like -1. The new colour replaces the whole
    // default sequence (spdlog's defaults add bold or a background to some).
    LoggerFactory& set_colors(int trace, int debug, int info, int warn, int error, int critical);

    // A new logger with this factory's level and its sinks in the order they
    // were added; never null. It is findable through LoggerRegistry::get_logger
    // (unless `name` is empty) for as long as somebody else holds it. With
    // `register_globally` it is also put into spdlog's own registry, which
    // keeps it alive and replaces any logger spdlog had under that name
    // (including spdlog's default logger, which spdlog keeps under its name).
    std::shared_ptr<spdlog::logger> build(const std::string& name, bool register_globally);

    spdlog::level::level_enum level() const noexcept { return level_; }
    const std::vector<std::shared_ptr<spdlog::sinks::sink>>& sinks() const noexcept { return sinks_; }

private:
    static constexpr std::size_t colored_levels = spdlog::level::critical + 1;

    // Wraps `sink` in a DurableSink and gives it its pattern, level and
    // colours.
    std::shared_ptr<spdlog::sinks::sink> configure(std::shared_ptr<spdlog::sinks::sink> sink,
                                                   const std::string& pattern, int level) const;
    void add_sinks(std::initializer_list<std::shared_ptr<spdlog::sinks::sink>> sinks);
    // Gives a colour console sink (bare or capped) the colours chosen so far.
    void apply_colors(spdlog::sinks::sink& sink) const;

    spdlog::level::level_enum level_ = spdlog::level::info;
    std::vector<std::shared_ptr<spdlog::sinks::sink>> sinks_;
    // Escape sequence per level set through set_colors(); empty means
    // "keep the sink's own colour".
    std::array<std::string, colored_levels> color_codes_;
};

}  // namespace scribalt
