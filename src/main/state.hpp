// The desktop layer's shared state: the one `Service` behind its mutex, the activation lock, and
// the broken mark that a holder's escaped fault leaves on either of them.
#pragma once

#include <atomic>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "main/ports.hpp"
#include "main/records.hpp"
#include "runtime.hpp"
#include "service.hpp"

namespace corvale::app {

// A blocking mutex that remembers, for the rest of the run, that a holder's work ended by a fault
// that escaped it instead of being returned as an error. Locking a marked mutex still acquires it;
// the holder decides what the mark means.
class MarkedMutex {
 public:
  // Held until destroyed. Destroyed while an exception thrown after it was taken unwinds the
  // stack, it sets the mark before it releases the mutex.
  class Lock {
   public:
    Lock(Lock&& other) noexcept
        : mutex_(std::exchange(other.mutex_, nullptr)), exceptions_(other.exceptions_) {}
    Lock& operator=(Lock&&) = delete;
    ~Lock() { release(); }

    // The mark as it stood when the lock was taken or set since.
    bool broken() const { return mutex_ != nullptr && mutex_->broken(); }
    // Sets the mark by hand, for a holder that caught the fault itself.
    void mark_broken() const {
      if (mutex_ != nullptr) mutex_->mark_broken();
    }
    void release();

   private:
    friend class MarkedMutex;
    explicit Lock(MarkedMutex& mutex) : mutex_(&mutex), exceptions_(std::uncaught_exceptions()) {}
    MarkedMutex* mutex_;
    int exceptions_;
  };

  Lock lock();
  // Nothing when another holder keeps it.
  std::optional<Lock> try_lock();

  bool broken() const { return broken_.load(std::memory_order_acquire); }
  void mark_broken() { broken_.store(true, std::memory_order_release); }

 private:
  std::mutex mutex_;
  std::atomic<bool> broken_{false};
};

// A value that is reached only while its marked mutex is held.
template <class T>
class Guarded {
 public:
  class Held {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }
    bool broken() const { return lock_.broken(); }
    void mark_broken() const { lock_.mark_broken(); }

   private:
    friend class Guarded;
    Held(MarkedMutex::Lock lock, T& value) : lock_(std::move(lock)), value_(&value) {}
    MarkedMutex::Lock lock_;
    T* value_;
  };

  explicit Guarded(T value) : value_(std::move(value)) {}

  // Waits as long as another holder keeps it.
  Held lock() { return Held(mutex_.lock(), value_); }
  bool broken() const { return mutex_.broken(); }
  void mark_broken() { mutex_.mark_broken(); }

 private:
  MarkedMutex mutex_;
  T value_;
};

// Registered once by the setup hook and shared by every command and the start-up thread.
struct AppState {
  explicit AppState(Service opened) : service(std::move(opened)) {}

  // Guards no data: held by try-lock for the whole of one activation.
  MarkedMutex switch_lock;
  // Reached through lock_service, except by the update-preference operations, which lock it
  // directly and read its mark themselves.
  Guarded<Service> service;
};

using ServiceLock = Guarded<Service>::Held;

// The one way commands take the service mutex. A marked mutex is released at once and answers
// "estado interno travado". Never called twice on one thread, never while waiting for
// switch_lock.
std::expected<ServiceLock, ApiError> lock_service(AppState& state);

// What a command needs of the running application, so that commands run without a window.
struct CommandContext {
  std::shared_ptr<AppState> state;  // null only if a call arrives before the setup hook ran
  std::shared_ptr<const EventSink> events;
  std::shared_ptr<const FileDialog> dialog;
  std::shared_ptr<const Restarter> restarter;
  desktop::Runtime* runtime = nullptr;
};

}  // namespace corvale::app
