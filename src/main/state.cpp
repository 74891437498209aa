#include "main/state.hpp"

namespace corvale::app {

void MarkedMutex::Lock::release() {
  MarkedMutex* mutex = std::exchange(mutex_, nullptr);
  if (mutex == nullptr) return;
  // More exceptions in flight than when the lock was taken: the holder's work is unwinding.
  if (std::uncaught_exceptions() > exceptions_) mutex->mark_broken();
  mutex->mutex_.unlock();
}

MarkedMutex::Lock MarkedMutex::lock() {
  mutex_.lock();
  return Lock(*this);
}

std::optional<MarkedMutex::Lock> MarkedMutex::try_lock() {
  if (!mutex_.try_lock()) return std::nullopt;
  return Lock(*this);
}

std::expected<ServiceLock, ApiError> lock_service(AppState& state) {
  ServiceLock held = state.service.lock();
  if (held.broken()) return std::unexpected(ApiError{"estado interno travado", {}, {}});
  return held;
}

}  // namespace corvale::app
