// Single-threaded behaviour of the ring core: options, limits, families,
// close, how long popped messages stay valid, and what overwrite drops.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "printers.hpp"
#include "zelto_spsc/queue.hpp"

namespace {

using zelto::spsc::kCopiedRecordMax;
using zelto::spsc::Options;
using zelto::spsc::PopResult;
using zelto::spsc::PushResult;
using zelto::spsc::Queue;

// The slot_size and capacity arguments replace whatever the passed Options carries, so set only
// flags such as zerocopy or overwrite in it. The parameter is a copy, and the caller's object
// stays as it was.
std::shared_ptr<Queue> make(std::size_t slot_size, std::size_t capacity, Options options = {})
{
    options.slot_size = slot_size;
    options.capacity = capacity;
    return Queue::create(options);
}

// Goes through try_push, so it cannot hang a single-threaded test on a full queue. Tests that want
// the possibly waiting form call q->push themselves.
PushResult push(Queue& q, std::string_view m) { return q.try_push(m.data(), m.size()); }
PushResult push_var(Queue& q, std::string_view m) { return q.try_push_var(m.data(), m.size()); }

// The message a pop handed out, as a view that is valid as long as the queue says.
struct Popped {
    PopResult result;
    std::string_view message;
};

// One body serves the four pop methods by taking a pointer to member. The out values become a view
// only when the result is Message; for Empty, Closed or WrongFamily the view is empty. An empty
// message therefore looks the same as no message, and a test that expects one has to check result
// too.
template <class Pop>
Popped take(Queue& q, Pop pop)
{
    const char* data = nullptr;
    std::size_t len = 0;
    const PopResult result = (q.*pop)(&data, &len);
    return {result, result == PopResult::Message ? std::string_view(data, len) : std::string_view()};
}

Popped try_pop(Queue& q) { return take(q, &Queue::try_pop); }
Popped pop(Queue& q) { return take(q, &Queue::pop); }
Popped try_pop_var(Queue& q) { return take(q, &Queue::try_pop_var); }
Popped pop_var(Queue& q) { return take(q, &Queue::pop_var); }

// Repeats a run of 23 consecutive characters: filled(33, 'a') goes from 'a' to 'w' and starts
// again at index 23. As 23 is not a multiple of 8, text shifted by one or a few words does not
// compare equal, and two strings with neighbouring first characters differ at every index.
std::string filled(std::size_t len, char first)
{
    std::string s(len, '\0');
    for (std::size_t i = 0; i < len; ++i) {
        s[i] = static_cast<char>(first + i % 23);
    }
    return s;
}

// The second field of statm is the resident set in pages, hence the multiplication by the page
// size. If the file can't be opened, ADD_FAILURE marks the test as failed but does not stop it,
// and fclose is skipped for the null handle.
std::size_t resident_bytes()
{
    long pages_total = 0;
    long pages_resident = 0;
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr || std::fscanf(f, "%ld %ld", &pages_total, &pages_resident) != 2) {
        ADD_FAILURE() << "cannot read /proc/self/statm";
    }
    if (f != nullptr) {
        std::fclose(f);
    }
    return static_cast<std::size_t>(pages_resident) * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// ---------------------------------------------------------------------------
// Construction

TEST(QueueOptions, InvalidOptionsThrowInvalidArgument)
{
    // Half the range of size_t plus one, so doubling it wraps round to exactly 0. An unchecked
    // product would look like a tiny ring rather than a huge one. SIZE_MAX x 1 does not wrap as a
    // product, so that case must be caught in what is needed beyond the plain multiplication.
    const std::size_t huge = SIZE_MAX / 2 + 1;
    struct Case {
        std::size_t slot_size, capacity;
        bool variable_size;
        const char* mentions;
    };
    for (const Case& c :
         {Case{0, 16, false, "slot_size"}, Case{16, 0, false, "capacity"}, Case{0, 16, true, "slot_size"},
          Case{huge, 2, false, "overflows"}, Case{2, huge, true, "overflows"}, Case{SIZE_MAX, 1, false, "overflows"}}) {
        SCOPED_TRACE(testing::Message() << c.slot_size << " x " << c.capacity);
        Options options;
        options.variable_size = c.variable_size;
        // A try block instead of EXPECT_THROW, because the text matters as well: it has to name
        // the option at fault or say that the size overflows. An exception of another type is not
        // caught here and fails the test through GoogleTest.
        try {
            make(c.slot_size, c.capacity, options);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.mentions), std::string::npos) << e.what();
        }
    }
}

TEST(QueueOptions, RingTooLargeToMapThrowsBadAlloc)
{
    // 2^20 times 2^40 is 2^60 bytes. That still fits a 64-bit size_t, so it passes the overflow
    // check, but no current address space can hold it. The failure has to come from the allocation
    // and be reported as bad_alloc, not invalid_argument.
    EXPECT_THROW(make(std::size_t{1} << 20, std::size_t{1} << 40), std::bad_alloc);
}

TEST(QueueOptions, DefaultQueueIsNotResidentUntilUsed)
{
    // Sampled before create so that the difference covers the queue's own pages. Filling or
    // clearing all slots at construction would add about 32 MiB and break the 4 MiB limit below.
    const std::size_t before = resident_bytes();
    auto q = Queue::create({});
    EXPECT_EQ(q->options().slot_size, 2048u);
    EXPECT_EQ(q->options().capacity, 16384u);
    // 32 MiB of slots; a few pages for the queue object itself are fine.
    EXPECT_LT(resident_bytes() - before, std::size_t{4} << 20);
}

// ---------------------------------------------------------------------------
// Fixed family

TEST(FixedFamily, EmptyAndFullSizeMessagesRoundTrip)
{
    for (bool zerocopy : {false, true}) {
        SCOPED_TRACE(zerocopy ? "zerocopy" : "copying");
        Options options;
        options.zerocopy = zerocopy;
        auto q = make(32, 4, options);
        const std::string largest = filled(32, 'a');
        EXPECT_EQ(push(*q, ""), PushResult::Stored);
        EXPECT_EQ(push(*q, largest), PushResult::Stored);
        Popped first = try_pop(*q);
        // The result is checked besides the text, because take() also gives an empty view when
        // nothing was popped.
        EXPECT_EQ(first.result, PopResult::Message);
        EXPECT_EQ(first.message, "");
        Popped second = pop(*q);
        EXPECT_EQ(second.result, PopResult::Message);
        EXPECT_EQ(second.message, largest);
        // With zerocopy the second message still sits in its slot, so it is compared before this
        // call ends its validity.
        q->release();
        EXPECT_EQ(try_pop(*q).result, PopResult::Empty);
    }
}

TEST(FixedFamily, LongerMessageIsRefusedNotTruncated)
{
    auto q = make(32, 4);
    EXPECT_EQ(push(*q, filled(33, 'a')), PushResult::TooLarge);
    Options blocking;
    // With block_on_full a push waits for room, but no amount of popping makes 33 bytes fit a
    // 32-byte slot. The size has to be checked before any wait, or this call would never return.
    blocking.block_on_full = true;
    auto b = make(32, 4, blocking);
    std::string m = filled(33, 'a');
    EXPECT_EQ(b->push(m.data(), m.size()), PushResult::TooLarge);
    EXPECT_EQ(try_pop(*q).result, PopResult::Empty);
}

TEST(FixedFamily, FullQueueRefusesUntilTheConsumerTakesOne)
{
    // Three messages must fit in three slots: the ring may not keep one slot empty to tell full
    // from empty. Three is also not a power of two, so indices can't rely on a bit mask matching
    // the capacity.
    auto q = make(8, 3);
    for (const char* m : {"one", "two", "three"}) {
        EXPECT_EQ(push(*q, m), PushResult::Stored);
    }
    EXPECT_EQ(push(*q, "four"), PushResult::Full);
    // Without block_on_full, push is try_push.
    EXPECT_EQ(q->push("four", 4), PushResult::Full);
    EXPECT_EQ(try_pop(*q).message, "one");
    EXPECT_EQ(push(*q, "four"), PushResult::Stored);
    for (const char* m : {"two", "three", "four"}) {
        EXPECT_EQ(try_pop(*q).message, m);
    }
}

TEST(FixedFamily, TryFormsNeverWaitEvenWithBlockOnFull)
{
    Options options;
    options.block_on_full = true;
    // With a single slot the second push meets a full queue and the second pop an empty one. This
    // thread plays both sides, so a wait in either place would never end.
    auto q = make(8, 1, options);
    EXPECT_EQ(push(*q, "one"), PushResult::Stored);
    EXPECT_EQ(push(*q, "two"), PushResult::Full);
    EXPECT_EQ(try_pop(*q).message, "one");
    EXPECT_EQ(try_pop(*q).result, PopResult::Empty);
}

TEST(FixedFamily, ManyLapsKeepOrder)
{
    auto q = make(16, 5);
    int next_in = 0, next_out = 0;
    // Each round tries 0 to 5 pushes and 0 to 4 pops, so the fill level drifts between empty and
    // full and the indices wrap at varying points. A refused push leaves next_in alone and its
    // number is offered again, which keeps the expected sequence free of gaps.
    for (int round = 0; round < 200; ++round) {
        for (int i = 0; i < round % 6; ++i) {
            std::string m = std::to_string(next_in);
            if (push(*q, m) == PushResult::Stored) {
                ++next_in;
            }
        }
        for (int i = 0; i < (round * 7) % 5; ++i) {
            Popped p = try_pop(*q);
            if (p.result != PopResult::Message) {
                break;
            }
            EXPECT_EQ(p.message, std::to_string(next_out++));
        }
    }
    // Keeps the loop from passing without doing much: more than 100 messages through 5 slots is
    // over 20 laps.
    EXPECT_GT(next_out, 100);
}

// A slot keeps the last lap's message until the producer fills it again; the
// consumer must not take it for a new one, whatever the capacity.
TEST(FixedFamily, EmptyAfterEveryLap)
{
    for (std::size_t capacity : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(testing::Message() << "capacity " << capacity);
        auto q = make(16, capacity);
        for (int lap = 0; lap < 5; ++lap) {
            for (std::size_t i = 0; i < capacity; ++i) {
                // The text differs from lap to lap: slot 1 holds "1", then "11", then "21". A
                // message left over from an earlier lap would show up as a wrong number and not
                // only as a wrong count.
                ASSERT_EQ(push(*q, std::to_string(lap * 10 + i)), PushResult::Stored);
            }
            ASSERT_EQ(push(*q, "over"), PushResult::Full);
            for (std::size_t i = 0; i < capacity; ++i) {
                ASSERT_EQ(try_pop(*q).message, std::to_string(lap * 10 + i));
            }
            ASSERT_EQ(try_pop(*q).result, PopResult::Empty) << "lap " << lap;
        }
    }
}

TEST(FixedFamily, EveryLengthRoundTrips)
{
    for (bool zerocopy : {false, true}) {
        SCOPED_TRACE(zerocopy ? "zerocopy" : "copying");
        Options options;
        options.zerocopy = zerocopy;
        // Two slots are needed, not one. A message handed out in place keeps its slot until the
        // next pop, so when the following length is pushed one slot may still be held and the
        // other takes the push. The lengths run past kCopiedRecordMax, so the copying queue goes
        // through both ways of handing out.
        auto q = make(600, 2, options);
        for (std::size_t len = 0; len <= 600; ++len) {
            const std::string m = filled(len, static_cast<char>('A' + len % 7));
            ASSERT_EQ(push(*q, m), PushResult::Stored);
            ASSERT_EQ(try_pop(*q).message, m) << "length " << len;
        }
    }
}

// ---------------------------------------------------------------------------
// Validity of what a pop hands out

TEST(Validity, ZerocopyPopHoldsTheSlotUntilRelease)
{
    Options options;
    options.zerocopy = true;
    auto q = make(8, 2, options);
    push(*q, "first");
    push(*q, "second");
    Popped held = pop(*q);
    ASSERT_EQ(held.message, "first");
    EXPECT_EQ(push(*q, "third"), PushResult::Full);  // the held slot is still taken
    EXPECT_EQ(held.message, "first");
    q->release();
    EXPECT_EQ(push(*q, "third"), PushResult::Stored);
    q->release();  // a second release changes nothing
    // No release between these two pops: the second call gives back the slot of "second" by
    // itself.
    EXPECT_EQ(try_pop(*q).message, "second");
    EXPECT_EQ(try_pop(*q).message, "third");
}

TEST(Validity, ZerocopyTryPopHoldsTheSlotUntilTheNextCall)
{
    Options options;
    options.zerocopy = true;
    auto q = make(8, 1, options);
    push(*q, "only");
    Popped held = try_pop(*q);
    ASSERT_EQ(held.message, "only");
    EXPECT_EQ(push(*q, "next"), PushResult::Full);
    EXPECT_EQ(held.message, "only");
    // Even a call that finds nothing gives the held slot back, so the earlier view must not be
    // read after an Empty result.
    EXPECT_EQ(try_pop(*q).result, PopResult::Empty);  // the next call freed it
    EXPECT_EQ(push(*q, "next"), PushResult::Stored);
}

TEST(Validity, CopyingPopFreesTheSlotAtOnceAndKeepsItsCopy)
{
    // With one slot, the second push can only be stored if the pop has already freed it, and it
    // then writes over the bytes of "first". A view into the slot would change at that moment;
    // only a real copy still reads "first".
    auto q = make(8, 1);
    push(*q, "first");
    Popped held = pop(*q);
    ASSERT_EQ(held.message, "first");
    EXPECT_EQ(push(*q, "SECOND"), PushResult::Stored);  // reuses the only slot
    EXPECT_EQ(held.message, "first");
    q->release();
    EXPECT_EQ(held.message, "first");
    EXPECT_EQ(try_pop(*q).message, "SECOND");
}

TEST(Validity, LongCopyingPopStaysInPlaceUntilReleased)
{
    // One byte over the limit for copying, which makes this the shortest message handed out in
    // place although zerocopy is off. The string c further down has exactly kCopiedRecordMax bytes
    // and covers the other side of the limit.
    const std::size_t len = kCopiedRecordMax + 1;
    const std::string a = filled(len, 'a'), b = filled(len, 'b');
    for (bool waiting : {false, true}) {
        SCOPED_TRACE(waiting ? "pop" : "try_pop");
        auto q = make(len, 1);
        ASSERT_EQ(push(*q, a), PushResult::Stored);
        Popped held = waiting ? pop(*q) : try_pop(*q);
        ASSERT_EQ(held.message, a);
        EXPECT_EQ(push(*q, b), PushResult::Full);  // its slot is still taken
        EXPECT_EQ(held.message, a);
        // The two ways to end a hold: an explicit release, or the next pop call, which here
        // reports Empty because the only message has already been handed out.
        if (waiting) {
            q->release();
        } else {
            EXPECT_EQ(try_pop(*q).result, PopResult::Empty);  // the next call gave it back
        }
        EXPECT_EQ(push(*q, b), PushResult::Stored);
        EXPECT_EQ(try_pop(*q).message, b);
        // Not only a check: b is long and still holds the single slot after its pop. This call
        // gives it back, and without it the push of c below would be refused as Full.
        EXPECT_EQ(try_pop(*q).result, PopResult::Empty);
        // The longest short message is still copied out and frees its slot at once.
        const std::string c = filled(kCopiedRecordMax, 'c');
        ASSERT_EQ(push(*q, c), PushResult::Stored);
        EXPECT_EQ(try_pop(*q).message, c);
        EXPECT_EQ(push(*q, "d"), PushResult::Stored);
    }
}

TEST(Validity, ShortPopVarRecordIsCopiedOutAndGivesItsRoomBackAtOnce)
{
    auto q = make(8, 4);       // 32-byte ring
    push_var(*q, "abcdefgh");  // 16 bytes with its header
    push_var(*q, "12345678");  // 16 more: full
    Popped held = pop_var(*q);
    ASSERT_EQ(held.message, "abcdefgh");
    // A record is an 8-byte header plus the payload rounded up to 8 bytes, so "xyz" takes 8 + 8 =
    // 16. That is exactly what the popped record occupied, so the push succeeds only if all of its
    // room came back.
    EXPECT_EQ(push_var(*q, "xyz"), PushResult::Stored);
    EXPECT_EQ(held.message, "abcdefgh");  // the copy, untouched by the push
    EXPECT_EQ(try_pop_var(*q).message, "12345678");
    EXPECT_EQ(try_pop_var(*q).message, "xyz");
}

TEST(Validity, LongPopVarRecordStaysInPlaceUntilTheNextCall)
{
    const std::size_t len = kCopiedRecordMax + 24;  // 288 bytes with its header
    auto q = make(len + 8, 2);                      // room for exactly two
    const std::string a = filled(len, 'a'), b = filled(len, 'b'), c = filled(len, 'c');
    ASSERT_EQ(push_var(*q, a), PushResult::Stored);
    ASSERT_EQ(push_var(*q, b), PushResult::Stored);
    Popped held = pop_var(*q);
    ASSERT_EQ(held.message, a);
    EXPECT_EQ(push_var(*q, "xyz"), PushResult::Full);
    EXPECT_EQ(held.message, a);
    q->release();  // harmless, and counts as the next call
    EXPECT_EQ(push_var(*q, "xyz"), PushResult::Stored);
    Popped next = try_pop_var(*q);
    EXPECT_EQ(next.message, b);
    // The ring has 2 x 288 = 576 bytes. The held b takes 288 and "xyz" 16, which leaves 272, and c
    // needs 288. The pop of "xyz" below ends the hold on b, and then c fits.
    EXPECT_EQ(push_var(*q, c), PushResult::Full);
    EXPECT_EQ(next.message, b);
    EXPECT_EQ(try_pop_var(*q).message, "xyz");
    EXPECT_EQ(push_var(*q, c), PushResult::Stored);
    EXPECT_EQ(try_pop_var(*q).message, c);
}

// ---------------------------------------------------------------------------
// Variable family

TEST(VariableFamily, EmptyRecordsAndRecordSizes)
{
    auto q = make(16, 4);  // 64-byte ring
    EXPECT_EQ(q->max_var_message(), 56u);
    // An empty record still takes its 8-byte header in the ring, so the consumer can tell it from
    // no record at all.
    EXPECT_EQ(push_var(*q, ""), PushResult::Stored);
    EXPECT_EQ(push_var(*q, filled(57, 'a')), PushResult::TooLarge);
    Popped p = try_pop_var(*q);
    EXPECT_EQ(p.result, PopResult::Message);
    EXPECT_EQ(p.message, "");
    EXPECT_EQ(try_pop_var(*q).result, PopResult::Empty);
}

TEST(VariableFamily, EveryLengthRoundTrips)
{
    for (bool overwrite : {false, true}) {
        SCOPED_TRACE(overwrite ? "overwrite" : "plain");
        Options options;
        options.overwrite = overwrite;
        // 700 is rounded up to 704, the next multiple of 8, so the largest message is 696 bytes
        // and its record fills the whole ring.
        auto q = make(100, 7, options);  // a ring of 700 bytes: records start at many offsets
        for (std::size_t len = 0; len <= q->max_var_message(); ++len) {
            const std::string m = filled(len, static_cast<char>('a' + len % 5));
            ASSERT_EQ(push_var(*q, m), PushResult::Stored);
            ASSERT_EQ(try_pop_var(*q).message, m) << "length " << len;
            q->release();  // the largest records need the whole ring
        }
    }
}

TEST(VariableFamily, RingSizeIsRoundedUpToWholeWords)
{
    auto q = make(5, 3);  // 15 bytes -> 16
    // 16 bytes less the 8-byte header. Without the rounding up, an 8-byte message would not fit.
    EXPECT_EQ(q->max_var_message(), 8u);
    EXPECT_EQ(push_var(*q, "12345678"), PushResult::Stored);
    EXPECT_EQ(try_pop_var(*q).message, "12345678");
}

TEST(VariableFamily, LargestRecordFitsOnlyInAnEmptyRingWhereverItStarts)
{
    auto q = make(16, 4);
    const std::string largest = filled(q->max_var_message(), 'A');
    // Move the indices away from the start of the ring first.
    for (std::size_t shift : {1u, 9u, 17u, 3u}) {
        SCOPED_TRACE(shift);
        ASSERT_EQ(push_var(*q, filled(shift, 's')), PushResult::Stored);
        EXPECT_EQ(push_var(*q, largest), PushResult::Full);
        EXPECT_EQ(try_pop_var(*q).message, filled(shift, 's'));  // copied out: its room is back
        EXPECT_EQ(push_var(*q, largest), PushResult::Stored);
        // With all 64 bytes in use there is not even room for the bare header of an empty record.
        EXPECT_EQ(push_var(*q, ""), PushResult::Full);
        EXPECT_EQ(try_pop_var(*q).message, largest);
        q->release();
    }
}

// The consumer finds a record where the last one ended, and there, a lap
// later, lie the bytes of whatever record covered that spot before: they must
// never pass for a record, whatever they hold.
TEST(VariableFamily, StalePayloadIsNeverTakenForARecord)
{
    // Every word value from 0 to 4095 is planted as old payload, to cover small numbers that could
    // pass for a record header. A new queue for each value makes the records start at offset 0
    // again, which the offsets below depend on.
    for (std::uint64_t word = 0; word < 4096; ++word) {
        auto q = make(8, 8);  // 64-byte ring
        std::string stale(48, '\0');
        for (std::size_t at = 0; at + 8 <= stale.size(); at += 8) {
            std::memcpy(stale.data() + at, &word, 8);
        }
        ASSERT_EQ(push_var(*q, stale), PushResult::Stored);  // bytes 0 to 56
        ASSERT_EQ(push_var(*q, ""), PushResult::Stored);     // 56 to 64: the next lap starts at 0
        ASSERT_EQ(try_pop_var(*q).message, stale);
        ASSERT_EQ(try_pop_var(*q).message, "");
        // Each record of the new lap ends on a word of the stale payload.
        for (const char* m : {"", "1234567", "12345678", ""}) {
            ASSERT_EQ(push_var(*q, m), PushResult::Stored);
            ASSERT_EQ(try_pop_var(*q).message, m);
            ASSERT_EQ(try_pop_var(*q).result, PopResult::Empty) << "word " << word << " after \"" << m << "\"";
        }
    }
}

TEST(VariableFamily, WrapAroundWithAssortedSizesKeepsRecordsWholeAndInOrder)
{
    auto q = make(100, 10);  // 1000-byte ring: short records are copied out, long ones held in place
    std::vector<std::string> in_flight;
    // A fixed seed and plain unsigned arithmetic, which wraps by definition, give the same
    // sequence of steps in every run, so a failure can be repeated.
    std::uint32_t rng = 12345;
    std::size_t pushed = 0, popped = 0;
    bool holding = false;  // a long popped record stays in the ring until the next call
    for (int step = 0; step < 20000; ++step) {
        rng = rng * 1664525 + 1013904223;
        // About two steps in three push, so the ring is often full and refusals are common.
        // in_flight mirrors what the queue should contain, in order, and each pop is compared with
        // its front.
        if ((rng >> 16) % 3 != 0) {
            std::string m = filled((rng >> 8) % (q->max_var_message() + 1), static_cast<char>('A' + step % 26));
            const PushResult r = push_var(*q, m);
            if (r == PushResult::Stored) {
                in_flight.push_back(std::move(m));
                ++pushed;
            } else {
                // The length never exceeds max_var_message, so Full is the only allowed refusal.
                // It is justified only while a record is queued or a long popped one still
                // occupies the ring.
                ASSERT_EQ(r, PushResult::Full);
                ASSERT_TRUE(holding || !in_flight.empty()) << "a record that fits an empty ring was refused";
            }
        } else {
            Popped p = try_pop_var(*q);
            // Set anew on each pop, also when nothing comes out, because every pop call ends the
            // hold of the one before.
            holding = p.result == PopResult::Message && p.message.size() > kCopiedRecordMax;
            if (in_flight.empty()) {
                ASSERT_EQ(p.result, PopResult::Empty);
            } else {
                ASSERT_EQ(p.message, in_flight.front());
                in_flight.erase(in_flight.begin());
                ++popped;
            }
        }
    }
    EXPECT_GT(popped, 3000u);
    EXPECT_GE(pushed, popped);
}

// ---------------------------------------------------------------------------
// Families

TEST(Families, FirstOperationFixesTheFamily)
{
    using Op = std::function<int(Queue&)>;
    const char* d;
    std::size_t n;
    const Op fixed_push = [](Queue& q) { return static_cast<int>(q.try_push("x", 1)); };
    const Op fixed_pop = [&](Queue& q) { return static_cast<int>(q.try_pop(&d, &n)); };
    const Op var_push = [](Queue& q) { return static_cast<int>(q.try_push_var("x", 1)); };
    const Op var_pop = [&](Queue& q) { return static_cast<int>(q.try_pop_var(&d, &n)); };
    // Pushes and pops return different enums, so the operations convert to int to share one type.
    // The comparison relies on WrongFamily having the same number in PushResult and PopResult.
    const int wrong = static_cast<int>(PushResult::WrongFamily);
    struct Case {
        const char* name;
        Op first;
        std::vector<Op> refused;
        std::vector<Op> accepted;
    };
    // The pop cases start on an empty queue: a pop that finds nothing fixes the family just as a
    // successful push does.
    for (const Case& c : {
             Case{"fixed push", fixed_push, {var_push, var_pop}, {fixed_pop, fixed_push}},
             Case{"fixed pop", fixed_pop, {var_push, var_pop}, {fixed_push}},
             Case{"var push", var_push, {fixed_push, fixed_pop}, {var_pop, var_push}},
             Case{"var pop", var_pop, {fixed_push, fixed_pop}, {var_push}},
         }) {
        SCOPED_TRACE(c.name);
        auto q = make(8, 4);
        EXPECT_NE(c.first(*q), wrong);
        // The refused operations run before the accepted ones, so this also shows that a refused
        // call does not switch the queue to its own family.
        for (const Op& op : c.refused) {
            EXPECT_EQ(op(*q), wrong);
        }
        for (const Op& op : c.accepted) {
            EXPECT_NE(op(*q), wrong);
        }
    }
}

TEST(Families, VariableSizeOptionFixesTheFamilyUpFront)
{
    Options options;
    options.variable_size = true;
    auto q = make(8, 4, options);
    EXPECT_EQ(push(*q, "x"), PushResult::WrongFamily);
    EXPECT_EQ(try_pop(*q).result, PopResult::WrongFamily);
    EXPECT_EQ(push_var(*q, "x"), PushResult::Stored);
    q->close();
    EXPECT_EQ(push(*q, "x"), PushResult::WrongFamily);  // checked before Closed
    EXPECT_EQ(push_var(*q, "x"), PushResult::Closed);
}

// ---------------------------------------------------------------------------
// close()

TEST(Close, RefusesPushesAndDrainsWhatWasQueued)
{
    for (bool variable : {false, true}) {
        SCOPED_TRACE(variable ? "variable" : "fixed");
        // Nothing in the options picks the family. The first push_any fixes it, which lets one
        // body serve both.
        auto q = make(16, 4);
        auto push_any = [&](std::string_view m) { return variable ? push_var(*q, m) : push(*q, m); };
        auto pop_any = [&] { return variable ? pop_var(*q) : pop(*q); };
        auto try_pop_any = [&] { return variable ? try_pop_var(*q) : try_pop(*q); };
        push_any("a");
        push_any("b");
        q->close();
        q->close();  // idempotent
        EXPECT_TRUE(q->closed());
        EXPECT_EQ(push_any("c"), PushResult::Closed);
        // 100 bytes are too long for either family here, a 16-byte slot or a 56-byte record.
        // Closed is reported ahead of TooLarge.
        EXPECT_EQ(push_any(filled(100, 'x')), PushResult::Closed);
        EXPECT_EQ(pop_any().message, "a");
        EXPECT_EQ(try_pop_any().message, "b");
        EXPECT_EQ(pop_any().result, PopResult::Closed);  // does not wait
        EXPECT_EQ(try_pop_any().result, PopResult::Closed);
        q->release();
    }
}

TEST(Close, BlockingPushOnAClosedFullQueueReturnsClosed)
{
    Options options;
    options.block_on_full = true;
    auto q = make(8, 1, options);
    EXPECT_EQ(q->push("a", 1), PushResult::Stored);
    q->close();
    // The only slot is still taken and nobody will pop, so the push has to notice the close
    // instead of waiting for room.
    EXPECT_EQ(q->push("b", 1), PushResult::Closed);
    EXPECT_EQ(q->push_var("b", 1), PushResult::WrongFamily);
}

// ---------------------------------------------------------------------------
// overwrite

TEST(Overwrite, FullQueueDropsTheOldest)
{
    for (bool zerocopy : {false, true}) {
        SCOPED_TRACE(zerocopy ? "zerocopy" : "copying");
        Options options;
        options.overwrite = true;
        options.zerocopy = zerocopy;
        options.block_on_full = true;  // no effect with overwrite
        auto q = make(8, 3, options);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(push(*q, std::to_string(i)), PushResult::Stored);
        }
        // The pushes of 3 to 7 each find three messages queued and drop one, 0 to 4 in turn. That
        // makes five drops and leaves 5, 6 and 7.
        for (int i = 3; i < 8; ++i) {
            EXPECT_EQ(q->push(std::to_string(i).data(), 1), PushResult::StoredDroppedOldest);
        }
        EXPECT_EQ(q->dropped(), 5u);
        for (const char* m : {"5", "6", "7"}) {
            EXPECT_EQ(try_pop(*q).message, m);
        }
        EXPECT_EQ(try_pop(*q).result, PopResult::Empty);
    }
}

TEST(Overwrite, HeldMessageIsNeverOverwritten)
{
    for (bool zerocopy : {false, true}) {
        SCOPED_TRACE(zerocopy ? "zerocopy" : "copying");
        Options options;
        options.overwrite = true;
        options.zerocopy = zerocopy;
        auto q = make(8, 2, options);
        push(*q, "held");
        push(*q, "next");
        Popped held = pop(*q);
        ASSERT_EQ(held.message, "held");
        // Several laps of the ring while the consumer holds its message.
        for (int i = 0; i < 20; ++i) {
            // Both stored codes compare greater than Full. They both occur here: new0 finds only
            // "next" queued and is plainly stored, and new1 to new19 each drop one. The held
            // message does not count against the capacity of two.
            EXPECT_GT(push(*q, "new" + std::to_string(i)), PushResult::Full);
            ASSERT_EQ(held.message, "held");
        }
        q->release();
        EXPECT_EQ(try_pop(*q).message, "new18");
        EXPECT_EQ(try_pop(*q).message, "new19");
        EXPECT_EQ(try_pop(*q).result, PopResult::Empty);
        EXPECT_EQ(q->dropped(), 19u);  // "next" and new0..new17
    }
}

TEST(Overwrite, ClaimsAndDropsInterleavedLoseOnlyWhatTheyCount)
{
    Options options;
    options.overwrite = true;
    options.zerocopy = true;
    auto q = make(8, 3, options);
    int pushed = 0;
    std::vector<int> seen;
    for (int round = 0; round < 60; ++round) {
        for (int i = 0; i < round % 5; ++i) {
            push(*q, std::to_string(pushed++));
        }
        // The waiting pop only where a message was just pushed.
        Popped p = (round % 2 == 0 && round % 5 != 0) ? pop(*q) : try_pop(*q);
        if (p.result == PopResult::Message) {
            seen.push_back(std::stoi(std::string(p.message)));
            push(*q, std::to_string(pushed++));  // while holding
            EXPECT_EQ(std::stoi(std::string(p.message)), seen.back());
        }
        if (round % 3 == 0) {
            q->release();
        }
    }
    for (Popped p = try_pop(*q); p.result == PopResult::Message; p = try_pop(*q)) {
        seen.push_back(std::stoi(std::string(p.message)));
    }
    // Strictly rising numbers rule out both a reordered message and one delivered twice.
    for (std::size_t i = 1; i < seen.size(); ++i) {
        EXPECT_LT(seen[i - 1], seen[i]);
    }
    EXPECT_EQ(seen.back(), pushed - 1);
    // Each message pushed was either seen or counted as dropped. A silent loss makes the sum too
    // small, and a message both delivered and counted makes it too large.
    EXPECT_EQ(seen.size() + q->dropped(), static_cast<std::size_t>(pushed));
}

TEST(Overwrite, VariableRecordsDropAsManyOldOnesAsTheNewOneNeeds)
{
    Options options;
    options.overwrite = true;
    auto q = make(16, 4, options);  // 64-byte ring: four 8-byte records, or one of 56
    for (const char* m : {"aaaaaaaa", "bbbbbbbb", "cccccccc", "dddddddd"}) {
        EXPECT_EQ(push_var(*q, m), PushResult::Stored);
    }
    // 20 bytes round up to 24, plus the 8-byte header. The old records are 16 bytes each, so two
    // must go. The result code is the same for one drop or several; only dropped() gives the
    // number.
    EXPECT_EQ(push_var(*q, filled(20, 'x')), PushResult::StoredDroppedOldest);  // needs 32 bytes
    EXPECT_EQ(q->dropped(), 2u);
    Popped held = pop_var(*q);
    ASSERT_EQ(held.message, "cccccccc");
    const std::string largest = filled(q->max_var_message(), 'L');
    // The largest record needs all 64 bytes, so both records still queued, the d's and the x's,
    // are dropped and the count goes from 2 to 4.
    EXPECT_EQ(push_var(*q, largest), PushResult::StoredDroppedOldest);
    EXPECT_EQ(held.message, "cccccccc");  // copied out: the ring may drop it meanwhile
    EXPECT_EQ(q->dropped(), 4u);
    EXPECT_EQ(try_pop_var(*q).message, largest);
    EXPECT_EQ(try_pop_var(*q).result, PopResult::Empty);
}

}  // namespace
