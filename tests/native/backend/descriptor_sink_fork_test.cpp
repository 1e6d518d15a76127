#include <zelto/file_sink.hpp>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>

#include "test_support.hpp"

namespace {

using scribalt::testing::exited_cleanly;
using scribalt::testing::read_file;
using scribalt::testing::ScratchDir;

// A 100-byte line.
std::string record_text(int number) { return "record " + std::to_string(number) + " " + std::string(88, 'x'); }

// The first `count` of them.
std::string records(int count)
{
    std::string text;
    for (int number = 0; number < count; ++number)
        text += record_text(number) + "\n";
    return text;
}

}  // namespace

// A write that the file size limit cuts short, then refuses (EFBIG), leaves
// part of a record in the file; the sink takes it out again at once, and
// writes the record whole once the limit allows. (In a child: the limit is
// the process's.)
TEST(FileSink, APartlyWrittenRecordIsTakenOutOfTheFileAndWrittenWholeLater)
{
    ScratchDir dir;
    const auto path = dir.file("limited.log");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);  // EFBIG instead of the signal
        const rlimit limit{1000, RLIM_INFINITY};
        bool ok = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
        scribalt::FileSink sink(path, true);
        sink.set_pattern("%v");
        int refused = 0;
        for (int number = 0; number < 12; ++number) {  // 100 bytes each: the eleventh crosses the limit
            sink.log(spdlog::details::log_msg("limited", spdlog::level::info, record_text(number)));
            try {
                sink.flush();
            } catch (const std::filesystem::filesystem_error& error) {
                ok = ok && error.code().value() == EFBIG;
                ++refused;
            }
            ok = ok && read_file(path) == records(std::min(number + 1, 10));  // whole records only
        }
        const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
        ok = ok && refused == 2 && ::setrlimit(RLIMIT_FSIZE, &unlimited) == 0;
        sink.flush();
        ok = ok && read_file(path) == records(12);
        ::_exit(ok ? 0 : 1);
    }
    ASSERT_TRUE(exited_cleanly(pid));
}
