#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <system_error>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

namespace scribalt::testing {

// A directory of its own per test, removed with everything in it afterwards.
class ScratchDir {
public:
    ScratchDir()
    {
        const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
        auto name =
            std::string("scribalt_") + test->test_suite_name() + "_" + test->name() + "_" + std::to_string(::getpid());
        std::replace(name.begin(), name.end(), '/', '_');  // parameterised test names
        path_ = std::filesystem::temp_directory_path() / name;
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    std::string file(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline std::string read_file(const std::string& path)
{
    // A file that cannot be opened reads as an empty string, not as an error.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

inline void write_file(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}

// How often each line of `text` occurs.
inline std::map<std::string, int> line_counts(const std::string& text)
{
    std::map<std::string, int> counts;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        ++counts[line];
    return counts;
}

// Waits for the forked child `pid`; whether it exited with status 0.
inline bool exited_cleanly(pid_t pid)
{
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Whether this process has a descriptor open on `path`.
inline bool is_open_in_process(const std::string& path)
{
    // The descriptor links show resolved paths, so symlinks in `path` must be resolved before
    // comparing. canonical() throws if the file does not exist.
    const auto target = std::filesystem::canonical(path);
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A descriptor may be closed between listing and reading its link; such an entry is
        // skipped.
        std::error_code error;
        const auto link = std::filesystem::read_symlink(entry.path(), error);
        if (!error && link == target) {
            return true;
        }
    }
    return false;
}

// Remembers what reaches it, formatted with its own pattern.
class RecordingSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<spdlog::level::level_enum> levels()
    {
        // Returns a copy made under the lock, so the caller can inspect it while other threads go
        // on logging.
        std::lock_guard lock(mutex_);
        return levels_;
    }
    std::string text()
    {
        std::lock_guard lock(mutex_);
        return text_;
    }
    int flushes()
    {
        std::lock_guard lock(mutex_);
        return flushes_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override
    {
        // base_sink already holds mutex_ when it calls sink_it_ and flush_, so neither may lock it
        // again.
        levels_.push_back(msg.level);
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        text_.append(formatted.data(), formatted.size());
    }
    void flush_() override { ++flushes_; }

private:
    std::vector<spdlog::level::level_enum> levels_;
    std::string text_;
    int flushes_ = 0;
};

inline constexpr spdlog::level::level_enum all_levels[] = {
    spdlog::level::trace, spdlog::level::debug, spdlog::level::info,
    spdlog::level::warn,  spdlog::level::err,   spdlog::level::critical,
};

// One record per level whose text is the level's number, for patterns
// that print either the level name (%l) or the text (%v).
inline void log_every_level(spdlog::logger& logger)
{
    for (const auto level : all_levels) {
        logger.log(level, "{}", static_cast<int>(level));
    }
}

}  // namespace scribalt::testing
