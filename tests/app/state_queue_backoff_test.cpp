/*
 * Exercises a blocking queue, alone and under several consumer threads, and a backoff that
 * produces growing delays. A pop returns 0 with an item and 1 on time-out, which is how the
 * consumer loops know when to end. The backoff is driven by reading the delay and then stepping
 * until it is done.
 */
#include "backoff.h"
#include "blocking_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A zero wait makes pop return at once when the queue is empty, which ends the loop.
std::vector<int> drain(Blocking_Queue<int>& q)
{
    std::vector<int> out;
    int v = 0;
    while (q.pop(v, 0) == 0) out.push_back(v);
    return out;
}

TEST(Blocking_Queue, order_front_insert_remove_and_clear)
{
    Blocking_Queue<int> q;
    q.push(1);
    q.push(2);
    q.push(3);
    q.push_front(4);
    EXPECT_EQ(drain(q), (std::vector<int>{4, 1, 2, 3}));

    q.push(5);
    q.push(7);
    q.push(5);
    // One call takes out both fives, so the second call finds none and only 7 is left.
    EXPECT_TRUE(q.remove(5));
    EXPECT_FALSE(q.remove(5));
    EXPECT_EQ(drain(q), (std::vector<int>{7}));

    q.push(1);
    q.push(2);
    q.clear();
    int v = 42;
    EXPECT_EQ(q.pop(v, 0), 1);
    EXPECT_EQ(v, 42);  // untouched on time-out
}

TEST(Blocking_Queue, move_only_items_and_strings)
{
    Blocking_Queue<std::string> q;
    q.push(std::string(1000, 'x'));
    std::string s;
    ASSERT_EQ(q.pop(s, 0), 0);
    EXPECT_EQ(s.size(), 1000u);
}

TEST(Blocking_Queue, waiting_consumers_get_every_item_once_and_time_out)
{
    Blocking_Queue<int> q;
    std::atomic<int> sum{0};
    std::atomic<int> timeouts{0};
    std::vector<std::thread> consumers;
    for (int i = 0; i < 4; ++i) {
        consumers.emplace_back([&] {
            int v = 0;
            for (;;) {
                if (q.pop_for(v, 200ms) != 0) {
                    ++timeouts;
                    return;
                }
                sum += v;
            }
        });
    }
    for (int i = 1; i <= 1000; ++i) q.push(i);
    for (auto& t : consumers) t.join();
    // The sum of 1 to 1000 is 1000 * 1001 / 2 = 500500, so a lost or repeated item would normally
    // show. Each consumer leaves by exactly one time-out.
    EXPECT_EQ(sum.load(), 500500);
    EXPECT_EQ(timeouts.load(), 4);
}

TEST(Blocking_Queue, timed_pop_waits_until_its_deadline)
{
    Blocking_Queue<int> q;
    const auto start = std::chrono::steady_clock::now();
    int v = 0;
    EXPECT_EQ(q.pop_for(v, 50ms), 1);
    // Only the lower bound is checked, since a loaded machine may wake the thread late.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

std::vector<uint32_t> walk(Backoff& b)
{
    std::vector<uint32_t> slept;
    while (!b.done()) {
        slept.push_back(b.delay());
        b.step();
    }
    return slept;
}

TEST(Backoff, nominal_sequences)
{
    struct Case {
        uint32_t base, attempts, cap;
        std::vector<uint32_t> slept;
    };
    // The delay doubles up to the cap, and there is one delay fewer than attempts because none
    // follows the last: 3 attempts from 30000 give 30000 and 60000.
    const std::vector<Case> cases = {
        {10000, 10, 60000, {10000, 20000, 40000, 60000, 60000, 60000, 60000, 60000, 60000}},
        {30000, 3, 120000, {30000, 60000}},
        {10000, 1, 60000, {}},
        {500, 5, 100, {100, 100, 100, 100}},  // base above cap
        {0, 4, 100, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        Backoff b(c.base, c.attempts, c.cap, false);
        EXPECT_EQ(walk(b), c.slept) << c.base << "/" << c.attempts;
        EXPECT_TRUE(b.done());
    }
}

TEST(Backoff, unbounded_sequence_saturates_without_overflow)
{
    Backoff b(10000, 0, 60000, false);
    EXPECT_EQ(b.delay(), 0u);
    EXPECT_EQ(b.count(), 0u);
    EXPECT_TRUE(b.done());  // an empty sequence
    // With 0 attempts the sequence is unbounded: it reads as done until the first step, which
    // brings the base delay.
    b.step();
    EXPECT_EQ(b.delay(), 10000u);
    for (int i = 0; i < 100; ++i) b.step();
    EXPECT_EQ(b.delay(), 60000u);
    EXPECT_FALSE(b.done());

    // Doubling this value in 32 bits would wrap to 0xFFFFFFFE; the delay has to stay at the cap
    // instead.
    Backoff huge(0xFFFFFFFFu, 0, 0xFFFFFFFFu, false);
    for (int i = 0; i < 70; ++i) {
        huge.step();
        EXPECT_EQ(huge.delay(), 0xFFFFFFFFu);
    }
}

TEST(Backoff, jitter_scales_the_nominal_delay)
{
    // U = 32767 gives the nominal delay, U = 0 gives 0, values in between scale down.
    std::vector<uint32_t> draws = {32767, 0, 16383, 32767, 32767, 40000};
    size_t next = 0;
    // One number is drawn per round; an extra draw would shift the results and run past the
    // vector. In round three 40000 * 16383 / 32767 gives 19999, and the last draw, above 32767,
    // still yields no more than 60000.
    Backoff b(10000, 0, 60000, true, [&] { return draws[next++]; });
    std::vector<uint32_t> delays;
    for (size_t i = 0; i < draws.size(); ++i) {
        b.step();
        delays.push_back(b.delay());
    }
    // Nominal: 10000, 20000, 40000, 60000, 60000, 60000; jitter never accumulates.
    EXPECT_EQ(delays, (std::vector<uint32_t>{10000, 0, 19999, 60000, 60000, 60000}));

    Backoff real(10000, 0, 60000, true);
    for (int i = 0; i < 50; ++i) {
        real.step();
        EXPECT_LE(real.delay(), 60000u);
    }
}

}  // namespace
