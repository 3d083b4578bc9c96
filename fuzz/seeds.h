// Seed material for the fuzz targets, made from the real tunes: their sources (with the library's
// text in place of the include lines, since the fuzzed compiler reads no files), their compiled
// blocks, and small MIDI files that reach every kind of event the importer reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rn::fuzz {

struct Seed {
  std::string name;  // a file name, unique within one corpus
  std::vector<uint8_t> bytes;
};

// tunes/tuneN.rtune, each with its include lines replaced by the included text (each file once,
// as the compiler counts it), then each file of tunes/lib on its own, then the complete small
// tune of docs/tune-source.md (beside tunes/) flattened the same way. Empty when `tunes_dir`
// holds no tunes.
std::vector<Seed> SourceSeeds(const std::string& tunes_dir);

// The blocks the build makes of tunes/tuneN.rtune (the same compiler, includes on). Fails, with
// *error, when a tune does not compile.
bool BlockSeeds(const std::string& tunes_dir, std::vector<Seed>* seeds, std::string* error);

// Standard MIDI Files: format 0 and 1, SMPTE timing, running status, every channel message, the
// tempo map, time signatures, lyrics with their line breaks, sysex and a chunk of another kind.
std::vector<Seed> MidiSeeds();

// Writes each seed to DIR/NAME with `prefix` in front (empty: none). Fails with *error.
bool WriteSeeds(const std::string& dir, const std::vector<Seed>& seeds, const std::string& prefix,
                std::string* error);

}  // namespace rn::fuzz
