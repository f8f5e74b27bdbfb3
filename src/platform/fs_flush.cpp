// The flush workers of the file facility: the same on every OS, built on File::sync().
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/fs.hpp"

namespace carrivo::platform::fs {

namespace {

struct Job {
  File* file = nullptr;
  bool queued = true;
  bool done = false;
  std::optional<IoError> error;
};

}  // namespace

struct BackgroundFlush::State {
  std::mutex mutex;
  std::condition_variable work_ready;
  std::condition_variable done_ready;
  std::deque<std::shared_ptr<Job>> queue;
  std::map<Ticket, std::shared_ptr<Job>> jobs;
  Ticket next = 1;
  bool closing = false;
  std::vector<std::thread> workers;

  bool batching = true;
  // A volume flush waits for this many files, or for a caller waiting on one of them: each flush
  // costs about the same however few files it covers.
  std::size_t batch_size = 1;
  bool wanted = false;  // a caller waits for a file still in the queue

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      work_ready.wait(lock, [&] {
        return closing || (!queue.empty() && (!batching || queue.size() >= batch_size || wanted));
      });
      if (queue.empty()) return;
      std::vector<std::shared_ptr<Job>> batch;
      if (batching) {
        batch.assign(queue.begin(), queue.end());
        queue.clear();
        wanted = false;
      } else {
        batch.push_back(queue.front());
        queue.pop_front();
      }
      for (auto& job : batch) job->queued = false;
      lock.unlock();
      // A batch may span volumes (HOME on one disk and the target on another, a mount point inside
      // the target): each volume it touches is flushed once. A file whose volume flush failed, or
      // whose volume is unknown, is flushed on its own, which also tells which file met the error.
      std::map<std::uint64_t, bool> volume_flushed;
      for (auto& job : batch) {
        IoStatus result;
        bool covered = false;
        if (batching) {
          if (auto info = job->file->info(); info && info->device != 0) {
            auto it = volume_flushed.find(info->device);
            if (it == volume_flushed.end()) it = volume_flushed.emplace(info->device, job->file->sync_volume()).first;
            covered = it->second;
          }
        }
        if (!covered) result = job->file->sync();
        std::lock_guard done_lock(mutex);
        if (!result) job->error = result.error();
        job->done = true;
        done_ready.notify_all();
      }
      lock.lock();
    }
  }
};

BackgroundFlush::BackgroundFlush(unsigned workers, std::size_t batch) : state_(std::make_unique<State>()) {
  state_->batch_size = std::max<std::size_t>(batch, 1);
  if (workers == 0) workers = 1;
  // One batching worker where the volume can be flushed at once (it learns on its first batch
  // when it cannot, and goes on file by file).
  if (File::can_sync_volume()) workers = 1;
  state_->batching = File::can_sync_volume();
  for (unsigned i = 0; i < workers; ++i) state_->workers.emplace_back([s = state_.get()] { s->run(); });
}

BackgroundFlush::~BackgroundFlush() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
  }
  state_->work_ready.notify_all();
  for (auto& t : state_->workers) t.join();
}

BackgroundFlush::Ticket BackgroundFlush::start(File& file) {
  auto job = std::make_shared<Job>();
  job->file = &file;
  Ticket t;
  bool ready;
  {
    std::lock_guard lock(state_->mutex);
    t = state_->next++;
    state_->jobs.emplace(t, job);
    state_->queue.push_back(std::move(job));
    ready = !state_->batching || state_->queue.size() >= state_->batch_size;
  }
  // A batching worker is woken only once its batch is full: a wake-up per file costs the caller
  // more than the copy of a small file.
  if (ready) state_->work_ready.notify_one();
  return t;
}

IoStatus BackgroundFlush::wait(Ticket ticket) {
  std::unique_lock lock(state_->mutex);
  std::shared_ptr<Job> job = state_->jobs.at(ticket);
  if (job->queued) {
    state_->wanted = true;
    state_->work_ready.notify_all();
  }
  state_->done_ready.wait(lock, [&] { return job->done; });
  state_->jobs.erase(ticket);
  if (job->error) return std::unexpected(*job->error);
  return {};
}

}  // namespace carrivo::platform::fs
