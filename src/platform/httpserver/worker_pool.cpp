#include "platform/httpserver/worker_pool.hpp"

#include <algorithm>
#include <utility>

namespace brivel::platform {

WorkerPool::WorkerPool(std::size_t threads, std::size_t max_queued)
    : thread_count_(std::max<std::size_t>(threads, 1)), max_queued_(max_queued) {}

WorkerPool::~WorkerPool() { Stop(); }

void WorkerPool::Start() {
  std::lock_guard lock(mu_);
  if (!threads_.empty() || stopping_) return;
  for (std::size_t i = 0; i < thread_count_; ++i) threads_.emplace_back([this] { Work(); });
}

void WorkerPool::Submit(Job job) {
  {
    std::unique_lock lock(mu_);
    if (!stopping_ && outstanding_ < thread_count_ + max_queued_) {
      ++outstanding_;
      queue_.push_back(std::move(job));
      lock.unlock();
      cv_.notify_one();
      return;
    }
  }
  job(false);
}

void WorkerPool::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& thread : threads) thread.join();
}

void WorkerPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    job(true);
    job = nullptr;
    lock.lock();
    --outstanding_;
  }
}

}  // namespace brivel::platform
