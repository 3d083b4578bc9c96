// Helpers for the tune tests: building blocks with the writer and playing them to text.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tune/block.h"
#include "tune/events.h"
#include "tune/sequencer.h"
#include "tune/writer.h"

namespace rn::tune::testing {

// A tune with `patches` patch records and nothing else: no events, 22 zero global bytes.
inline Tune EmptyTune(int patches = 1) {
  Tune tune;
  tune.patches.resize(static_cast<size_t>(patches));
  return tune;
}

inline std::vector<uint8_t> Write(const Tune& tune) {
  std::vector<uint8_t> bytes;
  std::string error;
  EXPECT_TRUE(WriteBlock(tune, &bytes, &error)) << error;
  return bytes;
}

inline Block Read(const std::vector<uint8_t>& bytes) {
  Block block;
  std::string error;
  EXPECT_TRUE(ReadBlock(bytes.data(), bytes.size(), &block, &error)) << error;
  return block;
}

// The dump form: "<frame> <hex> ... fd", one line per moment.
inline std::string FormatMoment(const Moment& m) {
  std::string line = std::to_string(m.frame);
  static const char kHex[] = "0123456789abcdef";
  for (uint32_t i = 0; i < m.size; ++i) {
    line += ' ';
    line += kHex[m.bytes[i] >> 4];
    line += kHex[m.bytes[i] & 15];
  }
  return line;
}

inline std::vector<std::string> Play(const Block& block) {
  auto sequencer = std::make_unique<Sequencer>();
  sequencer->Start(block);
  std::vector<std::string> lines;
  Moment m;
  while (sequencer->Next(&m)) lines.push_back(FormatMoment(m));
  return lines;
}

// Notes on one channel: {tick, note, velocity}...
inline void AddNotes(Tune* tune, int channel, std::initializer_list<NoteEvent> notes) {
  auto& list = tune->channels[static_cast<size_t>(channel - 1)].notes;
  list.insert(list.end(), notes.begin(), notes.end());
}

}  // namespace rn::tune::testing
