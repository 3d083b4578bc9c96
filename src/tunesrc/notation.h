// The small words of the note language: note names, durations, gates, velocity suffixes, bends.
#pragma once

#include <cstdint>
#include <string>

namespace rn::tunesrc {

// "C4" = 60, "Eb3", "F#-1" = 6, "n60" = 60. Octaves are scientific: C4 is middle C.
bool ParseNoteName(const std::string& text, int* note);
std::string NoteName(int note);  // "C4", "Eb3" (flats), "F#-1" never: sharps only for F, C, G

// What may follow a note name: ":100" (velocity), "!" (accent), "?" (ghost), "~" (tie into the
// next note of the same pitch), in that order.
struct NoteSuffix {
  int velocity = 0;  // 0: none given
  bool accent = false, ghost = false, tie = false;
};
bool ParseSuffix(const std::string& text, NoteSuffix* suffix);
// A note with its suffix: "C4:90~".
bool ParseNoteToken(const std::string& text, int* note, NoteSuffix* suffix);
// The velocity a suffix gives a note whose stream velocity is `velocity`: an accent adds 24 (at
// most 127), a ghost halves it.
int SuffixVelocity(const NoteSuffix& suffix, int velocity);
inline constexpr int kAccent = 24;

// Durations: w h q e s (whole to sixteenth) with dots ("q.", "e..") and "3" for triplets
// ("e3"); "1/16", "3/8", "1/8." and "1/4T"; "86t" (ticks); "2bars" or "1bar"; sums "h+e";
// a trailing "~" ties. kNotDuration when the word is no duration at all; kBad, with *why, when
// it is one that cannot be (a triplet that is no whole number of ticks).
enum class DurationStatus { kDuration, kNotDuration, kBad };
DurationStatus ParseDuration(const std::string& text, int64_t division, int64_t bar_ticks,
                             int64_t* ticks, bool* tie, std::string* why);
// A duration in the words above, shortest form first ("q", "e.", "1/16T", "86t").
std::string DurationName(int64_t ticks, int64_t division);

// How long a note sounds out of its duration: a share ("90%"), a fixed length ("40t", "e"), or the
// duration less a little ("-10t").
struct Gate {
  enum Kind { kPercent, kFixed, kLess } kind = kPercent;
  double value = 90.0;  // percent, or ticks
};
bool ParseGate(const std::string& text, int64_t division, int64_t bar_ticks, Gate* gate, std::string* why);
int64_t GateTicks(const Gate& gate, int64_t duration);  // at least 1

// Pitch bend: "+50%" .. "-100%" of the range, or 0..16383 as stored (8192 = centre).
bool ParseBend(const std::string& text, int* value, std::string* why);

}  // namespace rn::tunesrc
