// Shared pieces of the fuzz targets: cutting an input into the pieces a
// reader gets from the network, and failing loudly on a broken invariant.
//
// Inputs keep their first bytes for choices (mode, seed of the cuts), so
// the fuzzer explores those as it explores the data; the same input
// always gives the same cuts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace qxfuzz {

// Piece ends (ascending, the last == size) for `size` bytes, each piece
// 1..maxPiece bytes long, drawn from a small generator seeded with `seed`.
// Small pieces are favoured: they are where readers go wrong.
inline std::vector<size_t> Cuts(size_t size, uint32_t seed, size_t maxPiece) {
  std::vector<size_t> ends;
  uint32_t state = seed * 2654435761u + 0x9e3779b9u;
  size_t at = 0;
  while (at < size) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const size_t limit = (state & 1) ? maxPiece : (maxPiece < 8 ? maxPiece : 8);
    at += 1 + (state >> 1) % limit;
    if (at > size) at = size;
    ends.push_back(at);
  }
  return ends;
}

// A small generator for choices made along the way (pauses, read sizes).
struct Choices {
  uint32_t state;
  explicit Choices(uint32_t seed) : state(seed * 2246822519u + 0x85ebca6bu) {}
  uint32_t Next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
  bool Chance(uint32_t oneIn) { return Next() % oneIn == 0; }
};

[[noreturn]] inline void Broken(const char* what, const char* file, int line) {
  std::fprintf(stderr, "broken invariant: %s (%s:%d)\n", what, file, line);
  std::abort();
}

}  // namespace qxfuzz

// Aborts (a finding for the fuzzer, a failure for the replay) when an
// invariant does not hold.
#define QX_FUZZ_CHECK(condition) \
  ((condition) ? static_cast<void>(0) : ::qxfuzz::Broken(#condition, __FILE__, __LINE__))
