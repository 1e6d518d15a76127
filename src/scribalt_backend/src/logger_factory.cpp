/*
 * Builds spdlog loggers from console, file and rotating-file sinks collected step by step. Each
 * add call makes a bare sink, capped in some cases, and passes it to configure(), which applies
 * pattern and colours, wraps it in a DurableSink and sets its lower level. build() hands the
 * collected sinks to a new logger and makes it findable. Sinks are shared, not copied: loggers
 * built by one factory write through the same ones. Colours may be set before or after the sinks
 * are added.
 */
#include <scribalt/logger_factory.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <scribalt/durable_sink.hpp>
#include <scribalt/level.hpp>
#include <scribalt/logger_registry.hpp>
#include <scribalt/max_sink_level.hpp>
#include <scribalt/shown_details.hpp>

#include <zelto/console_sink.hpp>
#include <zelto/file_sink.hpp>
#include <zelto/rotating_file_sink.hpp>

namespace scribalt {

namespace {

using spdlog_internal::DurableSink;
using spdlog_internal::MaxSinkLevel;
using SinkPtr = std::shared_ptr<spdlog::sinks::sink>;
using Stream = ConsoleStream;

std::atomic<bool> stdout_present{true};
std::atomic<bool> stderr_present{true};

SinkPtr make_console_sink(bool color, Stream stream)
{
    return std::make_shared<ConsoleSink>(stream, color, console_descriptor(stream));
}

SinkPtr cap(SinkPtr sink, int max_level)
{
    return std::make_shared<MaxSinkLevel>(std::move(sink), clamp_level(max_level));
}

// An empty result means "not a colour": the caller leaves that level alone.
std::string color_code(int value)
{
    // The basic codes win where the ranges overlap: 31 gives "\033[31m", while 208 gives
    // "\033[38;5;208m". Palette entries 30 to 37 and 90 to 97 therefore cannot be chosen, and -1
    // yields an empty result.
    const bool basic = (value >= 30 && value <= 37) || (value >= 90 && value <= 97);
    if (basic) {
        return fmt::format("\033[{}m", value);
    }
    if (value >= 0 && value <= 255) {
        return fmt::format("\033[38;5;{}m", value);
    }
    return {};
}

// A name the operating system would cut short: refused, as open() does.
const std::string& checked_filename(const std::string& filename)
{
    // Runs while the sink's constructor arguments are evaluated, so a refused name throws before
    // any file sink exists.
    if (filename.find('\0') != std::string::npos)
        throw std::invalid_argument("embedded null byte");
    return filename;
}

void register_with_spdlog(const std::shared_ptr<spdlog::logger>& logger)
{
    // spdlog's register_logger() throws for a taken name, so an existing entry
    // is dropped first; the lock keeps two of our builds from interleaving
    // between the two steps. spdlog files its default logger under that
    // logger's name too, and dropping it would leave spdlog without a default,
    // so that entry is replaced through set_default_logger() instead.
    static std::mutex registration;
    std::lock_guard lock(registration);
    const auto spdlog_default = spdlog::default_logger();
    if (spdlog_default && spdlog_default->name() == logger->name()) {
        spdlog::set_default_logger(logger);
        return;
    }
    spdlog::drop(logger->name());
    spdlog::register_logger(logger);
}

}  // namespace

// Affects only console sinks made afterwards, because each sink is given its descriptor when it is
// constructed. The registry's initial default likewise keeps what it got at first use.
void set_standard_streams(StandardStreams present) noexcept
{
    stdout_present.store(present.out, std::memory_order_relaxed);
    stderr_present.store(present.err, std::memory_order_relaxed);
}

// Output meant for a missing stdout goes to stderr instead; -1 means that neither stream can take
// it.
int console_descriptor(ConsoleStream stream) noexcept
{
    if (stream == ConsoleStream::out && stdout_present.load(std::memory_order_relaxed))
        return STDOUT_FILENO;
    return stderr_present.load(std::memory_order_relaxed) ? STDERR_FILENO : -1;
}

LoggerFactory& LoggerFactory::set_level(int level)
{
    level_ = clamp_level(level);
    return *this;
}

LoggerFactory& LoggerFactory::add_stdout_handler(bool color, const std::string& pattern, int level, int max_level)
{
    add_sinks({configure(cap(make_console_sink(color, Stream::out), max_level), pattern, level)});
    return *this;
}

LoggerFactory& LoggerFactory::add_stderr_handler(bool color, const std::string& pattern, int level)
{
    add_sinks({configure(make_console_sink(color, Stream::err), pattern, level)});
    return *this;
}

LoggerFactory& LoggerFactory::add_console_handler(bool color, const std::string& pattern, int max_stdout_level,
                                                  int min_level)
{
    // The two ranges never overlap: with a maximum of 2 and a minimum of 1, stdout takes levels 1
    // to 2 and stderr starts at 3. With a minimum of 4, stderr starts at 4 and stdout gets
    // nothing, since its lower bound lies above its cap.
    const int stdout_max = clamp_level(max_stdout_level);
    const int stderr_min = std::max<int>(clamp_level(min_level), stdout_max + 1);
    add_sinks({
        configure(cap(make_console_sink(color, Stream::out), stdout_max), pattern, min_level),
        configure(make_console_sink(color, Stream::err), pattern, stderr_min),
    });
    return *this;
}

LoggerFactory& LoggerFactory::add_basic_console_handler(bool color, const std::string& pattern, int level)
{
    // Uncapped, unlike add_stdout_handler(): errors go to stdout too.
    add_sinks({configure(make_console_sink(color, Stream::out), pattern, level)});
    return *this;
}

LoggerFactory& LoggerFactory::add_file_handler(const std::string& filename, const std::string& pattern, int level,
                                               bool overwrite)
{
    add_sinks({configure(std::make_shared<FileSink>(checked_filename(filename), overwrite), pattern, level)});
    return *this;
}

LoggerFactory& LoggerFactory::add_rotating_file_handler(const std::string& filename, std::size_t max_size,
                                                        std::size_t max_files, const std::string& pattern, int level)
{
    add_sinks({configure(std::make_shared<RotatingFileSink>(checked_filename(filename), max_size, max_files), pattern,
                         level)});
    return *this;
}

LoggerFactory& LoggerFactory::set_colors(int trace, int debug, int info, int warn, int error, int critical)
{
    // The order matches spdlog's level values, trace being 0 and critical 5, so an index doubles
    // as a level.
    const std::array<int, colored_levels> requested{trace, debug, info, warn, error, critical};
    for (std::size_t level = 0; level < colored_levels; ++level) {
        if (auto code = color_code(requested[level]); !code.empty()) {
            color_codes_[level] = std::move(code);
        }
    }
    // Also recolours sinks already in use by loggers built earlier.
    for (const auto& sink : sinks_) {
        apply_colors(*sink);
    }
    return *this;
}

std::shared_ptr<spdlog::logger> LoggerFactory::build(const std::string& name, bool register_globally)
{
    // The logger copies the list of sink pointers, so handlers added later reach only loggers
    // built later.
    auto logger = std::make_shared<spdlog::logger>(name, sinks_.begin(), sinks_.end());
    logger->set_level(level_);
    LoggerRegistry::track(logger);
    if (register_globally) {
        // Unlike the weak entry made by track(), spdlog's registry owns the logger and keeps it
        // alive until it is dropped or replaced there.
        register_with_spdlog(logger);
    }
    return logger;
}

std::shared_ptr<spdlog::sinks::sink> LoggerFactory::configure(std::shared_ptr<spdlog::sinks::sink> bare_sink,
                                                              const std::string& pattern, int level) const
{
    // Set up before it is wrapped: once wrapped, the sink is among those a
    // fork() may be holding, and only records may wait for it.
    bare_sink->set_pattern(pattern);
    apply_colors(*bare_sink);
    auto sink = DurableSink::create(std::move(bare_sink), details_shown_by_pattern(pattern));
    // The level belongs on the outermost sink, the one the logger asks; DurableSink passes records
    // inward without consulting the inner sink's level.
    sink->set_level(clamp_level(level));
    return sink;
}

void LoggerFactory::add_sinks(std::initializer_list<std::shared_ptr<spdlog::sinks::sink>> sinks)
{
    // Reserving first makes a handler's sinks go in together or not at all.
    sinks_.reserve(sinks_.size() + sinks.size());
    // Copying shared pointers cannot throw, so once the space is reserved the insertion cannot
    // stop halfway.
    sinks_.insert(sinks_.end(), sinks);
}

void LoggerFactory::apply_colors(spdlog::sinks::sink& sink) const
{
    // Accepts both the bare or capped sink from configure() and the finished one from
    // set_colors(), so wrappers are peeled from the outside in: DurableSink first, then the cap.
    // File sinks fail the last cast and are left alone.
    auto* target = &sink;
    if (auto* durable = dynamic_cast<DurableSink*>(target)) {
        target = durable->get_sink().get();
    }
    if (auto* capped = dynamic_cast<MaxSinkLevel*>(target)) {
        target = capped->get_sink().get();
    }
    auto* colored = dynamic_cast<ConsoleSink*>(target);
    if (!colored || !colored->colored()) {
        return;
    }
    for (std::size_t level = 0; level < colored_levels; ++level) {
        // An empty code means none was chosen, and the sink keeps its own colour for that level.
        if (!color_codes_[level].empty()) {
            colored->set_color(static_cast<spdlog::level::level_enum>(level), color_codes_[level]);
        }
    }
}

}  // namespace scribalt
