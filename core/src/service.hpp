// The core's root module.
#pragma once

#include <cstdint>

namespace corvale {

// Milliseconds since the Unix epoch by the system clock; 0 while the clock stands before it.
std::uint64_t now_ms();

}  // namespace corvale
