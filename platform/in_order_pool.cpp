#include "platform/in_order_pool.h"

#include <chrono>
#include <cstdint>
#include <dirent.h>
#include <csignal>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <system_error>
#include <unistd.h>

namespace platform {

unsigned Processors() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<unsigned>(n);
    }
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

std::size_t SpareDescriptors() noexcept {
    struct rlimit rl {};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return SIZE_MAX;
    const std::size_t limit = static_cast<std::size_t>(rl.rlim_cur);
    DIR* fds = ::opendir("/proc/self/fd");
    if (!fds) return limit;
    std::size_t open = 0;
    while (const dirent* e = ::readdir(fds))
        if (e->d_name[0] != '.') ++open;
    ::closedir(fds);
    // (The count holds the descriptor of the listing itself, which is closed again.)
    return open - 1 < limit ? limit - (open - 1) : 0;
}

InOrderPool::InOrderPool(unsigned threads) {
    // The threads start with every signal blocked: a signal is the program's, taken by the
    // thread that handles it (a stop flag, an end of the window), never by one in the middle
    // of a write.
    sigset_t all, before;
    sigfillset(&all);
    const bool masked = ::pthread_sigmask(SIG_BLOCK, &all, &before) == 0;
    try {
        m_threads.reserve(threads);
        for (unsigned i = 0; i < threads; ++i) m_threads.emplace_back([this] { Run(); });
    } catch (const std::exception&) {
        // Fewer threads than asked (a limit on processes, or on memory): those there are do the
        // work, and with none the owner does it.
    }
    if (masked) ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

InOrderPool::~InOrderPool() {
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_ending = true;
        m_todo.clear();
    }
    m_wake.notify_all();
    for (std::thread& t : m_threads) t.join();
}

void InOrderPool::Run() {
    std::unique_lock<std::mutex> hold(m_lock);
    for (;;) {
        m_wake.wait(hold, [this] { return m_ending || !m_todo.empty(); });
        if (m_todo.empty()) return;
        Item* item = m_todo.front();
        m_todo.pop_front();
        hold.unlock();
        try {
            item->work();
        } catch (...) {
            // The work says its own failures; one that escapes it still ends its item.
        }
        hold.lock();
        item->done = true;
        if (m_ownerWaits) m_done.notify_one();
    }
}

uint64_t InOrderPool::Add(std::function<void()> work, std::function<void()> deliver) {
    if (!work && m_items.empty()) {
        // Nothing before it: handed back at once, also from within a delivery (it follows the one
        // under way).
        ++m_added;
        ++m_delivered;
        if (deliver) deliver();
        return m_added;
    }
    // A bound on what waits, so that memory stays in proportion to the threads, not the backup.
    while (m_items.size() >= kMostWaiting && !m_delivering) DeliverUpTo(m_delivered + 1);
    auto item = std::make_unique<Item>();
    item->work = std::move(work);
    item->deliver = std::move(deliver);
    Item* raw = item.get();
    const bool pooled = raw->work && !m_threads.empty();
    {
        std::lock_guard<std::mutex> hold(m_lock);
        if (!raw->work) raw->done = true;
        m_items.push_back(std::move(item));
        if (pooled) m_todo.push_back(raw);
    }
    if (pooled) m_wake.notify_one();
    return ++m_added;
}

bool InOrderPool::DeliverHead(std::unique_lock<std::mutex>& hold) {
    if (m_items.empty()) return false;
    Item* head = m_items.front().get();
    if (!head->done) {
        if (!m_threads.empty()) return false;
        // No thread to do it: the owner does, in turn.
        hold.unlock();
        try {
            head->work();
        } catch (...) {
        }
        hold.lock();
        head->done = true;
    }
    std::unique_ptr<Item> item = std::move(m_items.front());
    m_items.pop_front();
    hold.unlock();
    ++m_delivered;
    m_delivering = true;
    try {
        if (item->deliver) item->deliver();
    } catch (...) {
        m_delivering = false;
        hold.lock();
        throw;
    }
    m_delivering = false;
    item.reset();
    hold.lock();
    return true;
}

void InOrderPool::DeliverReady() {
    if (m_delivering) return;
    std::unique_lock<std::mutex> hold(m_lock);
    while (DeliverHead(hold)) {
    }
}

void InOrderPool::DeliverUpTo(uint64_t number) {
    if (m_delivering) return;
    using Clock = std::chrono::steady_clock;
    const auto interval = std::chrono::milliseconds(m_intervalMs);
    auto lastTick = Clock::now();
    std::unique_lock<std::mutex> hold(m_lock);
    while (m_delivered < number) {
        if (DeliverHead(hold)) continue;
        m_ownerWaits = true;
        m_done.wait_for(hold, interval, [this] { return m_items.empty() || m_items.front()->done; });
        m_ownerWaits = false;
        if (m_tick && Clock::now() - lastTick >= interval) {
            hold.unlock();
            m_tick();
            lastTick = Clock::now();
            hold.lock();
        }
    }
}

}  // namespace platform
