#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <utility>

// Unbounded hand-off queue between producer and consumer threads.
template <typename T>
class Blocking_Queue {
public:
    Blocking_Queue() = default;
    Blocking_Queue(const Blocking_Queue&) = delete;
    Blocking_Queue& operator=(const Blocking_Queue&) = delete;
    ~Blocking_Queue() = default;

    void push(T item)
    {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(item));
        }
        cond_.notify_one();
    }

    void push_front(T item)
    {
        {
            std::lock_guard lock(mutex_);
            items_.push_front(std::move(item));
        }
        cond_.notify_one();
    }

    // Waits up to `seconds` for an item: 0 with the front item moved into `item`, 1 on time-out.
    int pop(T& item, int seconds) { return pop_for(item, std::chrono::seconds(seconds < 0 ? 0 : seconds)); }

    template <typename Rep, typename Period>
    int pop_for(T& item, std::chrono::duration<Rep, Period> timeout)
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::unique_lock lock(mutex_);
        while (items_.empty()) {
            if (std::chrono::steady_clock::now() >= deadline) return 1;
            cond_.wait_until(lock, deadline);
        }
        item = std::move(items_.front());
        items_.pop_front();
        return 0;
    }

    // Erases every queued item equal to `item`; true when at least one was erased.
    bool remove(const T& item)
    {
        std::lock_guard lock(mutex_);
        const auto before = items_.size();
        items_.remove(item);
        return items_.size() != before;
    }

    void clear()
    {
        std::lock_guard lock(mutex_);
        items_.clear();
    }

    std::size_t size() const
    {
        std::lock_guard lock(mutex_);
        return items_.size();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::list<T> items_;
};
