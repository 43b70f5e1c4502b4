// Deadlines, and the owned threads that run blocking calls beside a client's waits.
#include "WaitHook.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace qm {

std::chrono::microseconds Deadline::Left() const {
  auto left = std::chrono::duration_cast<std::chrono::microseconds>(at_ - Clock::now());
  return left.count() > 0 ? left : std::chrono::microseconds(0);
}

struct BesideWork::Job {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  std::function<void()> interrupt;
  std::thread thread;

  bool WaitSlice() {
    std::unique_lock<std::mutex> lock(mutex);
    return ended.wait_for(lock, kWaitSlice, [&] { return done; });
  }
};

BesideWork::~BesideWork() {
  for (const auto& job : left_) {
    while (!job->WaitSlice()) job->interrupt();
    job->thread.join();
  }
}

void BesideWork::Reap() {
  for (auto it = left_.begin(); it != left_.end();) {
    bool done = false;
    {
      std::lock_guard<std::mutex> lock((*it)->mutex);
      done = (*it)->done;
    }
    if (done) {
      (*it)->thread.join();
      it = left_.erase(it);
    } else {
      (*it)->interrupt();
      ++it;
    }
  }
}

size_t BesideWork::Running() {
  Reap();
  return left_.size();
}

WaitEnd BesideWork::Run(const Waits& waits, std::function<void()> operation,
                        std::function<void()> interrupt, Deadline deadline,
                        const std::function<bool()>& overdue) {
  Reap();
  auto job = std::make_shared<Job>();
  job->interrupt = std::move(interrupt);
  job->thread = std::thread([job = job.get(), operation = std::move(operation)] {
    operation();
    std::lock_guard<std::mutex> lock(job->mutex);
    job->done = true;
    job->ended.notify_all();
  });
  WaitEnd end = WaitEnd::kDone;
  while (!job->WaitSlice()) {
    if (waits.StopRequested()) {
      end = WaitEnd::kStopped;
      break;
    }
    if (deadline.Passed() || (overdue && overdue())) {
      end = WaitEnd::kTimedOut;
      break;
    }
    waits.Pump();
  }
  if (end == WaitEnd::kDone) {
    job->thread.join();
  } else {
    job->interrupt();
    left_.push_back(std::move(job));
  }
  return end;
}

}  // namespace qm
