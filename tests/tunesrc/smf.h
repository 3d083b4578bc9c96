// Small Standard MIDI Files written by the tests, byte by byte, and the General MIDI bank they
// are imported with.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "tunesrc/source.h"

namespace rn::tunesrc::smf {

using Bytes = std::vector<uint8_t>;

inline void Be(Bytes& b, uint32_t v, int n) {
  for (int i = n - 1; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
}
inline void Vlq(Bytes& b, uint32_t v) {
  Bytes tmp{uint8_t(v & 0x7f)};
  while (v >>= 7) tmp.insert(tmp.begin(), uint8_t(0x80 | (v & 0x7f)));
  b.insert(b.end(), tmp.begin(), tmp.end());
}
inline Bytes Smf(int format, uint16_t division, const std::vector<Bytes>& tracks) {
  Bytes b{'M', 'T', 'h', 'd'};
  Be(b, 6, 4), Be(b, uint32_t(format), 2), Be(b, uint32_t(tracks.size()), 2), Be(b, division, 2);
  for (const Bytes& t : tracks) {
    b.insert(b.end(), {'M', 'T', 'r', 'k'});
    Be(b, uint32_t(t.size()), 4);
    b.insert(b.end(), t.begin(), t.end());
  }
  return b;
}
// A track from (delta, bytes) pairs, ended by End of Track.
inline Bytes Track(const std::vector<std::pair<uint32_t, Bytes>>& events) {
  Bytes t;
  for (const auto& [delta, bytes] : events) Vlq(t, delta), t.insert(t.end(), bytes.begin(), bytes.end());
  t.insert(t.end(), {0x00, 0xFF, 0x2F, 0x00});
  return t;
}
inline Bytes Tempo(uint32_t us) { return {0xFF, 0x51, 0x03, uint8_t(us >> 16), uint8_t(us >> 8), uint8_t(us)}; }

// The General MIDI bank of this source tree, compiled once.
inline const Compiled& Bank() {
  static const Compiled bank = [] {
    Compiled c;
    Diagnostic error;
    CompileOptions options;
    options.include_dirs = {RAVELNOTE_TUNES_DIR};
    EXPECT_TRUE(CompileMidiPatches("", options, &c, &error)) << error.Format();
    return c;
  }();
  return bank;
}

}  // namespace rn::tunesrc::smf
