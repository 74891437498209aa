// SipHash with the round counts as parameters; the identifiers use SipHash-1-3.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvale::siphash {

struct Key {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
};

// SipHash-c-d of the bytes of `message` under `key`: c compression rounds per 8-byte block and
// d finalisation rounds.
std::uint64_t hash(Key key, std::string_view message, int c_rounds, int d_rounds);

inline std::uint64_t hash13(Key key, std::string_view message) {
  return hash(key, message, 1, 3);
}
inline std::uint64_t hash24(Key key, std::string_view message) {
  return hash(key, message, 2, 4);
}

}  // namespace corvale::siphash
