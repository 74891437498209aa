// The async runtime: worker threads for tasks, a growing pool for blocking work, and the way back
// to the UI thread (the GLib default main context that GTK runs).
#pragma once

#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>

namespace corvale::desktop {

// Runs fn later on the UI thread; callable from any thread, never waits.
void post_to_ui(std::function<void()> fn);
// True on the thread that runs the application's event loop.
bool on_ui_thread();
void mark_ui_thread();

// The text of a fault that escaped a job.
std::string describe_current_exception();

class Pool;

class Runtime {
 public:
  explicit Runtime(unsigned workers = 0, unsigned max_blocking = 64);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A task on the worker threads. A fault that escapes it is swallowed.
  void spawn(std::function<void()> task);
  // Work on the blocking pool, which grows while every thread is busy.
  void spawn_blocking(std::function<void()> work);

  // Runs work on the blocking pool and waits for it: for tasks that await blocking work. The
  // error is the text of a fault that escaped the work.
  template <class R>
  std::expected<R, std::string> run_blocking(std::function<R()> work) {
    auto promise = std::make_shared<std::promise<std::expected<R, std::string>>>();
    auto future = promise->get_future();
    spawn_blocking(
        [promise, work = std::move(work)]() mutable { promise->set_value(capture(work)); });
    return future.get();
  }

  // Runs work on the blocking pool and hands its result to done on the UI thread.
  template <class R>
  void blocking_then_ui(std::function<R()> work,
                        std::function<void(std::expected<R, std::string>)> done) {
    spawn_blocking([work = std::move(work), done = std::move(done)]() mutable {
      auto result = std::make_shared<std::expected<R, std::string>>(capture(work));
      post_to_ui([done = std::move(done), result]() mutable { done(std::move(*result)); });
    });
  }

 private:
  template <class R>
  static std::expected<R, std::string> capture(std::function<R()>& work) {
    try {
      return work();
    } catch (...) {
      return std::unexpected(describe_current_exception());
    }
  }
  std::shared_ptr<Pool> workers_;
  std::shared_ptr<Pool> blocking_;
};

}  // namespace corvale::desktop
