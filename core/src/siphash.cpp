/*
 * Computes a keyed 64-bit hash over four words of state: the key seeds them, each 8-byte block is
 * absorbed in turn, then a last block with the length, and the finalisation rounds mix the state
 * before it is folded into one word.
 */
#include "siphash.hpp"

#include <bit>
#include <cstddef>

namespace corvale::siphash {

namespace {

struct State {
  std::uint64_t v0, v1, v2, v3;

  void round() {
    v0 += v1;
    v1 = std::rotl(v1, 13);
    v1 ^= v0;
    v0 = std::rotl(v0, 32);
    v2 += v3;
    v3 = std::rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = std::rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = std::rotl(v1, 17);
    v1 ^= v2;
    v2 = std::rotl(v2, 32);
  }

  void rounds(int n) {
    for (int i = 0; i < n; ++i) round();
  }

  void absorb(std::uint64_t m, int c_rounds) {
    v3 ^= m;
    rounds(c_rounds);
    v0 ^= m;
  }
};

// Takes at most 8 bytes, lowest first, whatever the machine's byte order: 01 02 gives 0x0201, and
// n = 0 gives 0.
std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t m = 0;
  for (std::size_t i = 0; i < n; ++i) m |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return m;
}

}  // namespace

std::uint64_t hash(Key key, std::string_view message, int c_rounds, int d_rounds) {
  State s{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
          key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL};
  const auto* bytes = reinterpret_cast<const unsigned char*>(message.data());
  const std::size_t size = message.size();
  // For 13 bytes, whole is 8 and 5 bytes are left for the last block.
  const std::size_t whole = size - size % 8;
  for (std::size_t i = 0; i < whole; i += 8) s.absorb(load_le(bytes + i, 8), c_rounds);
  // The last block holds the remaining bytes and, in its top byte, the length modulo 256.
  const std::uint64_t last =
      load_le(bytes + whole, size - whole) | (static_cast<std::uint64_t>(size) << 56);
  s.absorb(last, c_rounds);
  s.v2 ^= 0xff;
  s.rounds(d_rounds);
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

}  // namespace corvale::siphash
