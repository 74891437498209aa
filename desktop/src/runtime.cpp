#include "runtime.hpp"

#include <glib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace corvale::desktop {
namespace {

std::atomic<std::thread::id> g_ui_thread{};

gboolean run_posted(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  try {
    (*fn)();
  } catch (...) {
    g_warning("a UI callback failed: %s", describe_current_exception().c_str());
  }
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void post_to_ui(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                  delete_posted);
}

bool on_ui_thread() {
  return g_ui_thread.load() == std::this_thread::get_id();
}
void mark_ui_thread() {
  g_ui_thread.store(std::this_thread::get_id());
}

std::string describe_current_exception() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

// A queue served by threads that are started on demand up to a limit. The threads are detached
// and share the pool's state, so a job still blocked at exit ends with the process.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  Pool(unsigned min_threads, unsigned max_threads) : min_(min_threads), max_(max_threads) {}

  void start() {
    for (unsigned i = 0; i < min_; ++i) add_thread();
  }

  void submit(std::function<void()> job) {
    std::unique_lock lock(mutex_);
    queue_.push_back(std::move(job));
    bool grow = idle_ < queue_.size() && threads_ < max_;
    lock.unlock();
    if (grow) add_thread();
    ready_.notify_one();
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    ready_.notify_all();
  }

 private:
  void add_thread() {
    {
      std::lock_guard lock(mutex_);
      ++threads_;
    }
    std::thread([self = shared_from_this()] { self->serve(); }).detach();
  }

  void serve() {
    std::unique_lock lock(mutex_);
    for (;;) {
      ++idle_;
      ready_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) break;  // stopping
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        job();
      } catch (...) {
        g_warning("a background job failed: %s", describe_current_exception().c_str());
      }
      lock.lock();
    }
    --threads_;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  unsigned min_, max_;
  unsigned threads_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

Runtime::Runtime(unsigned workers, unsigned max_blocking) {
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  // Tasks wait on blocking work (a dialog, a download); the workers grow while all are busy so
  // that a quick answer such as a refused second activation never queues behind them.
  workers_ = std::make_shared<Pool>(workers, std::max(workers, max_blocking));
  blocking_ = std::make_shared<Pool>(0, std::max(1u, max_blocking));
  workers_->start();
  blocking_->start();
}

Runtime::~Runtime() {
  workers_->stop();
  blocking_->stop();
}

void Runtime::spawn(std::function<void()> task) {
  workers_->submit(std::move(task));
}
void Runtime::spawn_blocking(std::function<void()> work) {
  blocking_->submit(std::move(work));
}

}  // namespace corvale::desktop
