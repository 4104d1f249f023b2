// The bounded pool of threads that run request handlers, so that the I/O
// threads never block. Internal to the HTTP server.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace brivel::platform {

// Worker threads with a bounded queue. A job that finds every worker busy and
// the queue full is not queued: it runs at once with run == false, so that
// the caller can answer without blocking. Jobs are counted, not idle
// workers, so the bound holds before the threads are up.
class WorkerPool {
 public:
  using Job = std::move_only_function<void(bool run)>;

  WorkerPool(std::size_t threads, std::size_t max_queued);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Start();
  void Submit(Job job);
  // Lets the workers finish every queued job, then joins them; later jobs
  // run at once with run == false.
  void Stop();

 private:
  void Work();

  const std::size_t thread_count_;
  const std::size_t max_queued_;
  std::mutex mu_;  // guards the queue, the job count and the thread list
  std::condition_variable cv_;
  std::deque<Job> queue_;
  std::size_t outstanding_ = 0;  // queued or running
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace brivel::platform
