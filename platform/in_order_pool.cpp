#include "platform/in_order_pool.h"

#include <algorithm>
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
    std::vector<Item*> taken;
    std::unique_lock<std::mutex> hold(m_lock);
    for (;;) {
        while (!m_ending && m_todo.empty()) {
            ++m_idle;
            m_wake.wait(hold);
            --m_idle;
        }
        if (m_todo.empty()) return;
        // A few at a time when many wait, each thread its share, so that the lock is taken seldom.
        const std::size_t share = std::clamp<std::size_t>(m_todo.size() / (2 * m_threads.size()), 1, 8);
        taken.assign(m_todo.begin(), m_todo.begin() + static_cast<std::ptrdiff_t>(share));
        m_todo.erase(m_todo.begin(), m_todo.begin() + static_cast<std::ptrdiff_t>(share));
        hold.unlock();
        bool wanted = false;
        for (Item* item : taken) {
            try {
                item->work();
            } catch (...) {
                // The work says its own failures; one that escapes it still ends its item.
            }
            // (Both orders sequentially consistent: either the owner sees the item done before it
            // waits, or this thread sees that the owner waits for it.)
            const uint64_t number = item->number;
            item->done.store(true);
            wanted = wanted || m_waitingFor.load() == number;
        }
        hold.lock();
        if (wanted) m_done.notify_one();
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
    // A bound on what waits, so that memory stays in proportion to the threads, not the backup;
    // once reached, a good part is handed back at a time, so that the owner is woken seldom.
    if (m_items.size() >= kMostWaiting && !m_delivering) DeliverUpTo(m_delivered + kMostWaiting / 8);
    Item* raw = &m_items.emplace_back();
    raw->work = std::move(work);
    raw->deliver = std::move(deliver);
    raw->number = ++m_added;
    const bool pooled = raw->work && !m_threads.empty();
    if (!raw->work) raw->done.store(true);
    if (pooled) {
        bool wake = false;
        {
            std::lock_guard<std::mutex> hold(m_lock);
            m_todo.push_back(raw);
            // Waking a thread costs about as much as a small file: one more only when none is
            // at work, or when those at work fall behind.
            const std::size_t working = m_threads.size() - m_idle;
            wake = m_idle > 0 && (working == 0 || m_todo.size() > 4 * working);
        }
        if (wake) m_wake.notify_one();
    }
    return m_added;
}

bool InOrderPool::DeliverHead() {
    if (m_items.empty()) return false;
    Item* head = &m_items.front();
    if (!head->done.load()) {
        if (!m_threads.empty()) return false;
        // No thread to do it: the owner does, in turn.
        try {
            head->work();
        } catch (...) {
        }
        head->done.store(true);
    }
    std::function<void()> deliver = std::move(head->deliver);
    m_items.pop_front();
    ++m_delivered;
    m_delivering = true;
    try {
        if (deliver) deliver();
    } catch (...) {
        m_delivering = false;
        throw;
    }
    m_delivering = false;
    return true;
}

void InOrderPool::DeliverUpTo(uint64_t number) {
    if (m_delivering) return;
    using Clock = std::chrono::steady_clock;
    const auto interval = std::chrono::milliseconds(m_intervalMs);
    auto lastTick = Clock::now();
    while (m_delivered < number) {
        if (DeliverHead()) continue;
        {
            std::unique_lock<std::mutex> hold(m_lock);
            Item* head = &m_items.front();
            m_waitingFor.store(head->number);
            // Everything waiting is taken up while the owner waits.
            if (m_idle > 0 && !m_todo.empty()) m_wake.notify_all();
            m_done.wait_for(hold, interval, [head] { return head->done.load(); });
            m_waitingFor.store(0);
        }
        if (m_tick && Clock::now() - lastTick >= interval) {
            m_tick();
            lastTick = Clock::now();
        }
    }
}

}  // namespace platform
