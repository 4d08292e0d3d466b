// Work done on a pool of threads and handed back in the order it was given: the restore writes
// many files at once, yet its program hears of each in the order of the elements, on the thread
// that walks them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

// The processors this program may run on (its affinity: `taskset` counts), at least 1.
unsigned Processors() noexcept;
// The descriptors this process may still open: its limit less those open now (counted in
// /proc/self/fd); SIZE_MAX without a limit, and the limit itself when they cannot be counted.
std::size_t SpareDescriptors() noexcept;

class InOrderPool {
public:
    // `threads` threads do the work; fewer when the system gives fewer (none: the work is done
    // by the owner's thread, when it is handed back). Signals are not taken on them.
    explicit InOrderPool(unsigned threads);
    // Waits for the work under way and hands back nothing more.
    ~InOrderPool();
    InOrderPool(const InOrderPool&) = delete;
    InOrderPool& operator=(const InOrderPool&) = delete;

    // Queues `work` (may be empty) for a thread of the pool and `deliver` for the owner's thread,
    // which calls it after the `deliver` of everything queued before and once `work` has run.
    // When nothing waits, an item without work is delivered at once. Waits first (delivering)
    // while too many items wait. Returns the item's number, counted from 1.
    uint64_t Add(std::function<void()> work, std::function<void()> deliver);
    // Waits until item `number` and all before it are handed back.
    void DeliverUpTo(uint64_t number);
    // Waits until everything is handed back, what is added meanwhile (by a delivery) too.
    void DeliverAll() {
        while (!Idle() && !m_delivering) DeliverUpTo(m_added);
    }
    // Nothing waits to be handed back.
    bool Idle() const { return m_delivered == m_added; }
    uint64_t Delivered() const { return m_delivered; }
    uint64_t Added() const { return m_added; }
    // Called on the owner's thread while it waits, about every `interval` milliseconds, and after
    // each delivery (a progress display, which may end the run).
    void SetTick(std::function<void()> tick, unsigned intervalMs = 40) {
        m_tick = std::move(tick);
        m_intervalMs = intervalMs;
    }
    std::size_t Threads() const { return m_threads.size(); }
    // The most items that wait at once.
    static constexpr std::size_t kMostWaiting = 256;

private:
    struct Item {
        std::function<void()> work, deliver;
        uint64_t number = 0;
        std::atomic<bool> done{false};  // the work has run
    };
    void Run();
    // Delivers the head when its work is done (or runs the work here when no thread would);
    // false when it must be waited for.
    bool DeliverHead();

    std::deque<Item> m_items;  // queued and not yet handed back, in order (owner's; they stay in place)
    std::deque<Item*> m_todo;                   // work no thread has taken yet (m_lock)
    std::mutex m_lock;
    std::condition_variable m_wake;  // for the pool: work, or the end
    std::condition_variable m_done;  // for the owner: a work done
    bool m_ending = false;
    std::size_t m_idle = 0;  // threads waiting for work (m_lock)
    // The item the owner waits on m_done for (0: none): its thread wakes the owner.
    std::atomic<uint64_t> m_waitingFor{0};
    bool m_delivering = false;  // a delivery is under way: one more waits its turn
    uint64_t m_added = 0, m_delivered = 0;
    std::function<void()> m_tick;
    unsigned m_intervalMs = 40;
    std::vector<std::thread> m_threads;
};

}  // namespace platform
