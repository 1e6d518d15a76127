#include <scribalt/logger_registry.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <scribalt/durable_sink.hpp>
#include <scribalt/logger_factory.hpp>

#include <zelto/console_sink.hpp>

namespace scribalt {

namespace {

// A shared pointer that threads read and replace concurrently, taking no
// mutex: the default logger is read once per record by every logging thread
// and replaced rarely. This is std::atomic<std::shared_ptr>'s design, written
// out because libstdc++ 12 releases that type's internal lock with relaxed
// ordering, a data race that ThreadSanitizer reports. The lock is held only
// to copy or swap a pointer, so a waiting thread just yields.
class SharedLoggerSlot {
public:
    constexpr SharedLoggerSlot() noexcept = default;
    SharedLoggerSlot(const SharedLoggerSlot&) = delete;
    SharedLoggerSlot& operator=(const SharedLoggerSlot&) = delete;

    std::shared_ptr<spdlog::logger> load() const noexcept
    {
        const Lock lock(*this);
        return logger_;
    }

    // The previous value is returned so that its release, which may close
    // files, happens outside the lock.
    [[nodiscard]] std::shared_ptr<spdlog::logger> exchange(std::shared_ptr<spdlog::logger> logger) noexcept
    {
        const Lock lock(*this);
        logger_.swap(logger);
        return logger;
    }

    std::shared_ptr<spdlog::logger> store_if_empty(const std::shared_ptr<spdlog::logger>& logger) noexcept
    {
        const Lock lock(*this);
        if (!logger_) {
            logger_ = logger;
        }
        return logger_;
    }

private:
    class Lock {
    public:
        explicit Lock(const SharedLoggerSlot& slot) noexcept : busy_(slot.busy_)
        {
            while (busy_.exchange(true, std::memory_order_acquire)) {
                while (busy_.load(std::memory_order_relaxed)) {
                    std::this_thread::yield();
                }
            }
        }
        ~Lock() { busy_.store(false, std::memory_order_release); }
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        std::atomic<bool>& busy_;
    };

    mutable std::atomic<bool> busy_{false};
    std::shared_ptr<spdlog::logger> logger_;
};

// Empty only until first use installs the initial default.
constinit SharedLoggerSlot current_default;

const std::shared_ptr<spdlog::logger>& initial_default()
{
    static const auto logger =
        std::make_shared<spdlog::logger>("",
                                         spdlog_internal::DurableSink::create(std::make_shared<ConsoleSink>(
                                             ConsoleStream::out, true, console_descriptor(ConsoleStream::out))));
    return logger;
}

// Name -> logger, held weakly. Dead entries are dropped when a lookup meets
// them and, so that names nobody asks for again cannot pile up, by a sweep
// whenever the table has doubled since the last one.
class NamedLoggers {
public:
    void track(const std::shared_ptr<spdlog::logger>& logger)
    {
        std::lock_guard lock(mutex_);
        loggers_.insert_or_assign(logger->name(), logger);
        generation_.fetch_add(1, std::memory_order_release);
        if (loggers_.size() >= sweep_at_) {
            std::erase_if(loggers_, [](const auto& entry) { return entry.second.expired(); });
            sweep_at_ = std::max(min_sweep_size, 2 * loggers_.size());
        }
    }

    std::shared_ptr<spdlog::logger> find(const std::string& name)
    {
        std::lock_guard lock(mutex_);
        const auto it = loggers_.find(name);
        if (it == loggers_.end()) {
            return nullptr;
        }
        auto logger = it->second.lock();
        if (!logger) {
            loggers_.erase(it);
        }
        return logger;
    }

    std::uint64_t generation() const noexcept { return generation_.load(std::memory_order_acquire); }

private:
    static constexpr std::size_t min_sweep_size = 64;

    std::atomic<std::uint64_t> generation_{0};

    std::mutex mutex_;
    std::unordered_map<std::string, std::weak_ptr<spdlog::logger>> loggers_;
    std::size_t sweep_at_ = min_sweep_size;
};

NamedLoggers& named_loggers()
{
    static NamedLoggers loggers;
    return loggers;
}

}  // namespace

void LoggerRegistry::set_default(std::shared_ptr<spdlog::logger> logger)
{
    if (!logger) {
        logger = initial_default();
    }
    // Whatever this replaces is released here, after the slot is unlocked.
    const auto previous = current_default.exchange(std::move(logger));
}

std::shared_ptr<spdlog::logger> LoggerRegistry::default_logger()
{
    if (auto logger = current_default.load()) [[likely]] {
        return logger;
    }
    // Made outside the slot's lock: creating a logger allocates.
    return current_default.store_if_empty(initial_default());
}

std::shared_ptr<spdlog::logger> LoggerRegistry::get_logger(const std::string& name, bool fallback_to_default)
{
    if (name.empty()) {
        return default_logger();
    }
    if (auto logger = named_loggers().find(name)) {
        return logger;
    }
    return fallback_to_default ? default_logger() : nullptr;
}

std::uint64_t LoggerRegistry::generation() noexcept { return named_loggers().generation(); }

void LoggerRegistry::track(const std::shared_ptr<spdlog::logger>& logger)
{
    if (logger && !logger->name().empty()) {
        named_loggers().track(logger);
    }
}

}  // namespace scribalt
