#include "platform/in_order_pool.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <random>
#include <thread>
#include <vector>

namespace {

using platform::InOrderPool;

// Work that takes very different times, on every number of threads (none: the owner does it):
// each item is handed back once, after its work, in the order it was given, also when the
// queue is full and when items without work come between.
TEST(InOrderPool, HandsBackInOrderWhateverTheWorkTakes) {
    for (unsigned threads : {0u, 1u, 3u, 8u}) {
        SCOPED_TRACE(threads);
        InOrderPool pool(threads);
        EXPECT_EQ(pool.Threads(), threads);
        std::mt19937 random(threads);
        constexpr int kItems = 3 * static_cast<int>(InOrderPool::kMostWaiting);
        std::vector<int> delivered;
        std::vector<std::atomic<bool>> worked(kItems);
        for (int i = 0; i < kItems; ++i) {
            const auto pause = std::chrono::microseconds(random() % 4 == 0 ? random() % 300 : 0);
            if (i % 5 == 0) {
                pool.Add(nullptr, [&, i] { delivered.push_back(i); });
                continue;
            }
            pool.Add(
                [&, i, pause] {
                    std::this_thread::sleep_for(pause);
                    worked[i] = true;
                },
                [&, i] {
                    EXPECT_TRUE(worked[i].load()) << i;
                    delivered.push_back(i);
                });
            EXPECT_LE(pool.Added() - pool.Delivered(), InOrderPool::kMostWaiting);
        }
        pool.DeliverAll();
        EXPECT_TRUE(pool.Idle());
        ASSERT_EQ(delivered.size(), static_cast<std::size_t>(kItems));
        for (int i = 0; i < kItems; ++i) EXPECT_EQ(delivered[i], i);
    }
}

// An item added while one is handed back follows everything queued; waiting from within a
// delivery waits for nothing (it would wait for itself).
TEST(InOrderPool, AddingWhileHandingBack) {
    InOrderPool pool(2);
    std::vector<int> order;
    pool.Add([] {}, [&] {
        order.push_back(1);
        pool.Add(nullptr, [&] { order.push_back(3); });
        pool.DeliverAll();
        order.push_back(2);
    });
    pool.Add([] { std::this_thread::sleep_for(std::chrono::milliseconds(5)); }, [&] { order.push_back(4); });
    pool.DeliverAll();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 4, 3}));
}

// The owner's wait ticks while a long work runs, so that a window can be kept alive (and a
// Cancel be heard) meanwhile.
TEST(InOrderPool, TicksWhileItWaits) {
    InOrderPool pool(1);
    int ticks = 0;
    pool.SetTick([&] { ++ticks; }, 5);
    bool delivered = false;
    pool.Add([] { std::this_thread::sleep_for(std::chrono::milliseconds(80)); }, [&] { delivered = true; });
    pool.DeliverAll();
    EXPECT_TRUE(delivered);
    EXPECT_GE(ticks, 3);
}

}  // namespace
