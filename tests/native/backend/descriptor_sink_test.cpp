/*
 * Checks against real pipes, files and /dev/full how write_all, KeptRecords, FileSink and
 * ConsoleSink get bytes out, and what they do when they cannot. The write tests send text into a
 * Pipe, some with a Drain reading the other end on its own thread, and compare what arrived with
 * what was sent. There the write end must be closed before Drain::finish(), since the reader stops
 * only at end of file. The failure tests look at the error and at what is still held. The console
 * tests log the same messages to a scribalt sink and to a spdlog sink and compare the bytes.
 */
#include <zelto/console_sink.hpp>
#include <zelto/descriptor_sink.hpp>
#include <zelto/file_sink.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "test_support.hpp"

namespace {

using namespace std::chrono_literals;
using scribalt::ConsoleSink;
using scribalt::ConsoleStream;
using scribalt::DescriptorSink;
using scribalt::FileSink;
using scribalt::KeptRecords;
using scribalt::descriptor::write_all;
using scribalt::testing::read_file;
using scribalt::testing::ScratchDir;

// A pipe, both ends closed with it.
struct Pipe {
    // -1 marks an end that is closed; a test that closes an end itself must put -1 back, or the
    // destructor closes that number again.
    int read_end = -1;
    int write_end = -1;

    Pipe()
    {
        int ends[2];
        // EXPECT, not ASSERT: a fatal assertion returns from its function and cannot be used in a
        // constructor.
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        read_end = ends[0];
        write_end = ends[1];
    }
    ~Pipe()
    {
        close_read_end();
        if (write_end >= 0)
            ::close(write_end);
    }
    void close_read_end()
    {
        if (read_end >= 0)
            ::close(read_end);
        read_end = -1;
    }
};

// Reads `pipe` to its end on a thread of its own, slowly if asked.
class Drain {
public:
    explicit Drain(int fd, std::chrono::microseconds pause = {})
        : thread_([this, fd, pause] {
              char chunk[4096];
              // read returns 0 once the pipe is empty and no write end is open, and only that ends
              // the loop. A negative result appends nothing and reads again.
              for (ssize_t count; (count = ::read(fd, chunk, sizeof chunk)) != 0;) {
                  if (count > 0)
                      data_.append(chunk, static_cast<std::size_t>(count));
                  std::this_thread::sleep_for(pause);
              }
          })
    {
    }
    std::string finish()
    {
        // Joined first, because the thread may append to data_ until it ends. A std::thread
        // destroyed while still joinable terminates the program, so a Drain needs this call.
        thread_.join();
        return data_;
    }

private:
    // Declared before thread_: members are built in this order, and the thread may append here as
    // soon as it starts.
    std::string data_;
    std::thread thread_;
};

std::string numbered_text(std::size_t size)
{
    std::string text;
    for (int line = 0; text.size() < size; ++line)
        text += std::to_string(line) + " " + std::string(90, 'x') + "\n";
    text.resize(size);
    return text;
}

// ---------------------------------------------------------------------------
// The write itself

void on_signal(int) {}

TEST(WriteAll, FinishesWritesThatSignalsInterruptAndCutShort)
{
    struct sigaction action {};
    action.sa_handler = on_signal;  // no SA_RESTART: blocked writes end with EINTR or short
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
    Pipe pipe;
    // The pause after each chunk of at most 4096 bytes keeps the pipe full: 4 MiB take at least
    // 1024 reads, so over 50 ms, in which a signal is sent about every 100 us.
    Drain drain(pipe.read_end, 50us);
    const std::string text = numbered_text(4 << 20);
    std::atomic<bool> writing{true};
    // Taken on the test's own thread, so that the signals hit the thread inside write_all and not
    // the reader.
    const pthread_t writer = ::pthread_self();
    std::thread storm([&] {
        while (writing.load()) {
            ::pthread_kill(writer, SIGUSR1);
            std::this_thread::sleep_for(100us);
        }
    });
    const auto result = write_all(pipe.write_end, text.data(), text.size());
    // The signals must have stopped before the old action is restored, as the default action of
    // SIGUSR1 ends the process.
    writing = false;
    storm.join();
    ::close(std::exchange(pipe.write_end, -1));
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(result.written, text.size());
    EXPECT_EQ(drain.finish(), text);
}

TEST(WriteAll, WaitsForANonBlockingDescriptorInsteadOfFailing)
{
    Pipe pipe;
    // A full pipe now answers EAGAIN instead of blocking; the slow reader makes that happen again
    // and again.
    ASSERT_EQ(::fcntl(pipe.write_end, F_SETFL, O_NONBLOCK), 0);
    Drain drain(pipe.read_end, 200us);
    const std::string text = numbered_text(1 << 20);
    const auto result = write_all(pipe.write_end, text.data(), text.size());
    ::close(std::exchange(pipe.write_end, -1));
    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(drain.finish(), text);
}

TEST(WriteAll, GivesUpOnAFullPipeAtTheDeadlineWithoutBlocking)
{
    Pipe pipe;  // nobody reads
    const std::string text = numbered_text(1 << 20);
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + 200ms;
    // The descriptor is in blocking mode and the text is larger than a pipe's usual 64 KiB, so one
    // plain write of it all would never return.
    const auto result = write_all(pipe.write_end, text.data(), text.size(), &deadline);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.error, 0);
    // Nobody reads, so the bytes written are exactly what the pipe holds: it was filled to the
    // brim before the call gave up.
    EXPECT_EQ(result.written, static_cast<std::size_t>(::fcntl(pipe.write_end, F_GETPIPE_SZ)));
    EXPECT_GE(took, 200ms);
    EXPECT_LT(took, 5s);
}

TEST(WriteAll, ReportsTheErrorOfADescriptorThatCannotTakeBytes)
{
    ::signal(SIGPIPE, SIG_IGN);
    Pipe pipe;
    // Without a reader, a write fails with EPIPE and raises SIGPIPE, which would end the process
    // if it were not ignored.
    pipe.close_read_end();
    const std::string text = "record\n";
    EXPECT_EQ(write_all(pipe.write_end, text.data(), text.size()).error, EPIPE);

    const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    const auto result = write_all(full, text.data(), text.size());
    ::close(full);
    EXPECT_EQ(result.error, ENOSPC);
    EXPECT_EQ(result.written, 0u);
}

// ---------------------------------------------------------------------------
// What a sink keeps

struct WrittenCase {
    std::vector<std::string> records;
    std::vector<std::size_t> writes;  // bytes that went out, one write after another
    std::string unwritten;
    // Bytes of the first unwritten record that have already gone out; 0 when the next write starts
    // on a record boundary.
    std::size_t begun;
};

class KeptRecordsWritten : public ::testing::TestWithParam<WrittenCase> {};

TEST_P(KeptRecordsWritten, DropsTheRecordsThatWentOutAndKnowsWhereTheNextOneStands)
{
    const auto& param = GetParam();
    KeptRecords kept;
    for (const auto& record : param.records)
        kept.add(record);
    for (const auto count : param.writes)
        kept.written(count);
    EXPECT_EQ(kept.unwritten(), param.unwritten);
    EXPECT_EQ(kept.size(), param.unwritten.size());
    EXPECT_EQ(kept.begun(), param.begun);
    EXPECT_EQ(kept.empty(), param.unwritten.empty());
}

// The case {1, 3, 1}: 1 byte leaves "b\ncd\nef\n" with 1 begun; 3 more finish the first record and
// take "c", again 1 begun; the last takes "d", leaving "\nef\n" with 2 begun.
INSTANTIATE_TEST_SUITE_P(KeptRecords, KeptRecordsWritten,
                         ::testing::Values(WrittenCase{{"ab\n", "cd\n"}, {6}, "", 0},
                                           WrittenCase{{"ab\n", "cd\n"}, {0}, "ab\ncd\n", 0},
                                           WrittenCase{{"ab\n", "cd\n"}, {3}, "cd\n", 0},
                                           WrittenCase{{"ab\n", "cd\n"}, {4}, "d\n", 1},
                                           WrittenCase{{"ab\n", "cd\n", "ef\n"}, {1, 3, 1}, "\nef\n", 2},
                                           WrittenCase{{"abc\n"}, {1, 1, 1, 1}, "", 0}));

// ---------------------------------------------------------------------------
// Sinks that cannot write

spdlog::details::log_msg record(const std::string& text)
{
    // A log_msg only refers to its text, so the string must outlive it; a temporary lasts until
    // the end of the full expression, which covers a call to log().
    return spdlog::details::log_msg("sink", spdlog::level::info, text);
}

TEST(FileSink, AFailedWriteThrowsWithTheErrnoAndTheFileNameAndKeepsTheRecords)
{
    FileSink sink("/dev/full", false);
    sink.set_pattern("%v");
    sink.log(record("kept"));
    try {
        sink.flush();
        FAIL() << "a write to /dev/full succeeded";
    } catch (const std::filesystem::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::error_code(ENOSPC, std::generic_category()));
        EXPECT_EQ(error.path1(), "/dev/full");
    }
    EXPECT_TRUE(sink.holds_records());
    // A sink writes what it still keeps when it ends, so the records that cannot be written are
    // dropped first.
    sink.discard();
    EXPECT_FALSE(sink.holds_records());
}

TEST(FileSink, KeepsAtMostItsCapacityAndRefusesRecordsBeyondIt)
{
    FileSink sink("/dev/full", false);
    sink.set_pattern("%v");
    const std::string text(99, 'x');  // 100 bytes a record
    std::size_t kept = 0;
    // `kept` counts the records accepted before the first refusal. Only whole records count, hence
    // the rounded-down division below: a capacity of 1050 bytes would take 10 of them.
    for (;; ++kept) {
        try {
            sink.log(record(text));
        } catch (const std::filesystem::filesystem_error&) {
            break;  // refused: the ones before it could not be written to make room
        }
        // Ends the test if the sink never refuses; the loop has no other bound.
        ASSERT_LE(kept * 100, DescriptorSink::capacity);
    }
    EXPECT_EQ(kept, DescriptorSink::capacity / 100);
    EXPECT_THROW(sink.log(record(text)), std::filesystem::filesystem_error);
    sink.discard();
}

TEST(FileSink, FailsToOpenAsOpenDoes)
{
    ScratchDir dir;
    scribalt::testing::write_file(dir.file("file"), "");
    try {
        FileSink sink(dir.file("file") + "/app.log", false);
        FAIL() << "opened a file under a file";
    } catch (const std::filesystem::filesystem_error& error) {
        EXPECT_EQ(error.code(), std::error_code(ENOTDIR, std::generic_category()));
        EXPECT_EQ(error.path1(), dir.file("file") + "/app.log");
    }
}

TEST(FileSink, OpensClosedOnExecAndAppending)
{
    ScratchDir dir;
    scribalt::testing::write_file(dir.file("app.log"), "old\n");
    {
        FileSink sink(dir.file("app.log"), false);
        sink.set_pattern("%v");
        sink.log(record("new"));
    }  // what is kept goes out as the sink ends
    EXPECT_EQ(read_file(dir.file("app.log")), "old\nnew\n");
    FileSink sink(dir.file("app.log"), false);
    int open_on_it = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // An entry can vanish while the directory is being read. The error_code form then gives an
        // empty path, which matches no file, instead of throwing.
        if (std::filesystem::read_symlink(entry.path(), error) != std::filesystem::canonical(dir.file("app.log")))
            continue;
        ++open_on_it;
        EXPECT_TRUE(::fcntl(std::stoi(entry.path().filename()), F_GETFD) & FD_CLOEXEC);
    }
    // Shows that the loop did check a descriptor, and that the first sink closed its own.
    EXPECT_EQ(open_on_it, 1);
}

TEST(ConsoleSink, WithoutADescriptorTakesEveryRecordAndWritesNothing)
{
    ConsoleSink sink(ConsoleStream::out, true, -1);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    sink.log(record("nowhere"));
    sink.flush();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    // Records without a destination must not pile up in the sink either.
    EXPECT_FALSE(sink.holds_records());
}

// ---------------------------------------------------------------------------
// Console output, byte for byte spdlog's

// What `sink` wrote into a file that stands in for its stream.
class StandIn {
public:
    StandIn() : file_(std::tmpfile()) {}
    ~StandIn() { std::fclose(file_); }
    std::FILE* file() const { return file_; }
    int fd() const { return ::fileno(file_); }
    std::string text() const
    {
        // spdlog's sinks write through the FILE, so its buffer has to reach the descriptor before
        // the size is taken there.
        std::fflush(file_);
        std::string text(static_cast<std::size_t>(::lseek(fd(), 0, SEEK_END)), '\0');
        EXPECT_EQ(::pread(fd(), text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
        return text;
    }

private:
    std::FILE* file_;
};

void log_the_same(spdlog::sinks::sink& ours, spdlog::sinks::sink& theirs, const std::string& pattern)
{
    ours.set_pattern(pattern);
    theirs.set_pattern(pattern);
    for (int level = spdlog::level::trace; level <= spdlog::level::critical; ++level) {
        const spdlog::details::log_msg msg("console", static_cast<spdlog::level::level_enum>(level), "text");
        ours.log(msg);
        theirs.log(msg);
    }
    ours.flush();
    theirs.flush();
}

class ConsoleOutput : public ::testing::TestWithParam<const char*> {};

TEST_P(ConsoleOutput, ColourSinksWriteWhatSpdlogsColourSinksWrite)
{
    StandIn our_stream, their_stream;
    ConsoleSink ours(ConsoleStream::out, true, our_stream.fd(), spdlog::color_mode::always);
    spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex> theirs(their_stream.file(),
                                                                         spdlog::color_mode::always);
    ours.set_color(spdlog::level::warn, "\033[38;5;200m");
    theirs.set_color(spdlog::level::warn, "\033[38;5;200m");
    log_the_same(ours, theirs, GetParam());
    EXPECT_EQ(our_stream.text(), their_stream.text());
}

TEST_P(ConsoleOutput, PlainSinksWriteWhatSpdlogsPlainSinksWrite)
{
    StandIn our_stream, their_stream;
    ConsoleSink ours(ConsoleStream::err, false, our_stream.fd(), spdlog::color_mode::always);  // plain regardless
    spdlog::sinks::stdout_sink_base<spdlog::details::console_mutex> theirs(their_stream.file());
    log_the_same(ours, theirs, GetParam());
    EXPECT_EQ(our_stream.text(), their_stream.text());
}

// Colour ranges inside the line, around all of it, empty, absent, and two in one line.
INSTANTIATE_TEST_SUITE_P(ConsoleSink, ConsoleOutput,
                         ::testing::Values("[%n] [%^%l%$] %v", "%^%v%$", "%^%$%v", "%v", "[%^%L%$] %^%v%$"));

TEST(ConsoleSink, ColoursAutomaticallyOnlyOnAColourTerminal)
{
    StandIn file;  // no terminal
    EXPECT_FALSE(ConsoleSink(ConsoleStream::out, true, file.fd()).should_color());
    EXPECT_TRUE(ConsoleSink(ConsoleStream::out, true, file.fd(), spdlog::color_mode::always).should_color());
    EXPECT_FALSE(ConsoleSink(ConsoleStream::out, false, file.fd(), spdlog::color_mode::always).should_color());
}

}  // namespace
