/*
 * Checks how LoggerRegistry finds loggers that LoggerFactory has built. A built logger can be
 * found by name at once but is held weakly, so it vanishes with its last owner; the default is
 * held strongly and answers to the empty name. The registry is shared by the whole process, so the
 * fixture restores the default after each test, and the tests use names of their own. The last
 * test runs lookups against updates from several threads.
 */
#include <scribalt/durable_sink.hpp>
#include <scribalt/logger_registry.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>

#include <gtest/gtest.h>
#include <zelto/console_sink.hpp>

#include <scribalt/logger_factory.hpp>

#include "test_support.hpp"

namespace {

using scribalt::LoggerFactory;
using scribalt::LoggerRegistry;

class LoggerRegistryTest : public ::testing::Test {
protected:
    // Runs after a failed assertion too, so a default set by one test does not leak into the next.
    void TearDown() override { LoggerRegistry::set_default(nullptr); }
};

TEST_F(LoggerRegistryTest, InitialDefaultIsColourConsoleOnStdout)
{
    // The empty name asks for the default itself, which is why it is found even with the fallback
    // turned off.
    const auto logger = LoggerRegistry::get_logger("", false);
    ASSERT_TRUE(logger);
    EXPECT_EQ(logger->name(), "");
    ASSERT_EQ(logger->sinks().size(), 1u);
    const auto* durable = dynamic_cast<const scribalt::spdlog_internal::DurableSink*>(logger->sinks()[0].get());
    ASSERT_NE(durable, nullptr);
    const auto* console = dynamic_cast<const scribalt::ConsoleSink*>(durable->get_sink().get());
    ASSERT_NE(console, nullptr);
    EXPECT_EQ(console->stream(), scribalt::ConsoleStream::out);
    EXPECT_TRUE(console->colored());
    EXPECT_EQ(LoggerRegistry::default_logger(), logger);

    ::testing::internal::CaptureStdout();
    logger->info("hello from the default");
    // Searches instead of comparing, so the test does not depend on the pattern around the
    // message.
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("hello from the default"), std::string::npos);
}

TEST_F(LoggerRegistryTest, SetDefaultReplacesAndNullRestoresInitial)
{
    // Compared by identity at the end: null has to bring back this same logger, not an equal new
    // one.
    const auto initial = LoggerRegistry::default_logger();
    LoggerFactory factory;
    const auto custom = factory.build("scribalt.custom_default", false);

    LoggerRegistry::set_default(custom);
    for (const bool fallback : {false, true}) {
        EXPECT_EQ(LoggerRegistry::get_logger("", fallback), custom);
    }
    EXPECT_EQ(LoggerRegistry::get_logger("scribalt.unknown", true), custom);

    LoggerRegistry::set_default(nullptr);
    EXPECT_EQ(LoggerRegistry::get_logger("", false), initial);
}

TEST_F(LoggerRegistryTest, DefaultIsKeptAliveUntilReplaced)
{
    scribalt::testing::ScratchDir dir;
    const auto path = dir.file("default.log");
    // Observes the logger without keeping it alive, so expired() tells whether the registry still
    // owns it.
    std::weak_ptr<spdlog::logger> watcher;
    {
        LoggerFactory factory;
        factory.add_file_handler(path, "%v", 0, true);
        auto logger = factory.build("scribalt.file_default", false);
        watcher = logger;
        // Moved in, so once the block has ended the factory, the registry is the only owner left
        // and the open file hangs on it alone.
        LoggerRegistry::set_default(std::move(logger));
    }
    EXPECT_FALSE(watcher.expired());
    EXPECT_TRUE(scribalt::testing::is_open_in_process(path));

    // Replacing the default releases its last owner, which destroys the logger and closes the file
    // within this call.
    LoggerRegistry::set_default(nullptr);
    EXPECT_TRUE(watcher.expired());
    EXPECT_FALSE(scribalt::testing::is_open_in_process(path));
}

TEST_F(LoggerRegistryTest, FindsLiveLoggersByNameOnly)
{
    LoggerFactory factory;
    auto logger = factory.build("scribalt.lookup", false);
    const auto default_logger = LoggerRegistry::default_logger();

    for (const bool fallback : {false, true}) {
        SCOPED_TRACE(fallback);
        EXPECT_EQ(LoggerRegistry::get_logger("scribalt.lookup", fallback), logger);
        // The fallback flag matters only for a name that is not found: true gives the default,
        // false gives null.
        EXPECT_EQ(LoggerRegistry::get_logger("scribalt.never_built", fallback), fallback ? default_logger : nullptr);
    }

    // Held weakly: once its holder drops it the name is unknown again.
    std::weak_ptr<spdlog::logger> watcher = logger;
    logger.reset();
    EXPECT_TRUE(watcher.expired());
    for (const bool fallback : {false, true}) {
        SCOPED_TRACE(fallback);
        EXPECT_EQ(LoggerRegistry::get_logger("scribalt.lookup", fallback), fallback ? default_logger : nullptr);
    }
}

TEST_F(LoggerRegistryTest, LatestBuiltLoggerOfANameWins)
{
    LoggerFactory first_factory;
    LoggerFactory second_factory;
    const auto first = first_factory.build("scribalt.twice", false);
    // Not const, unlike first, because it is reset below.
    auto second = second_factory.build("scribalt.twice", false);
    EXPECT_EQ(LoggerRegistry::get_logger("scribalt.twice", false), second);

    // The earlier logger does not come back once the latest is gone.
    second.reset();
    // first is still alive here, yet the name is unknown: a newer logger overwrites the entry for
    // its name and nothing remembers the older one.
    EXPECT_EQ(LoggerRegistry::get_logger("scribalt.twice", false), nullptr);
}

TEST_F(LoggerRegistryTest, GenerationGrowsWithEachLoggerMadeFindable)
{
    // The counter belongs to the process and earlier tests have moved it, so only differences are
    // checked, never absolute values.
    const auto before = LoggerRegistry::generation();
    LoggerFactory factory;
    const auto logger = factory.build("scribalt.generation", false);
    const auto after_build = LoggerRegistry::generation();
    EXPECT_GT(after_build, before);
    EXPECT_EQ(LoggerRegistry::get_logger("scribalt.generation", false), logger);
    EXPECT_EQ(LoggerRegistry::generation(), after_build);  // lookups change nothing
    // Tracking a logger that is already findable still counts as a change.
    LoggerRegistry::track(logger);
    EXPECT_GT(LoggerRegistry::generation(), after_build);
}

TEST_F(LoggerRegistryTest, LoggerNamedEmptyDoesNotShadowDefault)
{
    LoggerFactory factory;
    const auto unnamed = factory.build("", false);
    // The empty name is reserved for the default, so a logger built under it cannot be looked up.
    EXPECT_NE(LoggerRegistry::get_logger("", false), unnamed);
    EXPECT_EQ(LoggerRegistry::get_logger("", false), LoggerRegistry::default_logger());
}

TEST_F(LoggerRegistryTest, ManyShortLivedNamesAreForgotten)
{
    LoggerFactory factory;
    for (int i = 0; i < 1000; ++i) {
        const auto name = "scribalt.short_lived." + std::to_string(i);
        // The built logger is a temporary with only a weak pointer to it, so it is destroyed at
        // the end of this statement.
        std::weak_ptr<spdlog::logger> watcher = factory.build(name, false);
        ASSERT_TRUE(watcher.expired());
        ASSERT_EQ(LoggerRegistry::get_logger(name, false), nullptr);
    }
    // After a thousand dead names a new one must still be stored and found.
    const auto survivor = factory.build("scribalt.short_lived.survivor", false);
    EXPECT_EQ(LoggerRegistry::get_logger("scribalt.short_lived.survivor", false), survivor);
}

// Readers look loggers up per record while another thread swaps the default
// and rebuilds a named logger. Meant for the ThreadSanitizer and
// AddressSanitizer builds: a torn or freed logger shows up there.
TEST_F(LoggerRegistryTest, LookupsRaceWithUpdates)
{
    constexpr int iterations = 20000;
    const auto initial = LoggerRegistry::default_logger();
    LoggerFactory factory;
    // Both stay owned here for the whole test, so their addresses cannot be reused and the
    // readers' pointer comparison is reliable.
    const auto first = factory.build("scribalt.race.first", false);
    const auto second = factory.build("scribalt.race.second", false);
    std::atomic<bool> done{false};
    std::atomic<int> bad_defaults{0};
    std::atomic<int> bad_named{0};

    const auto read = [&] {
        while (!done.load(std::memory_order_acquire)) {
            const auto current = LoggerRegistry::get_logger("", true);
            // Only these three are ever set as default, so any other pointer, null included, is an
            // error.
            if (current != initial && current != first && current != second) {
                bad_defaults.fetch_add(1, std::memory_order_relaxed);
            }
            const auto named = LoggerRegistry::get_logger("scribalt.race.named", false);
            // Null is fine, since the writer drops this logger half of the time; what is returned
            // must be intact, which reading its name tests.
            if (named && named->name() != "scribalt.race.named") {
                bad_named.fetch_add(1, std::memory_order_relaxed);
            }
        }
    };
    std::thread reader(read);
    std::thread other_reader(read);

    std::shared_ptr<spdlog::logger> named;
    for (int i = 0; i < iterations; ++i) {
        // The default changes in steps of three and the named logger in steps of two, so every
        // pairing comes up within six rounds.
        switch (i % 3) {
        case 0:
            LoggerRegistry::set_default(first);
            break;
        case 1:
            LoggerRegistry::set_default(second);
            break;
        default:
            LoggerRegistry::set_default(nullptr);
            break;
        }
        // Assigning drops the previous logger, possibly while a reader still holds it or is just
        // looking it up.
        named = i % 2 ? factory.build("scribalt.race.named", false) : nullptr;
    }
    // The counters are read only after both joins, so relaxed increments are enough for them.
    done.store(true, std::memory_order_release);
    reader.join();
    other_reader.join();

    EXPECT_EQ(bad_defaults.load(), 0);
    EXPECT_EQ(bad_named.load(), 0);
}

}  // namespace
