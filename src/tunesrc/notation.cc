// The small words of the note language.
#include "tunesrc/notation.h"

#include <cctype>
#include <cmath>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace rn::tunesrc {
namespace {

// Pitch classes of the seven letters, indexed by letter minus 'A', so C is 0 and A is 9 within the
// octave.
constexpr int kPitchClass[7] = {9, 11, 0, 2, 4, 5, 7};  // A B C D E F G

// True only for one to nine digits in [from, to); nine digits stay below 10^9, so atoi and atoll
// on them cannot overflow.
bool Digits(const std::string& s, size_t from, size_t to) {
  if (from >= to || to - from > 9) return false;
  for (size_t i = from; i < to; ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// Length of the note name at the start of `s`, or 0.
size_t NoteNameLength(const std::string& s, int* note) {
  // The "n" form takes up to three digits after the 'n' (the end < 4 bound), and the number is the
  // note: "n60" gives 60 with length 3, while "n200" fails the 127 check.
  if (s.size() >= 2 && s[0] == 'n') {
    size_t end = 1;
    while (end < s.size() && std::isdigit(static_cast<unsigned char>(s[end])) && end < 4) ++end;
    if (end == 1) return 0;
    const int n = std::atoi(s.substr(1, end - 1).c_str());
    if (n > 127) return 0;
    *note = n;
    return end;
  }
  // The letter form is a letter, an optional '#' or 'b', an optional '-', then exactly one octave
  // digit.
  if (s.empty() || s[0] < 'A' || s[0] > 'G') return 0;
  int pitch = kPitchClass[s[0] - 'A'];
  size_t i = 1;
  if (i < s.size() && (s[i] == '#' || s[i] == 'b')) pitch += s[i] == '#' ? 1 : -1, ++i;
  const bool negative = i < s.size() && s[i] == '-';
  if (negative) ++i;
  if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return 0;
  const int octave = (s[i] - '0') * (negative ? -1 : 1);
  ++i;
  // "F#-1": pitch 5 + 1 = 6, octave -1, so (−1 + 1) * 12 + 6 = 6; "Eb3" is 4 * 12 + 3 = 51; "Cb-1"
  // comes to -1 and is refused.
  const int n = (octave + 1) * 12 + pitch;
  if (n < 0 || n > 127) return 0;
  *note = n;
  return i;
}

// Yields the value as num/den quarter notes, which the caller multiplies by division; "Nt" and
// "Nbars" return early with den = division so that multiply yields N or N * bar_ticks ticks, and
// they take no dots or triplet mark.
bool ParseNoteValue(const std::string& part, int64_t division, int64_t bar_ticks, int64_t* num,
                    int64_t* den) {
  // In quarter notes as num/den.
  size_t i = 0;
  int64_t n = 0, d = 1;
  static const char kLetters[] = "whqes";
  static const int64_t kQuarters[][2] = {{4, 1}, {2, 1}, {1, 1}, {1, 2}, {1, 4}};
  // strchr also matches the terminating NUL, so the *at != 0 test keeps a NUL first character out
  // of the letter table.
  if (const char* at = part.empty() ? nullptr : std::strchr(kLetters, part[0]); at != nullptr && *at != 0) {
    n = kQuarters[at - kLetters][0];
    d = kQuarters[at - kLetters][1];
    i = 1;
  } else {
    size_t j = 0;
    while (j < part.size() && std::isdigit(static_cast<unsigned char>(part[j]))) ++j;
    // Also fails when no digit leads, so a word such as "x" or an empty part is no duration.
    if (!Digits(part, 0, j)) return false;
    const int64_t a = std::atoll(part.substr(0, j).c_str());
    const std::string rest = part.substr(j);
    if (rest == "t") {
      *num = a, *den = division;
      return true;
    }
    if (rest == "bar" || rest == "bars") {
      *num = a * bar_ticks, *den = division;
      return true;
    }
    if (rest.empty() || rest[0] != '/') return false;
    size_t k = j + 1;
    while (k < part.size() && std::isdigit(static_cast<unsigned char>(part[k]))) ++k;
    if (!Digits(part, j + 1, k)) return false;
    const int64_t b = std::atoll(part.substr(j + 1, k - j - 1).c_str());
    // Zero on either side is refused; "3/8" becomes 12/8 quarters, that is 1.5.
    if (a == 0 || b == 0) return false;
    n = 4 * a, d = b;
    i = k;
  }
  int64_t dots_n = 1, dots_d = 1;
  int dots = 0;
  while (i < part.size() && part[i] == '.') ++dots, ++i;
  // One dot adds half (3/2), two dots add three quarters (7/4): "q." is 3/2 and "e.." is 7/8 of a
  // quarter.
  if (dots == 1) dots_n = 3, dots_d = 2;
  if (dots == 2) dots_n = 7, dots_d = 4;
  if (dots > 2) return false;
  n *= dots_n, d *= dots_d;
  // A trailing '3' or 'T' takes two thirds: "e3" is 1/2 * 2/3 = 2/6 quarter, 32 ticks at division
  // 96.
  if (i < part.size() && (part[i] == '3' || part[i] == 'T')) n *= 2, d *= 3, ++i;
  // Anything left over, such as "q4", refuses the whole word.
  if (i != part.size()) return false;
  *num = n, *den = d;
  return true;
}

}  // namespace

bool ParseNoteName(const std::string& text, int* note) {
  int n = 0;
  // Only a note name that fills the whole text counts; *note is left untouched on failure.
  if (NoteNameLength(text, &n) != text.size()) return false;
  *note = n;
  return true;
}

std::string NoteName(int note) {
  // Flats are spelt only for E and B; 60 is "C4", and 6 is "F#-1" since 6 / 12 - 1 = -1.
  static const char* const kNames[12] = {"C", "C#", "D", "Eb", "E", "F", "F#", "G", "G#", "A", "Bb", "B"};
  return std::string(kNames[note % 12]) + std::to_string(note / 12 - 1);
}

bool ParseSuffix(const std::string& s, NoteSuffix* suffix) {
  size_t i = 0;
  *suffix = NoteSuffix();
  if (i < s.size() && s[i] == ':') {
    size_t j = i + 1;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
    if (!Digits(s, i + 1, j)) return false;
    const int v = std::atoi(s.substr(i + 1, j - i - 1).c_str());
    if (v < 1 || v > 127) return false;
    suffix->velocity = v;
    i = j;
  }
  if (i < s.size() && s[i] == '!') suffix->accent = true, ++i;
  else if (i < s.size() && s[i] == '?') suffix->ghost = true, ++i;
  if (i < s.size() && s[i] == '~') suffix->tie = true, ++i;
  // An empty suffix is refused here, which is why ParseNoteToken handles a bare note name itself.
  return i == s.size() && !s.empty();
}

bool ParseNoteToken(const std::string& text, int* note, NoteSuffix* suffix) {
  const size_t n = NoteNameLength(text, note);
  if (n == 0) return false;
  if (n == text.size()) {
    *suffix = NoteSuffix();
    return true;
  }
  return ParseSuffix(text.substr(n), suffix);
}

int SuffixVelocity(const NoteSuffix& suffix, int velocity) {
  // A suffix velocity wins over the stream's; an accent takes 100 to 124 and 110 to 127, and a
  // ghost halves but never goes below 1.
  int v = suffix.velocity > 0 ? suffix.velocity : velocity;
  if (suffix.accent) v = std::min(127, v + kAccent);
  if (suffix.ghost) v = std::max(1, v / 2);
  return v;
}

DurationStatus ParseDuration(const std::string& text, int64_t division, int64_t bar_ticks,
                             int64_t* ticks, bool* tie, std::string* why) {
  // Only one trailing '~' is stripped as the tie; the rest is split on '+' and the parts added,
  // and an empty part ("h++e") is no duration.
  std::string s = text;
  *tie = !s.empty() && s.back() == '~';
  if (*tie) s.pop_back();
  if (s.empty()) return DurationStatus::kNotDuration;
  int64_t total = 0;
  size_t start = 0;
  for (;;) {
    const size_t plus = s.find('+', start);
    const std::string part = s.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    int64_t n = 0, d = 1;
    if (!ParseNoteValue(part, division, bar_ticks, &n, &d)) return DurationStatus::kNotDuration;
    // Nine digits of bars at the largest division and bar would overflow 64 bits on the way.
    constexpr int64_t kLongest = int64_t(1) << 40;
    // Holds each part to at most kLongest ticks before n * division is formed.
    if (n > kLongest / division * d) {
      *why = "'" + text + "' is too long";
      return DurationStatus::kBad;
    }
    const int64_t scaled = n * division;
    // Each part must be a whole number of ticks: "e3" (2/6) at division 96 gives 192 / 6 = 32, at
    // division 100 it gives 200 / 6 and kBad.
    if (scaled % d != 0) {
      *why = "'" + part + "' is no whole number of ticks at division " + std::to_string(division) +
             " (ticks per quarter note)";
      return DurationStatus::kBad;
    }
    const int64_t sum = total + scaled / d;
    if (sum > kLongest) {
      *why = "'" + text + "' is too long";
      return DurationStatus::kBad;
    }
    total = sum;
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  *ticks = total;
  return DurationStatus::kDuration;
}

std::string DurationName(int64_t ticks, int64_t division) {
  // The note values at this division, longest first (one list a division, kept for the next call).
  struct Named {
    const char* name;
    int64_t ticks;
  };
  // Cache per thread keyed by division, rebuilt only when the division changes; names that are no
  // whole number of ticks at this division get kBad and are left out, so every listed name reads
  // back to its exact ticks.
  thread_local int64_t for_division = -1;
  thread_local std::vector<Named> values;
  if (for_division != division) {
    static const char* const kNames[] = {"w.", "w", "h.", "h", "h3", "q.", "q", "q3", "e.", "e", "e3", "s.",
                                         "s",  "s3", "1/32.", "1/32", "1/32T", "1/64"};
    values.clear();
    for (const char* name : kNames) {
      int64_t t = 0;
      bool tie = false;
      std::string why;
      if (ParseDuration(name, division, 4 * division, &t, &tie, &why) == DurationStatus::kDuration && t > 0)
        values.push_back({name, t});
    }
    for_division = division;
  }
  // One value, or two tied ("h+e"), after as many whole notes as it takes (up to eight).
  auto named = [&](int64_t t) -> std::string {
    for (const Named& v : values)
      if (v.ticks == t) return v.name;
    for (const Named& a : values)
      for (const Named& b : values)
        if (b.ticks <= a.ticks && a.ticks + b.ticks == t) return std::string(a.name) + "+" + b.name;
    return "";
  };
  const int64_t whole = 4 * division;
  std::string wholes;
  // Each pass peels one whole note into `wholes` and names the rest: 1248 ticks at division 96
  // fails twice, then 480 gives "w+w+" + "w+q". It stops at zero, after nine tries, or once the
  // rest is below a whole note.
  for (int n = 0; n <= 8 && ticks > 0; ++n, ticks -= whole, wholes += "w+") {
    if (const std::string rest = named(ticks); !rest.empty()) return wholes + rest;
    if (ticks < whole) break;
  }
  // Each "w+" is two characters, so this adds back every whole peeled off, restoring the original
  // ticks for the tick fallback.
  ticks += int64_t(wholes.size() / 2) * whole;
  // Ticks, as sums past the nine digits a word may have.
  constexpr int64_t kMostInAWord = 999999999;
  std::string out;
  // Chunks of at most nine digits, the most Digits accepts, so the result parses again; 0 ticks
  // gives "0t".
  for (; ticks > kMostInAWord; ticks -= kMostInAWord) out += std::to_string(kMostInAWord) + "t+";
  return out + std::to_string(ticks) + "t";
}

bool ParseGate(const std::string& s, int64_t division, int64_t bar_ticks, Gate* gate, std::string* why) {
  *why = "a gate is a share (90%), a length (40t, e) or the duration less some (-10t)";
  if (s.empty()) return false;
  if (s.back() == '%') {
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    // The number must end right at the '%'; !(v > 0) also turns away NaN, and the share stays
    // within (0, 400].
    if (end != s.c_str() + s.size() - 1 || !(v > 0) || v > 400) return false;
    *gate = {Gate::kPercent, v};
    return true;
  }
  const bool less = s[0] == '-';
  int64_t ticks = 0;
  bool tie = false;
  // Ties are refused, and zero ticks pass only after a '-' ("-0t"), since a fixed length of
  // nothing is refused.
  if (ParseDuration(less ? s.substr(1) : s, division, bar_ticks, &ticks, &tie, why) != DurationStatus::kDuration ||
      tie || (ticks == 0 && !less))
    return false;
  *gate = {less ? Gate::kLess : Gate::kFixed, double(ticks)};
  return true;
}

int64_t GateTicks(const Gate& gate, int64_t duration) {
  int64_t t = duration;
  switch (gate.kind) {
    case Gate::kPercent: t = std::llround(double(duration) * gate.value / 100.0); break;
    case Gate::kFixed: t = int64_t(gate.value); break;
    case Gate::kLess: t = duration - int64_t(gate.value); break;
  }
  // At least one tick even when kLess removes the whole duration; 90% of 96 is 86.4, rounded to
  // 86.
  return t < 1 ? 1 : t;
}

bool ParseBend(const std::string& s, int* value, std::string* why) {
  *why = "a bend is -100% .. +100% of the patch's range, or 0..16383 (8192 = none)";
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  if (end == s.c_str()) return false;
  if (*end == '%' && end[1] == 0) {
    if (v < -100 || v > 100) return false;
    *value = std::clamp<int>(int(std::lround(8192 + v * 81.92)), 0, 16383);
    return true;
  }
  // Raw values take no sign, no fraction, and must lie within 0..16383.
  if (*end != 0 || s[0] == '+' || s[0] == '-' || v != std::floor(v) || v < 0 || v > 16383) return false;
  *value = int(v);
  return true;
}

}  // namespace rn::tunesrc
