// rntune mix: a tune's events as a score (notes with their frames, bars, named channels), and the
// readings of a score that need no render: key, chords, drum grids.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "rntune_mix.h"
#include "tune/events.h"
#include "tune/sequencer.h"

namespace rn::rntune::mix {
namespace {

// A block whose bars are absurdly short (a tiny division under a long tune) still gets a bounded
// list; no real tune comes near it.
constexpr size_t kMostBars = 100000;

// Counts the ticks of the note that fall inside [from, to), or 0 when it lies wholly outside; a
// note from tick 90 to 200 against a bar from 96 to 192 counts 96.
double Overlap(const Note& n, uint32_t from, uint32_t to) {
  const uint32_t a = std::max(n.on_tick, from), b = std::min(n.off_tick, to);
  return b > a ? double(b - a) : 0.0;
}

}  // namespace

// Finds the last sequencer moment at or before `tick`; a tick before every moment, or no moments
// at all, gives frame 0.
uint64_t Score::FrameOf(uint32_t tick) const {
  auto moment = std::upper_bound(moments.begin(), moments.end(), tick,
                                 [](uint32_t t, const MomentAt& m) { return t < m.tick; });
  if (moment == moments.begin()) return 0;
  --moment;
  if (moment->tick == tick) return moment->frame;
  // The segment is looked up by the moment's tick, so the rest after that moment runs at the tempo
  // in force at the moment.
  auto it = std::upper_bound(tempo_map.begin(), tempo_map.end(), moment->tick,
                             [](uint32_t t, const Segment& s) { return t < s.tick; });
  // Reached only when no segment starts at or before the moment, as with an empty tempo map; the
  // moment's frame then stands alone.
  if (it == tempo_map.begin()) return moment->frame;
  --it;
  // For example, a moment at tick 960 on frame 100000, asked for tick 1056 at 0.5 frames per tick,
  // gives 100048.
  return moment->frame + uint64_t(std::llround(double(tick - moment->tick) * it->frames_per_tick));
}

// The order matters: the tempo map and the moments are built before any FrameOf call, since the
// notes' and bars' frames are read from them.
bool ReadScore(const LoadedBlock& loaded, Score* score, std::string* error) {
  tune::Tune tune;
  if (!tune::DecodeBlock(loaded.block, &tune, error)) return false;
  Score& s = *score;
  // Clears whatever an earlier read left in the score, so notes and moments never pile up across
  // calls.
  s = Score{};
  // Kept at 1 or more, so the frame rate and the bar lengths below never divide by zero.
  s.division = std::max<uint32_t>(1, tune.tick_division);
  // The sequencer's clock: ticks x tempo x 441 / (division x 10,000) frames.
  const auto frames_per_tick = [&](uint32_t tempo) {
    // A tempo of 500000 at division 96 gives 500000 x 441 / 960000 = 229.6875 frames per tick.
    return double(tempo == 0 ? tune::kDefaultTempo : tempo) * 441.0 / (double(s.division) * 10000.0);
  };
  // A segment at tick 0 always exists, so any tick finds a tempo in force.
  s.tempo_map.push_back({0, 0.0, frames_per_tick(tune::kDefaultTempo)});
  for (const tune::GlobalEvent& g : tune.globals) {
    if (g.tempo == 0) continue;  // the engine ignores it
    Score::Segment& last = s.tempo_map.back();
    // A tempo at the same tick as the last segment replaces its rate rather than adding an empty
    // segment; a tempo at tick 0 thus overrides the default.
    if (g.tick == last.tick) {
      last.frames_per_tick = frames_per_tick(g.tempo);
    } else {
      // The new segment's frame is carried on from the previous segment at its rate.
      s.tempo_map.push_back(
          {g.tick, last.frame + double(g.tick - last.tick) * last.frames_per_tick, frames_per_tick(g.tempo)});
    }
  }
  {
    // Runs the sequencer over the whole block and keeps each moment's tick and frame in order, for
    // FrameOf.
    auto sequencer = std::make_unique<tune::Sequencer>();
    sequencer->Start(loaded.block);
    tune::Moment m;
    while (sequencer->Next(&m)) s.moments.push_back({m.tick, m.frame});
  }
  const double first_tempo = tune.globals.empty() || tune.globals[0].tick != 0 ? tune::kDefaultTempo
                                                                                 : tune.globals[0].tempo;
  // The max keeps a zero tempo from dividing by zero.
  s.first_bpm = 60e6 / std::max(1.0, first_tempo);

  // Notes: a note-off (velocity 0), or a new note-on of the same pitch, ends the sounding one.
  uint32_t last_tick = 0;
  // The latest event tick over all channels ends any note that nothing turns off.
  for (int c = 0; c < 16; ++c) {
    for (const tune::NoteEvent& e : tune.channels[size_t(c)].notes) last_tick = std::max(last_tick, e.tick);
  }
  for (int c = 0; c < 16; ++c) {
    // Kept per channel, so the same pitch on two channels never ends the other's note.
    std::map<int, size_t> open;  // pitch -> index in s.notes
    for (const tune::NoteEvent& e : tune.channels[size_t(c)].notes) {
      auto it = open.find(e.note);
      if (it != open.end()) {
        // Any event of a pitch already sounding, note-on or note-off, ends it here; only then does
        // a velocity of 0 stop, and a note-on opens the next note.
        s.notes[it->second].off_tick = e.tick;
        open.erase(it);
      }
      if (e.velocity == 0) continue;
      Note n;
      n.channel = c;
      n.pitch = e.note;
      n.velocity = e.velocity;
      n.on_tick = e.tick;
      n.off_tick = last_tick;
      open[e.note] = s.notes.size();
      s.notes.push_back(n);
    }
  }
  // The sort is stable, so notes of one channel at one tick keep their event order.
  std::stable_sort(s.notes.begin(), s.notes.end(), [](const Note& a, const Note& b) {
    return a.on_tick != b.on_tick ? a.on_tick < b.on_tick : a.channel < b.channel;
  });
  uint32_t end_tick = 0;
  // Frames are filled only after the sort; end_tick, the latest note end, bounds the bars below.
  for (Note& n : s.notes) {
    n.on_frame = s.FrameOf(n.on_tick);
    n.off_frame = s.FrameOf(n.off_tick);
    end_tick = std::max(end_tick, n.off_tick);
    s.channels[size_t(n.channel)].plays = true;
  }

  // Bars: each time signature from its own tick; one that changes mid-bar cuts that bar short.
  struct Signature {
    uint32_t tick;
    int numerator, denominator;
  };
  std::vector<Signature> changes;
  int num = 4, den = 4;
  // Keeps only signatures that differ from the one in force, skipping those with a zero part.
  for (const tune::GlobalEvent& g : tune.globals) {
    if (g.numerator == 0 || g.denominator == 0) continue;
    if (g.numerator == num && g.denominator == den) continue;
    num = g.numerator;
    den = g.denominator;
    changes.push_back({g.tick, num, den});
  }
  num = den = 4;
  size_t next_change = 0;
  // Bars run from tick 0 to the last note's end, at most kMostBars of them.
  for (uint32_t tick = 0; tick < end_tick && s.bars.size() < kMostBars;) {
    while (next_change < changes.size() && changes[next_change].tick <= tick) {
      num = changes[next_change].numerator;
      den = changes[next_change].denominator;
      ++next_change;
    }
    // A bar is division x 4 x numerator / denominator ticks: 6/8 at division 96 gives 96 x 4 x 6 /
    // 8 = 288; never less than 1.
    const uint64_t length = std::max<uint64_t>(1, uint64_t(s.division) * 4 * uint64_t(num) / uint64_t(den));
    uint64_t end = uint64_t(tick) + length;
    // A signature change inside the bar ends the bar at the change, and the next bar starts there.
    if (next_change < changes.size() && changes[next_change].tick < end) end = changes[next_change].tick;
    // Clamped to the 32-bit tick range; when that leaves the end no later than the start, the loop
    // stops after this bar.
    end = std::min<uint64_t>(end, 0xFFFFFFFFu);
    Bar bar;
    bar.tick = tick;
    bar.ticks = uint32_t(end - tick);
    bar.frame = s.FrameOf(tick);
    bar.numerator = num;
    bar.denominator = den;
    s.bars.push_back(bar);
    if (end <= tick) break;
    tick = uint32_t(end);
  }

  // Channel names and drums.
  for (int c = 0; c < 16; ++c) s.channels[size_t(c)].name = "ch " + std::to_string(c + 1);
  // A named channel line from the source sets the name and the drums flag; once any is named, the
  // guessing below is skipped for all channels.
  for (size_t c = 0; c < 16; ++c) {
    if (loaded.channels[c].name.empty()) continue;
    s.channels[c].name = loaded.channels[c].name;
    s.channels[c].drums = loaded.channels[c].drums;
    s.from_source = true;
  }
  if (!s.from_source) {
    std::array<int, 16> count{}, first_pitch{};
    std::array<bool, 16> one_pitch;
    one_pitch.fill(true);
    for (const Note& n : s.notes) {
      const size_t c = size_t(n.channel);
      if (count[c]++ == 0) first_pitch[c] = n.pitch;
      else if (n.pitch != first_pitch[c]) one_pitch[c] = false;
    }
    // Index 9 is the channel shown as "ch 10"; otherwise 8 notes or more, all on one pitch, make a
    // drum channel.
    for (size_t c = 0; c < 16; ++c) s.channels[c].drums = c == 9 || (count[c] >= 8 && one_pitch[c]);
  }
  return true;
}

// Drum channels are skipped; each note adds its ticks inside [from, to) to its pitch class.
std::array<double, 12> PitchClasses(const Score& score, uint32_t from, uint32_t to) {
  std::array<double, 12> w{};
  for (const Note& n : score.notes) {
    if (score.channels[size_t(n.channel)].drums) continue;
    w[n.pitch % 12] += Overlap(n, from, to);
  }
  return w;
}

// Tries all 24 keys: the weights are rotated so index i is i semitones above the tonic and
// Pearson-correlated with the profile; the highest r wins, ties going to the earlier key.
Key EstimateKey(const std::array<double, 12>& weights) {
  static const double kMajor[12] = {6.35, 2.23, 3.48, 2.33, 4.38, 4.09, 2.52, 5.19, 2.39, 3.66, 2.29, 2.88};
  static const double kMinor[12] = {6.33, 2.68, 3.52, 5.38, 2.60, 3.53, 2.54, 4.75, 3.98, 2.69, 3.34, 3.17};
  const auto correlate = [&](const double* profile, int tonic) {
    double mx = 0, my = 0;
    for (int i = 0; i < 12; ++i) mx += weights[size_t(i)], my += profile[i];
    mx /= 12, my /= 12;
    double sxy = 0, sxx = 0, syy = 0;
    for (int i = 0; i < 12; ++i) {
      const double x = weights[size_t((i + tonic) % 12)] - mx, y = profile[i] - my;
      sxy += x * y, sxx += x * x, syy += y * y;
    }
    // All-equal weights, such as a tune with no pitched notes, give r 0 for every key, so the
    // result is C major with r 0.
    return sxx > 0 ? sxy / std::sqrt(sxx * syy) : 0.0;
  };
  Key best;
  // Below any correlation, so the first key tried is always taken.
  best.correlation = -2;
  for (int tonic = 0; tonic < 12; ++tonic) {
    for (bool minor : {false, true}) {
      const double r = correlate(minor ? kMinor : kMajor, tonic);
      if (r > best.correlation) best = {tonic, minor, r};
    }
  }
  return best;
}

std::string KeyName(const Key& key) {
  static const char* kNames[12] = {"C", "C#", "D", "Eb", "E", "F", "F#", "G", "Ab", "A", "Bb", "B"};
  // The tonic must be a pitch class 0..11.
  return std::string(kNames[key.tonic]) + (key.minor ? " minor" : " major");
}

// Notes are sorted by on tick, so the scan stops at the first note starting at or after the bar's
// end.
Chord ChordOfBar(const Score& score, const Bar& bar) {
  const uint32_t from = bar.tick, to = bar.tick + bar.ticks;
  std::array<double, 12> w{}, bass{};
  double total = 0;
  for (const Note& n : score.notes) {
    if (n.on_tick >= to) break;
    if (score.channels[size_t(n.channel)].drums) continue;
    const double d = Overlap(n, from, to);
    if (d <= 0) continue;
    w[n.pitch % 12] += d;
    total += d;
    if (n.pitch < 52) bass[n.pitch % 12] += d;  // below E3: the bass register names the root
  }
  Chord best;
  if (total <= 0) return best;
  // Starting at 0, a triad is taken only when its value is positive; otherwise the bar has no
  // chord.
  double best_score = 0;
  for (int root = 0; root < 12; ++root) {
    for (bool minor : {false, true}) {
      const int third = (root + (minor ? 3 : 4)) % 12, fifth = (root + 7) % 12;
      // With C, E and G sounding 96 ticks each (total 288), C major scores (288 - 0) / 288 = 1,
      // while A minor has A, C, E for 192 inside and 96 outside: (192 - 28.8) / 288 = 0.567.
      double in = w[size_t(root)] + w[size_t(third)] + w[size_t(fifth)];
      const double out = total - in;
      in += 0.5 * bass[size_t(root)];
      // A tie goes to the triad with the stronger root.
      const double value = (in - 0.3 * out) / total + 1e-6 * w[size_t(root)] / total;
      if (value > best_score) best_score = value, best = {root, minor};
    }
  }
  return best;
}

std::string Degree(const Chord& chord, const Key& key) {
  static const char* kDegrees[12] = {"I", "bII", "II", "bIII", "III", "IV", "#IV", "V", "bVI", "VI", "bVII", "VII"};
  if (chord.root < 0) return "-";
  std::string name = kDegrees[(chord.root - key.tonic + 12) % 12];
  if (chord.minor) {
    for (char& ch : name)
      if (ch == 'I' || ch == 'V') ch = char(ch - 'A' + 'a');
  }
  return name;
}

// A step is a sixteenth, a quarter of the division; 4/4 at division 96 is 384 / 24 = 16 steps.
std::string DrumSteps(const Score& score, int channel, const Bar& bar) {
  const double step = score.division / 4.0;
  const int steps = std::max(1, int(std::lround(bar.ticks / step)));
  std::string grid(size_t(steps), '.');
  bool any = false;
  for (const Note& n : score.notes) {
    if (n.on_tick >= bar.tick + bar.ticks) break;
    // Notes of other channels, and those sounding from before the bar, are passed over.
    if (n.channel != channel || n.on_tick < bar.tick) continue;
    // Swing delays a step by at most a quarter of it: rounding puts it back on its step.
    const long at = std::lround((n.on_tick - bar.tick) / step);
    // A late hit that rounds to the next bar's downbeat is clamped onto the last step.
    grid[size_t(std::clamp<long>(at, 0, steps - 1))] = 'x';
    any = true;
  }
  return any ? grid : "";
}

// Sorts and drops repeated bars, then collapses consecutive numbers: {3, 4, 5, 6, 9} gives "3-6,
// 9".
std::string BarRuns(std::vector<int> bars, size_t most) {
  std::sort(bars.begin(), bars.end());
  bars.erase(std::unique(bars.begin(), bars.end()), bars.end());
  std::string text;
  size_t runs = 0;
  for (size_t i = 0; i < bars.size();) {
    size_t j = i;
    while (j + 1 < bars.size() && bars[j + 1] == bars[j] + 1) ++j;
    // Once `most` runs are written, the next one is replaced by ", ..." and the rest are dropped.
    if (runs++ == most) {
      text += ", ...";
      break;
    }
    if (!text.empty()) text += ", ";
    text += std::to_string(bars[i]);
    if (j > i) text += "-" + std::to_string(bars[j]);
    i = j + 1;
  }
  return text;
}

}  // namespace rn::rntune::mix
