#include "profiling/profiler.h"

#include <utility>

namespace kovra {

Profiler::Profiler(IProfileSampleSink& sink, std::int64_t pc_sampling_period_cycles)
    : pc_sampler_(ctx_, source_locator_, sink, pc_sampling_period_cycles),
      sass_metrics_(ctx_, source_locator_, sink) {}

Profiler::~Profiler() { StopThread(); }

void Profiler::PrepareAtStart() {
  if (ctx_.FindAtStart() != nullptr) sass_metrics_.ConfigureSassMetrics();
}

void Profiler::OnScopeStop() {
  Task task;
  task.pc_range = pc_sampler_.StopPcSampling();
  task.sass = sass_metrics_.TakeCounts();
  if (task.pc_range == 0 && !task.sass) return;
  {
    std::lock_guard lock(tasks_mutex_);
    if (thread_ == nullptr && !stopping_) {
      try {
        thread_ = std::make_unique<std::thread>(&Profiler::ThreadMain, this);
      } catch (...) {
        // No thread: the closing thread does the work itself, as it did
        // before the profiling thread existed.
      }
    }
    if (thread_ != nullptr) {
      tasks_.push_back(task);
      ++handed_over_;
      tasks_cv_.notify_one();
      return;
    }
  }
  Run(task);
}

void Profiler::Run(const Task& task) {
  if (task.pc_range != 0) pc_sampler_.CollectStopped(task.pc_range);
  if (task.sass) sass_metrics_.WriteCounts();
}

void Profiler::ThreadMain() {
  std::vector<Task> running;
  std::unique_lock lock(tasks_mutex_);
  for (;;) {
    tasks_cv_.wait(lock, [this] { return !tasks_.empty() || stopping_; });
    if (tasks_.empty()) return;  // stopping, and everything handed over is done
    std::swap(running, tasks_);
    lock.unlock();
    for (const Task& task : running) Run(task);
    lock.lock();
    finished_ += running.size();
    running.clear();
    done_cv_.notify_all();
  }
}

void Profiler::WaitForCollections() {
  std::unique_lock lock(tasks_mutex_);
  const std::uint64_t target = handed_over_;
  done_cv_.wait(lock, [&] { return finished_ >= target; });
}

void Profiler::StopThread() {
  std::unique_ptr<std::thread> thread;
  {
    std::lock_guard lock(tasks_mutex_);
    stopping_ = true;
    thread = std::move(thread_);
  }
  tasks_cv_.notify_all();
  if (thread != nullptr && thread->joinable()) thread->join();
  std::lock_guard lock(tasks_mutex_);
  // A later session of the same profiler (tests) starts a thread anew.
  stopping_ = false;
}

void Profiler::FreeBuffers() {
  StopThread();
  sass_metrics_.FreeConfig();
  pc_sampler_.FreeBuffers();
  source_locator_.Clear();
}

}  // namespace kovra
