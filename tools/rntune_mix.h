// rntune mix: what a mix looks like (octave balance, sub, channels at their hits, the singer
// against the band, left/right, sections) and what several tunes share (chord progressions,
// drum bars). The score side (notes, bars, keys, chords, drum grids) needs no render and lives in
// rntune_mix_score.cpp; the cross-tune check in rntune_mix_across.cpp.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "rntune.h"

namespace rn::rntune {

int RunMix(const std::vector<std::string>& args);

namespace mix {

// One sounding note, its frames counted as the sequencer counts them (the engine's bus time).
struct Note {
  int channel = 0;  // 0..15
  uint8_t pitch = 0, velocity = 0;
  uint32_t on_tick = 0, off_tick = 0;
  uint64_t on_frame = 0, off_frame = 0;
};

struct Bar {
  uint32_t tick = 0, ticks = 0;  // start and length
  uint64_t frame = 0;
  int numerator = 4, denominator = 4;
};

struct ChannelInfo {
  std::string name;     // the source's name, or "ch N"
  bool drums = false;   // declared `drums`, or taken for a drum channel (see ReadScore)
  bool plays = false;   // has at least one note
};

// The events of a tune as a score: notes with their frames, the bars, the channels.
struct Score {
  uint32_t division = 96;
  std::vector<Note> notes;  // by on tick, then channel
  std::vector<Bar> bars;    // to the last note's end
  std::array<ChannelInfo, 16> channels;
  double first_bpm = 120;
  bool from_source = false;  // names and drums came from the source's channel lines
  // The frame the player reaches `tick` on: that of the sequencer's moment there, or after the
  // last moment before it at the tempo then in force. The sequencer keeps only whole frames from
  // one moment to the next, so late in a busy tune its frames lie well before those that exact
  // tick arithmetic gives (a tenth of a second after a few thousand moments).
  uint64_t FrameOf(uint32_t tick) const;
  // Tempo changes: (tick, frame at that tick, frames per tick from there).
  struct Segment {
    uint32_t tick;
    double frame, frames_per_tick;
  };
  std::vector<Segment> tempo_map;
  struct MomentAt {
    uint32_t tick;
    uint64_t frame;
  };
  std::vector<MomentAt> moments;  // the sequencer's, in order
};

// Reads the score of a loaded tune. A source's `channel N NAME ... [drums]` lines name the
// channels and mark the drums; without a source, channel 10 is a drum channel, and so is a channel
// that plays a single pitch throughout (a drum lane of the bank plays one note) in 8 notes or more.
bool ReadScore(const LoadedBlock& loaded, Score* score, std::string* error);

// Pitch-class weights (note length in ticks, clipped to [from, to)) of the pitched channels.
std::array<double, 12> PitchClasses(const Score& score, uint32_t from, uint32_t to);

struct Key {
  int tonic = 0;  // pitch class
  bool minor = false;
  double correlation = 0;
};
// Krumhansl-Kessler profiles against the pitch classes of the whole tune.
Key EstimateKey(const std::array<double, 12>& weights);
std::string KeyName(const Key& key);

// The triad a bar's pitch classes fit best (root and quality), or none when nothing sounds.
struct Chord {
  int root = -1;  // pitch class; -1: no chord
  bool minor = false;
};
Chord ChordOfBar(const Score& score, const Bar& bar);
// "I", "vi", "bVII" ...: the chord as a scale degree from the tonic; "-" for none.
std::string Degree(const Chord& chord, const Key& key);

// The onsets of a drum channel in one bar on a grid of sixteenths ("x...x..."), or "" when it
// plays none there.
std::string DrumSteps(const Score& score, int channel, const Bar& bar);

// "3-6, 9, 12-14", at most `most` runs, then "...".
std::string BarRuns(std::vector<int> bars, size_t most = 8);

int RunAcross(const std::vector<std::string>& files, const std::vector<std::string>& include_dirs);

}  // namespace mix
}  // namespace rn::rntune
