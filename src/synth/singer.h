// The singing voice of channel 16: a glottal source and formant resonators that sing a text
// syllable by syllable.
#pragma once

#include <cstdint>

#include "synth/dsp.h"
#include "synth/envelope.h"
#include "synth/lfo.h"
#include "synth/params.h"
#include "synth/phonemes.h"
#include "synth/voice.h"  // ChannelContext

namespace rn::synth {

// One singer: monophonic, legato between notes, each note-on taking the next syllable of the
// selected text.
class Singer {
 public:
  Singer();
  void Reset();
  // Selects a text (NUL-ended, read in place) and starts again at its first syllable.
  void SelectText(const char* text);
  void NoteOn(const uint8_t* patch, int note, int velocity, float glide_from);
  void NoteOff(int note);
  // Bends the pitch by `semitones` from now on (moving there over a few milliseconds); a glide
  // goes on underneath, so the bend offsets wherever the glide has got to.
  void PitchBend(float semitones) { bend_target_ = semitones; }
  // Adds n (at most kBlockFrames) frames; returns false while the singer is silent.
  bool Render(const ChannelContext& channel, float* left, float* right, int n);
  bool active() const { return active_; }
  // The level of the singer's envelope (0..1): what a strip ducked by channel 16 follows.
  float loudness() const { return active_ ? env_.level() : 0.0f; }
  int note() const { return note_; }
  // The pitch of the notes, gliding, without the bend (the glide of the next note starts here).
  float pitch() const { return pitch_; }

 private:
  // kRest: silence until the note ends (what follows a reduced syllable's short vowel).
  enum class Part : uint8_t { kSteady, kClosure, kBurst, kAspiration, kSustain, kRest };
  struct Segment {
    const Phoneme* ph;
    const Phoneme* formants;  // whose formants sound (a vowel for aspiration)
    Part part;
    int frames;  // negative: until the note ends
  };
  struct Resonator {
    float a = 0, b = 0, c = 0, y1 = 0, y2 = 0;
    void Set(float hz, float bw);
    float Process(float x) {
      const float y = a * x + b * y1 + c * y2;
      y2 = y1;
      y1 = y;
      return y;
    }
  };
  // The inverse of a resonator: a zero of the spectrum, unit gain at 0 Hz.
  struct Antiresonator {
    float a = 1, b = 0, c = 0, x1 = 0, x2 = 0;
    void Set(float hz, float bw);
    float Remove(float x) {
      const float y = a * x + b * x1 + c * x2;
      x2 = x1;
      x1 = x;
      return y;
    }
  };
  static constexpr int kMaxSegments = 24;

  // Reads the next syllable of the text into `out`; returns its phoneme count, 0 for a tie ("_").
  // Sets reduced_ when the syllable carries the mark "~".
  int NextSyllable(const Phoneme** out, bool* tie);
  // Adds a reduced syllable's short vowel, its closing sounds and what fills the rest of its note.
  void AddReduced();
  void AddSegment(const Phoneme* ph, const Phoneme* formants, Part part, float ms);
  // Adds the segments of consonants [from, to) of `list`, squeezed together into at most
  // `max_ms`; `after_silence` shortens a stop's closure, which is silent anyway.
  void AddConsonants(const Phoneme* const* list, int from, int to, const Phoneme* vowel,
                     bool after_silence, float max_ms);
  void EnterSegment();
  // Decides drift_to_ and drift_amount_ from the nucleus and the coda; called wherever they change.
  void DecideDrift();
  // Runs the formant resonators over n samples of `source` (with the breath that enters after
  // F2, lane 2 of `breath`) into out[i][1]; both inputs hold kTractLag entries more than n.
  void RunTract(const float* source, const float (*breath)[4], float (*out)[2], int n);

  const char* text_ = " ";
  int cursor_ = 0;

  Segment segments_[kMaxSegments];
  int segment_count_ = 0, segment_ = 0, segment_left_ = 0;
  const Phoneme* coda_[kMaxSyllablePhonemes];
  int coda_count_ = 0;
  const Phoneme* nucleus_ = nullptr;
  // Where a held vowel drifts (nullptr: nowhere) and how far (see DecideDrift).
  const Phoneme* drift_to_ = nullptr;
  float drift_amount_ = 0;

  bool active_ = false, gate_ = false, releasing_ = false, first_block_ = true;
  bool in_coda_ = false;  // singing the closing consonants after a note-off
  bool reduced_ = false;  // the syllable read last is marked "~": a reduced one
  const uint8_t* patch_ = nullptr;
  float base_[kPatchParams] = {};
  int note_ = 60;
  float velocity_ = 0;
  float pitch_ = 60, target_pitch_ = 60, glide_seconds_ = 0;

  // Targets of the current segment and the smoothed values that follow them.
  float target_f_[3] = {}, cur_f_[3] = {}, target_b_[3] = {}, cur_b_[3] = {};
  float target_voice_ = 0, voice_ = 0, target_fric_ = 0, fric_ = 0, target_asp_ = 0, asp_ = 0;
  // How far each level may move in one frame: vowels ramp in and out, noise starts faster.
  float voice_rate_ = 1, noise_rate_ = 1;
  float fric_hz_ = 4000, fric_bw_ = 2000;
  // The nasal murmur: how much of the nasal zero is in (0..1), where it sits, how fast formants
  // follow their targets.
  float nasal_ = 0, target_nasal_ = 0, zero_hz_ = 1000, zero_bw_ = 250;
  float follow_seconds_[2] = {0.015f, 0.015f};  // F1 and the bandwidths; F2 and F3
  float bend_ = 0, bend_target_ = 0;

  Envelope env_;
  Lfo vibrato_;
  float note_time_ = 0;
  float held_seconds_ = 0;  // how long the current segment has sounded
  // How long the current note has been held and the one before it was; the consonants' stretch
  // that follows from them.
  float gate_seconds_ = 0, last_note_seconds_ = 0.2f, stretch_ = 1;
  float glottal_phase_ = 0, last_flow_ = 0, jitter_ = 0, shimmer_ = 1, tilt_ = 0;
  float amp_gain_ = 0;
  static constexpr int kFormants = 7;
  static constexpr int kTractLag = 6;  // the wavefront's last resonator is this many samples behind
  Resonator formant_[kFormants];
  Antiresonator zero_;
  // What the formants, the nasal zero and the two lifts were last set to (frequency, bandwidth).
  float set_for_[kFormants + 3][2];
  bool Moved(int filter, float hz, float bw) {
    if (hz == set_for_[filter][0] && bw == set_for_[filter][1]) return false;
    set_for_[filter][0] = hz;
    set_for_[filter][1] = bw;
    return true;
  }
  Biquad fric_filter_, presence_, lift_[2];
  Noise noise_;
};

}  // namespace rn::synth
