// Build tool: composes the six tune blocks of the disc and writes them, checked, as one C++ source.
//
// Each tune is a short piece for bass, pad, arpeggio, lead and drums over a chord progression of
// its own, in its own key, tempo and sound, so that every track is clearly itself.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "synth/params.h"
#include "tune/checker.h"
#include "tune/events.h"
#include "tune/writer.h"

namespace {

using namespace rn::tune;
namespace p = rn::synth::p;
namespace g = rn::synth::g;

constexpr uint32_t kDivision = 96;  // ticks per quarter note
constexpr uint32_t kBar = 4 * kDivision;

PatchRecord Neutral() {
  PatchRecord r;
  r.params = rn::synth::NeutralPatch();
  auto& b = r.params;
  b[p::kOscLevel] = 110;
  b[p::kFilterCutoff] = 127;
  for (int f = 0; f < 2; ++f) b[p::kFilterKeyTrack + f * p::kFilterStride] = 64;
  b[p::kFilterBalance] = 64;
  const int env_defaults[5] = {2, 60, 100, 30, 0};
  for (int i = 0; i < 5; ++i) b[p::kEnv1 + i] = b[p::kEnv2 + i] = uint8_t(env_defaults[i]);
  b[p::kLfo1 + p::kLfoRate] = b[p::kLfo2 + p::kLfoRate] = 60;
  b[p::kPolyphony] = 0;
  b[p::kVolume] = 100;
  b[p::kVelocityAmp] = 80;
  b[p::kChorusRate] = 40;
  b[p::kChorusDepth] = 40;
  b[p::kCompRatio] = 40;
  b[p::kCompSpeed] = 64;
  return r;
}

PatchRecord Patch(std::initializer_list<std::pair<int, int>> settings,
                  std::vector<Modulation> modulations = {}) {
  PatchRecord r = Neutral();
  for (auto [index, value] : settings) r.params[size_t(index)] = uint8_t(value);
  r.modulations = std::move(modulations);
  return r;
}

// The instruments: program numbers index this list in every tune.
enum Program { kBass, kPad, kArp, kLead, kKick, kHat, kBell, kVoice, kProgramCount };

std::vector<PatchRecord> Instruments(int flavour) {
  const int bright = 70 + flavour * 6;
  std::vector<PatchRecord> v(kProgramCount);
  v[kBass] = Patch({{p::kOscWave, 0}, {p::kOscLevel, 100}, {p::kOscRing, 70},  // sub octave
                    {p::kFilterType, 5}, {p::kFilterCutoff, 40 + flavour * 3}, {p::kFilterResonance, 50},
                    {p::kFilterEnvAmount, 92}, {p::kEnv2 + 1, 38}, {p::kEnv2 + 2, 10},
                    {p::kEnv1 + 3, 20}, {p::kPolyphony, 1}, {p::kGlideTime, 14}, {p::kGlideMode, 100},
                    {p::kVolume, 104}, {p::kReverbSend, 6}});
  v[kPad] = Patch({{p::kOscWave, 0}, {p::kOscLevel, 90}, {p::kOscUnison, 90},
                   {p::kOscWave + 8, 1}, {p::kOscLevel + 8, 70}, {p::kOscDetune + 8, 71},
                   {p::kOscWidth + 8, 40}, {p::kFilterType, 1}, {p::kFilterCutoff, bright},
                   {p::kFilterResonance, 20}, {p::kFilterEnvAmount, 76}, {p::kEnv1, 60},
                   {p::kEnv1 + 2, 110}, {p::kEnv1 + 3, 70}, {p::kEnv2, 70}, {p::kEnv2 + 1, 80},
                   {p::kLfo1, 0}, {p::kLfo1 + p::kLfoRate, 30}, {p::kLfo1 + p::kLfoDepth, 20},
                   {p::kChorusMix, 70}, {p::kVolume, 78}, {p::kReverbSend, 70}, {p::kDelaySend, 10}},
                  {{rn::synth::kSrcLfo1, 74, uint8_t(p::kFilterCutoff)}});
  v[kArp] = Patch({{p::kOscWave, 1}, {p::kOscWidth, 30}, {p::kOscLevel, 100},
                   {p::kOscWave + 8, 0}, {p::kOscLevel + 8, 50}, {p::kOscTranspose + 8, 76},
                   {p::kFilterType, 1}, {p::kFilterCutoff, 60}, {p::kFilterResonance, 60},
                   {p::kFilterEnvAmount, 100}, {p::kEnv2 + 1, 34}, {p::kEnv2 + 2, 0},
                   {p::kEnv1 + 1, 44}, {p::kEnv1 + 2, 0}, {p::kEnv1 + 3, 30}, {p::kVolume, 84},
                   {p::kPan, 50}, {p::kReverbSend, 40}, {p::kDelaySend, 60}});
  v[kLead] = Patch({{p::kOscWave, 0}, {p::kOscLevel, 100}, {p::kOscWave + 8, 0},
                    {p::kOscLevel + 8, 90}, {p::kOscDetune + 8, 70}, {p::kFilterType, 5},
                    {p::kFilterCutoff, 78}, {p::kFilterResonance, 40}, {p::kFilterEnvAmount, 84},
                    {p::kEnv2 + 1, 50}, {p::kEnv2 + 2, 60}, {p::kEnv1, 6}, {p::kEnv1 + 3, 40},
                    {p::kLfo1, 0}, {p::kLfo1 + p::kLfoRate, 70}, {p::kLfo1 + p::kLfoDelay, 60},
                    {p::kLfo1 + p::kLfoDepth, 14}, {p::kPolyphony, 1}, {p::kGlideTime, 20},
                    {p::kGlideMode, 100}, {p::kDistType, 1}, {p::kDistDrive, 30}, {p::kDistMix, 50},
                    {p::kVolume, 90}, {p::kPan, 76}, {p::kReverbSend, 50}, {p::kDelaySend, 46}},
                   {{rn::synth::kSrcController1, 90, uint8_t(p::kFilterCutoff)}});
  v[kKick] = Patch({{p::kOscWave, 3}, {p::kOscLevel, 127}, {p::kEnv2Pitch, 88}, {p::kEnv2, 0},
                    {p::kEnv2 + 1, 18}, {p::kEnv2 + 2, 0}, {p::kEnv1, 0}, {p::kEnv1 + 1, 40},
                    {p::kEnv1 + 2, 0}, {p::kEnv1 + 3, 24}, {p::kDistType, 1}, {p::kDistDrive, 40},
                    {p::kDistMix, 60}, {p::kVolume, 112}, {p::kPhaseMode, 0}});
  v[kHat] = Patch({{p::kOscWave, 4}, {p::kOscLevel, 100}, {p::kFilterType, 3},
                   {p::kFilterCutoff, 110}, {p::kFilterResonance, 30}, {p::kEnv1, 0},
                   {p::kEnv1 + 1, 22}, {p::kEnv1 + 2, 0}, {p::kEnv1 + 3, 18}, {p::kVolume, 70},
                   {p::kPan, 80}, {p::kReverbSend, 20}});
  v[kBell] = Patch({{p::kOscWave, 3}, {p::kOscLevel, 100}, {p::kOscWave + 8, 3},
                    {p::kOscTranspose + 8, 64 + 19}, {p::kOscLevel + 8, 0}, {p::kOscPm, 60},
                    {p::kEnv1, 0}, {p::kEnv1 + 1, 70}, {p::kEnv1 + 2, 0}, {p::kEnv1 + 3, 60},
                    {p::kVolume, 80}, {p::kPan, 40}, {p::kReverbSend, 80}, {p::kDelaySend, 50}});
  // The singer on channel 16: a light, breathy voice with a late vibrato.
  v[kVoice] = Patch({{p::kSingBreath, 36}, {p::kSingFormantShift, 74}, {p::kSingConsonants, 64},
                     {p::kOscTranspose, 64}, {p::kEnv1, 12}, {p::kEnv1 + 2, 110}, {p::kEnv1 + 3, 36},
                     {p::kLfo1, 0}, {p::kLfo1 + p::kLfoRate, 64}, {p::kLfo1 + p::kLfoDelay, 50},
                     {p::kLfo1 + p::kLfoDepth, 12}, {p::kGlideTime, 10}, {p::kVolume, 104},
                     {p::kReverbSend, 64}, {p::kDelaySend, 24}});
  return v;
}

std::vector<uint8_t> GlobalParams(int flavour) {
  std::vector<uint8_t> gp(kGlobalParamCount, 0);
  gp[g::kMasterAttenuation] = 0;
  gp[g::kReverbLevel] = uint8_t(50 + flavour * 4);
  gp[g::kReverbDecay] = uint8_t(64 + flavour * 5);
  gp[g::kReverbPreDelay] = 20;
  gp[g::kReverbDamping] = 60;
  gp[g::kReverbLowCut] = 30;
  gp[g::kReverbSize] = 90;
  gp[g::kReverbModulation] = 40;
  gp[g::kDelayLevel] = 40;
  gp[g::kDelayTimeLeft] = 60;
  gp[g::kDelayTimeRight] = 80;
  gp[g::kDelayFeedback] = 50;
  gp[g::kDelayDamping] = 60;
  gp[g::kDelayPingPong] = 100;
  gp[g::kDelayToReverb] = 30;
  gp[g::kMasterLowCut] = 10;
  gp[g::kMasterHighCut] = 0;
  gp[g::kCompThreshold] = 60;
  gp[g::kCompRatio] = 40;
  gp[g::kCompAttack] = 20;
  gp[g::kCompRelease] = 60;
  gp[g::kCompMakeup] = 40;
  return gp;
}

struct Style {
  uint32_t tempo;           // microseconds per quarter note
  int key;                  // MIDI note of the tonic in the bass octave
  std::vector<int> chords;  // scale-degree roots (semitones above the key), one per bar
  bool minor;
  int bars;
  int arp_pattern;  // 0 up, 1 up-down, 2 broken
  int lead_seed;
  bool bells;
  std::vector<std::string> texts;  // sung on channel 16 when there are any
};

void Note(ChannelEvents& ch, uint32_t tick, uint32_t length, int note, int velocity) {
  ch.notes.push_back({tick, uint8_t(note), uint8_t(velocity)});
  ch.notes.push_back({tick + length, uint8_t(note), 0});
}

Tune Compose(const Style& s, int flavour) {
  Tune t;
  t.tick_division = kDivision;
  t.globals.push_back({0, s.tempo, 4, 4, 8});
  t.global_params = GlobalParams(flavour);
  t.patches = Instruments(flavour);
  const int third = s.minor ? 3 : 4;
  const int programs[] = {kBass, kPad, kArp, kLead, kKick, kHat};
  for (int c = 0; c < 6; ++c) t.channels[size_t(c)].programs.push_back({0, uint8_t(programs[c])});
  if (s.bells) t.channels[6].programs.push_back({0, kBell});
  if (!s.texts.empty()) {
    t.texts = s.texts;
    t.channels[15].programs.push_back({0, kVoice});
  }

  uint32_t rng = uint32_t(s.lead_seed) * 2654435761u + 1;
  auto next = [&rng](uint32_t n) {
    rng ^= rng << 13, rng ^= rng >> 17, rng ^= rng << 5;
    return rng % n;
  };
  const int scale_minor[] = {0, 2, 3, 5, 7, 8, 10}, scale_major[] = {0, 2, 4, 5, 7, 9, 11};
  const int* scale = s.minor ? scale_minor : scale_major;
  int lead_step = 4;

  for (int bar = 0; bar < s.bars; ++bar) {
    const uint32_t t0 = uint32_t(bar) * kBar;
    const int root = s.key + s.chords[size_t(bar) % s.chords.size()];
    const int chord[3] = {root, root + third, root + 7};
    // Bass: root on the beats, a fifth on the last eighth.
    for (int beat = 0; beat < 4; ++beat)
      Note(t.channels[0], t0 + uint32_t(beat) * kDivision, kDivision - 10, root, beat == 0 ? 110 : 92);
    Note(t.channels[0], t0 + 3 * kDivision + kDivision / 2, kDivision / 2 - 6, root + 7, 84);
    // Pad: the chord an octave and more up, held for the bar.
    for (int n : chord) Note(t.channels[1], t0, kBar - 4, n + 24, 70);
    // Arpeggio in sixteenths after the first four bars.
    if (bar >= 2) {
      for (int i = 0; i < 16; ++i) {
        int idx = s.arp_pattern == 0 ? i % 3 : s.arp_pattern == 1 ? (i % 4 == 3 ? 1 : i % 4) : (i * 2) % 3;
        const int octave = (i / 3) % 2;
        Note(t.channels[2], t0 + uint32_t(i) * (kDivision / 4), kDivision / 4 - 4,
             chord[idx] + 36 + 12 * octave, i % 4 == 0 ? 96 : 70);
      }
    }
    // Lead in the second half: a walk over the scale, a note per beat or two.
    if (bar >= s.bars / 2) {
      t.channels[3].controllers[0].push_back({t0, uint8_t(20 + (bar * 13) % 90)});
      for (int beat = 0; beat < 4;) {
        const int len = next(3) == 0 ? 2 : 1;
        lead_step += int(next(5)) - 2;
        lead_step = std::max(0, std::min(13, lead_step));
        const int note = s.key + 36 + scale[lead_step % 7] + 12 * (lead_step / 7);
        Note(t.channels[3], t0 + uint32_t(beat) * kDivision, uint32_t(len) * kDivision - 12, note, 100);
        beat += len;
      }
    }
    // Drums: four on the floor from bar 2, eighth hats.
    if (bar >= 1) {
      for (int beat = 0; beat < 4; ++beat) Note(t.channels[4], t0 + uint32_t(beat) * kDivision, 40, 36, 120);
      for (int e = 0; e < 8; ++e)
        Note(t.channels[5], t0 + uint32_t(e) * (kDivision / 2), 20, 80, e % 2 ? 100 : 60);
    }
    if (s.bells && bar % 2 == 0) Note(t.channels[6], t0 + 2 * kDivision, kDivision * 2, chord[2] + 48, 90);
    // The singer: two syllables a bar over the chord, a new text every four bars.
    if (!s.texts.empty() && bar >= 4) {
      auto& voice = t.channels[15];
      if (bar % 4 == 0)
        voice.controllers[3].push_back({t0, uint8_t((bar / 4 - 1) % int(s.texts.size()))});
      Note(voice, t0, 2 * kDivision - 20, chord[1] + 24, 100);
      Note(voice, t0 + 2 * kDivision, 2 * kDivision - 20, chord[bar % 2 ? 2 : 0] + 24, 96);
    }
  }
  // A final chord, let ring.
  const uint32_t end = uint32_t(s.bars) * kBar;
  for (int n : {s.key, s.key + 7, s.key + 12}) Note(t.channels[1], end, 2 * kBar, n + 24, 80);
  Note(t.channels[0], end, 2 * kBar, s.key, 100);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: make_tunes OUTPUT.cpp [BLOCK_DIR]\n"
                         "  BLOCK_DIR: also write each block as tuneN.rnt, for rntune\n");
    return 2;
  }
  // Key (bass octave), tempo, chords, mode and a few choices per tune.
  const Style styles[6] = {
      {413793, 45, {0, 8, 3, 10}, true, 16, 0, 1, false, {}},  // A minor, 145 bpm
      {454545, 48, {0, 9, 5, 7}, false, 16, 1, 2, true, {"sIg-nVl gar-dVn", "la la lu la"}},  // C major
      {434782, 38, {0, 5, 10, 3}, true, 12, 2, 3, true, {}},   // D minor, slower feel
      {428571, 40, {0, 3, 8, 10}, true, 16, 1, 4, false, {}},  // E minor
      {371519, 41, {0, 5, 9, 7}, false, 16, 0, 5, false, {"naIt A-rkeId", "gou gou _"}},  // F major
      {451127, 43, {0, 10, 8, 7}, true, 16, 2, 6, true, {"ju faund mi", "lAn-tVrn koud _"}},  // G minor, hidden
  };
  std::ostringstream out;
  out << "// Generated by make_tunes; do not edit.\n#include <cstddef>\n#include <cstdint>\n\n"
         "#include \"tunes/tunes.h\"\n\nnamespace rn::tunes {\n\n";
  std::vector<uint8_t> all;
  size_t offsets[6], lengths[6];
  for (int i = 0; i < 6; ++i) {
    std::vector<uint8_t> block;
    std::string error;
    if (!WriteBlock(Compose(styles[i], i), &block, &error)) {
      std::fprintf(stderr, "make_tunes: tune %d: %s\n", i + 1, error.c_str());
      return 1;
    }
    // Checked as the library reads them: without a length.
    const auto findings = CheckBlock(block.data(), block.size(), {.read_without_length = true});
    if (!findings.empty()) {
      for (const auto& f : findings) std::fprintf(stderr, "make_tunes: tune %d: %s\n", i + 1, FormatFinding(f).c_str());
      return 1;
    }
    if (argc == 3) {
      const std::string path = std::string(argv[2]) + "/tune" + std::to_string(i + 1) + ".rnt";
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(block.data()),
                                                  std::streamsize(block.size()));
    }
    offsets[i] = all.size();
    lengths[i] = block.size();
    all.insert(all.end(), block.begin(), block.end());
  }
  out << "// The six blocks back to back, tune 1 first.\nalignas(16) const uint8_t kTuneData[] = {";
  for (size_t i = 0; i < all.size(); ++i) out << (i % 24 ? "" : "\n") << unsigned(all[i]) << ",";
  out << "\n};\n\nconst TuneBlock kTunes[6] = {\n";
  for (int i = 0; i < 6; ++i) out << "    {kTuneData + " << offsets[i] << ", " << lengths[i] << "},\n";
  out << "};\n\n}  // namespace rn::tunes\n";
  const std::string text = out.str();
  std::ifstream old(argv[1], std::ios::binary);
  const std::string previous((std::istreambuf_iterator<char>(old)), std::istreambuf_iterator<char>());
  if (previous != text) std::ofstream(argv[1], std::ios::binary) << text;
  return 0;
}
