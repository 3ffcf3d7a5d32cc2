// Pieces shared by the sandbox tests and their probe program: threads that
// exist before the confinement and can be asked to do something after it,
// and what a file open or each thread's /proc status shows.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "util/error.h"

namespace nodra::test {

// "ok", or the system's error text for opening path with flags.
inline std::string tryOpen(const std::string& path, int flags, int mode = 0600) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return Error::sysText(errno);
  ::close(fd);
  return "ok";
}

// Each thread's status lines of interest, as "NoNewPrivs=1 CapPrm=0000000000000000".
inline std::vector<std::string> taskStatuses() {
  std::vector<std::string> out;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return out;
  while (struct dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::ifstream in("/proc/self/task/" + name + "/status");
    std::string line, nnp = "?", cap = "?";
    while (std::getline(in, line)) {
      if (line.rfind("NoNewPrivs:", 0) == 0) nnp = line.substr(line.find_last_of(" \t") + 1);
      if (line.rfind("CapPrm:", 0) == 0) cap = line.substr(line.find_last_of(" \t") + 1);
    }
    out.push_back("NoNewPrivs=" + nnp + " CapPrm=" + cap);
  }
  ::closedir(dir);
  return out;
}

// Threads made with pthread_create (so libpsx knows them) that wait for work.
class Workers {
 public:
  explicit Workers(int n) {
    for (int i = 0; i < n; i++) {
      pthread_t t;
      pthread_create(&t, nullptr, &Workers::loop, this);
      threads_.push_back(t);
    }
  }
  ~Workers() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (pthread_t t : threads_) pthread_join(t, nullptr);
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs job once on every worker thread; their results, joined by "\n".
  std::string runOnEach(std::function<std::string()> job) {
    std::unique_lock lock(mu_);
    job_ = std::move(job);
    results_.clear();
    generation_++;
    cv_.notify_all();
    done_.wait(lock, [&] { return results_.size() == threads_.size(); });
    std::string out;
    for (const auto& r : results_) out += r + "\n";
    return out;
  }

 private:
  static void* loop(void* self) {
    auto* w = static_cast<Workers*>(self);
    uint64_t seen = 0;
    std::unique_lock lock(w->mu_);
    for (;;) {
      w->cv_.wait(lock, [&] { return w->stop_ || w->generation_ != seen; });
      if (w->stop_) return nullptr;
      seen = w->generation_;
      auto job = w->job_;
      lock.unlock();
      std::string r = job();
      lock.lock();
      w->results_.push_back(r);
      w->done_.notify_all();
    }
  }

  std::vector<pthread_t> threads_;
  std::mutex mu_;
  std::condition_variable cv_, done_;
  std::function<std::string()> job_;
  std::vector<std::string> results_;
  uint64_t generation_ = 0;
  bool stop_ = false;
};

}  // namespace nodra::test
