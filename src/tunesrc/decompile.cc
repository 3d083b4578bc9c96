// Source from a tune: the way from a block (or an import) back to text a musician can edit.
#include <algorithm>
#include <cmath>
#include <climits>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "synth/param_table.h"
#include "synth/params.h"
#include "synth/phonemes.h"
#include "tunesrc/notation.h"
#include "tunesrc/source.h"

namespace rn::tunesrc {
namespace {

const char* const kControllerWords[tune::kControllerCount] = {
    "modulation", "brightness", "expression", "pan", "reverb", "delay", "volume"};

// A parameter's byte as the musician would write it: a word, a value in its unit when that
// value gives the same byte back, else the byte.
std::string ParamValue(const synth::ParamInfo* info, int byte) {
  if (info == nullptr) return std::to_string(byte);
  std::string why;
  int back = -1;
  if (info->choices != nullptr) {
    std::istringstream words(info->choices);
    std::string w;
    int index = 0;
    while (words >> w) {
      const size_t eq = w.find('=');
      const int value = eq == std::string::npos ? index : std::atoi(w.c_str() + eq + 1);
      if (value == byte) return w.substr(0, eq);
      ++index;
    }
  }
  if (byte == info->off_byte) return "off";
  if (info->unit == synth::ParamUnit::kNoteValue) {
    if (const char* n = synth::SyncName(byte)) return n;
    return std::to_string(byte);
  }
  if (info->curve == nullptr) return std::to_string(byte);
  double v = info->curve(float(byte));
  std::string suffix = synth::UnitSuffix(info->unit);
  double shown = v;
  if (info->unit == synth::ParamUnit::kSeconds && v < 1.0) shown = v * 1000, suffix = "ms";
  if (info->unit == synth::ParamUnit::kHz && v >= 1000.0) shown = v / 1000, suffix = "kHz";
  for (int digits = 3; digits <= 6; ++digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, shown);
    // Trim to the fewest digits that still give the byte back.
    for (int keep = 0; keep <= digits; ++keep) {
      char trimmed[64];
      std::snprintf(trimmed, sizeof trimmed, "%.*f", keep, shown);
      double value = std::strtod(trimmed, nullptr);
      if (suffix == "ms") value /= 1000;
      if (suffix == "kHz") value *= 1000;
      if (synth::EncodeParam(*info, value, info->unit, &back, &why) && back == byte) {
        std::string out = trimmed;
        if ((info->unit == synth::ParamUnit::kDb || info->unit == synth::ParamUnit::kSemitones ||
             info->unit == synth::ParamUnit::kCents) && value > 0)
          out = "+" + out;
        if (out == "-0") out = "0";
        return out + suffix;
      }
    }
  }
  return std::to_string(byte);
}

std::string SourceName(int source) {
  static const char* const kNames[] = {"none", "velocity", "note", "env1", "env2", "lfo1", "lfo2"};
  if (source < 7) return kNames[source];
  if (source < 14) return kControllerWords[source - 7];
  if (source == 14) return "random";
  if (source == 15) return "gate";
  return std::to_string(source);
}

// A string as the lexer reads it back: quote, backslash, line break and the other control bytes
// escaped, everything else as it is.
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (byte < 0x20 || byte == 0x7f) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\x%02x", byte);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// A tick count as a duration word: "86t", or a sum of them past the nine digits a word may have.
std::string TicksWord(int64_t ticks) {
  constexpr int64_t kMostInAWord = 999999999;
  std::string out;
  for (; ticks > kMostInAWord; ticks -= kMostInAWord) out += std::to_string(kMostInAWord) + "t+";
  return out + std::to_string(ticks) + "t";
}

// A tempo in beats a minute when a short number says it exactly (128 for 468750 us), else in
// microseconds.
std::string TempoWord(uint32_t us) {
  for (int decimals = 0; decimals <= 2 && us > 0; ++decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, 60e6 / us);
    const double bpm = std::strtod(text, nullptr);
    if (bpm > 0 && std::llround(60e6 / bpm) == us) return text;
  }
  return std::to_string(us) + "us";
}

struct PlayedNote {
  uint32_t on = 0, length = 0;
  uint8_t note = 0, velocity = 0;
};

// The notes of a channel with their lengths (a release ends the earliest sounding note of its
// pitch), split into the lines that make them in the order the compiler must: notes that start,
// or end, on one tick are listed in the order they were made, and a line makes its notes in time
// order, line after line. One line unless a note made later ends on the same tick as one that
// starts later, as two lines of one channel can make it.
std::vector<std::vector<PlayedNote>> NoteLines(const std::vector<tune::NoteEvent>& events) {
  std::vector<PlayedNote> notes;
  std::map<int, std::deque<size_t>> open;
  std::vector<std::pair<uint32_t, size_t>> releases;  // (tick, note) in list order
  for (const tune::NoteEvent& e : events) {
    if (e.velocity > 0) {
      open[e.note].push_back(notes.size());
      notes.push_back({e.tick, 0, e.note, e.velocity});
    } else if (!open[e.note].empty()) {
      PlayedNote& n = notes[open[e.note].front()];
      releases.push_back({e.tick, open[e.note].front()});
      open[e.note].pop_front();
      n.length = e.tick - n.on;
    }
  }
  // The order to make them in: the list's order of starts, and of releases on one tick between
  // notes of different pitches, earliest start first where both allow.
  std::vector<std::vector<size_t>> after(notes.size());
  std::vector<size_t> before_count(notes.size(), 0);
  auto must_precede = [&](size_t a, size_t b) {
    after[a].push_back(b);
    ++before_count[b];
  };
  for (size_t i = 1; i < notes.size(); ++i)
    if (notes[i].on == notes[i - 1].on) must_precede(i - 1, i);
  for (size_t i = 1; i < releases.size(); ++i) {
    const size_t a = releases[i - 1].second, b = releases[i].second;
    if (releases[i].first == releases[i - 1].first && notes[a].note != notes[b].note) must_precede(a, b);
  }
  std::vector<size_t> order;
  std::set<size_t> ready;
  for (size_t i = 0; i < notes.size(); ++i)
    if (before_count[i] == 0) ready.insert(i);
  while (order.size() < notes.size()) {
    size_t next = 0;
    if (!ready.empty()) {
      next = *ready.begin();
      ready.erase(ready.begin());
    } else {  // contradictory releases (overlapping notes of one pitch): the start order then
      while (before_count[next] == size_t(-1)) ++next;
    }
    before_count[next] = size_t(-1);
    order.push_back(next);
    for (size_t b : after[next])
      if (before_count[b] != size_t(-1) && --before_count[b] == 0) ready.insert(b);
  }
  std::vector<std::vector<PlayedNote>> lines;
  for (size_t k = 0; k < order.size(); ++k) {
    if (k == 0 || notes[order[k]].on < notes[order[k - 1]].on) lines.emplace_back();
    lines.back().push_back(notes[order[k]]);
  }
  return lines;
}

// Where the tune's bars start: each time signature counts its bars from the tick it comes in on
// (on a bar line, as sources make it, or wherever a MIDI file put it); a tempo change moves no
// bar line. A bar of no whole number of ticks (which no source can say) counts its whole ticks.
class Bars {
 public:
  Bars(const tune::Tune& tune, int64_t division) {
    int numerator = 4, denominator = 4;
    if (!tune.globals.empty() && tune.globals[0].tick == 0)
      numerator = tune.globals[0].numerator, denominator = tune.globals[0].denominator;
    starts_.push_back(0);
    lengths_.push_back(Length(division, numerator, denominator));
    for (const tune::GlobalEvent& g : tune.globals) {
      if (g.tick == 0 || (g.numerator == numerator && g.denominator == denominator)) continue;
      numerator = g.numerator, denominator = g.denominator;
      starts_.push_back(g.tick);
      lengths_.push_back(Length(division, numerator, denominator));
    }
    before_.push_back(0);  // bars before each signature: the last bar of one may be cut short
    for (size_t i = 1; i < starts_.size(); ++i)
      before_.push_back(before_[i - 1] + (starts_[i] - starts_[i - 1] + lengths_[i - 1] - 1) / lengths_[i - 1]);
  }
  // The bar the compiler counts bar lines and `bars` in: the opening one.
  int64_t opening() const { return lengths_[0]; }
  int64_t LengthAt(int64_t tick) const { return lengths_[Segment(tick)]; }
  // Where the signature in force at `tick` gives way to the next one.
  int64_t SignatureEnd(int64_t tick) const {
    const size_t i = Segment(tick);
    return i + 1 < starts_.size() ? starts_[i + 1] : INT64_MAX;
  }
  // The start of the bar `tick` lies in, of the bar after it, and its number (from 1).
  int64_t Start(int64_t tick) const {
    const size_t i = Segment(tick);
    return starts_[i] + (tick - starts_[i]) / lengths_[i] * lengths_[i];
  }
  int64_t Next(int64_t tick) const { return std::min(Start(tick) + LengthAt(tick), SignatureEnd(tick)); }
  int64_t Number(int64_t tick) const {
    const size_t i = Segment(tick);
    return before_[i] + (tick - starts_[i]) / lengths_[i] + 1;
  }

 private:
  static int64_t Length(int64_t division, int numerator, int denominator) {
    return std::max<int64_t>(1, division * 4 * numerator / std::max(1, denominator));
  }
  size_t Segment(int64_t tick) const {
    return size_t(std::upper_bound(starts_.begin(), starts_.end(), tick) - starts_.begin()) - 1;
  }
  std::vector<int64_t> starts_, lengths_, before_;
};

bool IsTicks(const std::string& duration) { return !duration.empty() && duration.back() == 't'; }

// How long the notes of a step sound, as the musician would set it: the gate in force when it
// gives the length, else a share (90%), a note value (e), the step less a little (-10t), ticks.
std::optional<Gate> GateFor(const Gate& current, int64_t step, int64_t length, int64_t division) {
  if (GateTicks(current, step) == length) return std::nullopt;
  if (step > 0) {
    const double percent = std::round(double(length) * 100.0 / double(step));
    const Gate share{Gate::kPercent, percent};
    if (percent >= 1 && percent <= 400 && GateTicks(share, step) == length) return share;
  }
  const Gate fixed{Gate::kFixed, double(length)};
  if (!IsTicks(DurationName(length, division))) return fixed;
  const Gate less{Gate::kLess, double(step - length)};
  if (length < step && step - length < length && GateTicks(less, step) == length) return less;
  return fixed;
}

std::string GateWord(const Gate& g, int64_t division) {
  if (g.kind == Gate::kPercent) return "gate " + std::to_string(int64_t(g.value)) + "%";
  return std::string("gate ") + (g.kind == Gate::kLess ? "-" : "") + DurationName(int64_t(g.value), division);
}

// One line of a channel: its notes (in the order they are made) and settings (at their ticks),
// a bar a line. Bar lines ("|") are written where the compiler counts them too: in bars as long
// as the opening one.
void WritePart(std::ostream& o, const std::vector<PlayedNote>& notes, const std::multimap<uint32_t, std::string>& settings,
               const Bars& bars, int64_t division) {
  std::vector<uint32_t> ticks;
  for (const PlayedNote& n : notes) ticks.push_back(n.on);
  for (const auto& [t, s] : settings) ticks.push_back(t);
  std::sort(ticks.begin(), ticks.end());
  ticks.erase(std::unique(ticks.begin(), ticks.end()), ticks.end());

  int64_t pos = 0, bar_start = 0, bar_end = bars.Next(0), bar_number = 1;
  int velocity = 100;
  Gate gate;
  bool line_open = false;
  size_t column = 0;
  auto word = [&](const std::string& w) {
    if (!line_open) {
      if (bar_number > 1 && bar_number % 8 == 1) o << "  # bar " << bar_number << "\n";
      o << " ";
      line_open = true;
      column = 1;
    } else if (column + w.size() > 120) {  // a crowded bar goes on on the next line, indented
      o << "\n   ";
      column = 3;
    }
    o << " " << w;
    column += 1 + w.size();
  };
  // On a bar line (a step or rest ends on one at the latest): the line ends there, with "|" where
  // the compiler counts a bar too.
  auto moved = [&] {
    if (pos < bar_end) return;
    const bool counted = pos % bars.opening() == 0 && pos - bars.Start(pos - 1) == bars.opening();
    if (line_open) o << (counted ? " |\n" : "\n");
    line_open = false;
    bar_start = bars.Start(pos);
    bar_end = bars.Next(pos);
    bar_number = bars.Number(pos);
  };
  auto rest_to = [&](int64_t target) {
    while (pos < target) {
      // Whole bars of rest on a line of their own: "r 4bars" in bars the compiler counts, a sum
      // of note values in others.
      int64_t whole = 0;
      const int64_t length = bars.LengthAt(pos);
      if (!line_open && pos == bar_start) whole = (std::min<int64_t>(target, bars.SignatureEnd(pos)) - pos) / length;
      if (whole >= 2) {
        word("r " + (length == bars.opening() ? std::to_string(whole) + "bars" : DurationName(whole * length, division)));
        pos += whole * length;
      } else {
        const int64_t step = std::min<int64_t>(target, bar_end) - pos;
        word("r " + DurationName(step, division));
        pos += step;
      }
      moved();
    }
  };
  size_t next_note = 0;
  for (size_t k = 0; k < ticks.size(); ++k) {
    const uint32_t t = ticks[k];
    rest_to(t);
    for (auto [it, end] = settings.equal_range(t); it != end; ++it) word(it->second);
    std::vector<const PlayedNote*> group;
    while (next_note < notes.size() && notes[next_note].on == t) group.push_back(&notes[next_note++]);
    if (group.empty()) continue;
    // A step lasts to the next thing the line does, or to the bar line; a note that sounds on past
    // it says so by its gate.
    int64_t advance = 0;
    if (k + 1 < ticks.size()) {
      advance = int64_t(ticks[k + 1]) - t;
    } else {
      for (const PlayedNote* n : group) advance = std::max<int64_t>(advance, n->length);
    }
    advance = std::max<int64_t>(1, std::min(advance, bar_end - t));
    auto set_gate = [&](int64_t step, int64_t length) {
      if (const std::optional<Gate> g = GateFor(gate, step, length, division)) {
        gate = *g;
        word(GateWord(gate, division));
      }
    };
    std::map<int, int> votes;
    for (const PlayedNote* n : group) ++votes[n->velocity];
    const int common = std::max_element(votes.begin(), votes.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
    if (common != velocity) word("vel " + std::to_string(velocity = common));
    auto note_word = [&](const PlayedNote* n) {
      return NoteName(n->note) + (n->velocity != velocity ? ":" + std::to_string(n->velocity) : "");
    };
    const bool same_length = std::all_of(group.begin(), group.end(), [&](auto* n) { return n->length == group[0]->length; });
    const int64_t length = group[0]->length;
    const std::optional<Gate> share = GateFor(gate, advance, length, division);
    if (same_length && length < advance && share && share->kind != Gate::kPercent &&
        !IsTicks(DurationName(length, division)) && !IsTicks(DurationName(advance - length, division))) {
      // A note and a rest in note values ("A4 h r e") rather than a gate of ticks.
      set_gate(length, length);
      std::string w = group.size() > 1 ? "[" : "";
      for (size_t j = 0; j < group.size(); ++j) w += (j ? " " : "") + note_word(group[j]);
      word(w + (group.size() > 1 ? "] " : " ") + DurationName(length, division));
      word("r " + DurationName(advance - length, division));
    } else if (same_length) {
      set_gate(advance, group[0]->length);
      std::string w = group.size() > 1 ? "[" : "";
      for (size_t j = 0; j < group.size(); ++j) w += (j ? " " : "") + note_word(group[j]);
      word(w + (group.size() > 1 ? "] " : " ") + DurationName(advance, division));
    } else {
      // Notes of one start but of different lengths: each but the last takes no time.
      for (size_t j = 0; j < group.size(); ++j) {
        const int64_t step = j + 1 < group.size() ? 0 : advance;
        set_gate(step, group[j]->length);
        word(note_word(group[j]) + " " + DurationName(step, division));
      }
    }
    pos += advance;
    moved();
  }
  if (line_open) o << "\n";
}

}  // namespace

std::string DecompileTune(const tune::Tune& tune, const std::string& title) {
  std::ostringstream o;
  // A block may say what no source can (division 0, a bar of no tick): the `division` and `time`
  // lines say it, and the compiler refuses them; the rest is written as if both were 1 at least.
  const int64_t division = std::max<int64_t>(1, tune.tick_division);
  std::string comment = title;  // one line, whatever the title holds
  for (char& c : comment)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  o << "# " << comment << "\n";
  o << "division " << tune.tick_division << "\n";
  const tune::GlobalEvent first = tune.globals.empty() || tune.globals[0].tick != 0 ? tune::GlobalEvent{} : tune.globals[0];
  o << "tempo " << TempoWord(first.tempo) << "\n";
  o << "time " << int(first.numerator) << "/" << int(first.denominator) << "\n";
  const Bars bars(tune, division);
  if (tune.length_ticks) o << "length " << TicksWord(*tune.length_ticks) << "\n";
  for (const std::string& text : tune.texts) {
    const synth::TextReading reading = synth::ReadSpeechText(text);
    o << "text " << (reading.unknown_at >= 0 || reading.long_at >= 0 ? "verbatim " : "") << Quoted(text) << "\n";
  }
  o << "\nglobals\n";
  for (size_t i = 0; i < tune.global_params.size(); ++i) {
    const std::string name = synth::GlobalSlotName(int(i));
    o << "  " << name << " " << ParamValue(synth::FindGlobalParam(name), tune.global_params[i]) << "\n";
  }
  o << "end\n";
  const auto neutral = synth::NeutralPatch();
  for (size_t i = 0; i < tune.patches.size(); ++i) {
    const tune::PatchRecord& r = tune.patches[i];
    o << "\npatch p" << i << "\n";
    for (int s = 0; s < synth::kPatchParams; ++s) {
      if (r.params[size_t(s)] == neutral[size_t(s)]) continue;
      const std::string name = synth::PatchSlotName(s);
      o << "  " << name << " " << ParamValue(synth::FindPatchParam(name), r.params[size_t(s)]) << "\n";
    }
    // The compiler ends a record with a set entry for each extended slot away from its default, in
    // slot order: such a tail is written as those slots, every other entry as a mod line.
    size_t sets = r.modulations.size();
    while (sets > 0) {
      const tune::Modulation& m = r.modulations[sets - 1];
      const bool later_slot = sets == r.modulations.size() || m.destination < r.modulations[sets].destination;
      if (m.source != synth::kSrcSet || m.destination < synth::kPatchParams || m.destination >= synth::kParamSlots ||
          m.amount > 127 || m.amount == synth::kExtendedDefault[m.destination - synth::kPatchParams] || !later_slot)
        break;
      --sets;
    }
    for (size_t k = 0; k < r.modulations.size(); ++k) {
      const tune::Modulation& m = r.modulations[k];
      if (k >= sets) {
        const std::string name = synth::PatchSlotName(m.destination);
        o << "  " << name << " " << ParamValue(synth::FindPatchParam(name), m.amount) << "\n";
        continue;
      }
      o << "  mod " << SourceName(m.source) << " " << int(m.amount) << " " << synth::PatchSlotName(m.destination) << "\n";
    }
    o << "end\n";
  }
  if (!tune.patches.empty()) {
    o << "\nprograms";
    for (size_t i = 0; i < tune.patches.size(); ++i) o << " p" << i;
    o << "\n";
  }
  std::ostringstream section;
  // The tempo and time changes after the first ride on the first channel that plays, or on
  // channel 1 alone when none does.
  int global_channel = 0;
  while (global_channel + 1 < tune::kChannelCount && tune.channels[size_t(global_channel)].notes.empty()) ++global_channel;
  if (tune.channels[size_t(global_channel)].notes.empty()) global_channel = 0;
  for (int c = 0; c < tune::kChannelCount; ++c) {
    const tune::ChannelEvents& ch = tune.channels[size_t(c)];
    if (ch.notes.empty() && !(c == global_channel && tune.globals.size() > 1)) continue;
    const std::string name = "ch" + std::to_string(c + 1);
    size_t first_program = 0;
    o << "channel " << c + 1 << " " << name;
    if (!ch.programs.empty() && ch.programs[0].tick == 0 && ch.programs[0].program < tune.patches.size())
      o << " p" << int(ch.programs[0].program), first_program = 1;
    o << "\n";
    // Everything else that happens on the channel, as settings at their ticks, in list order.
    std::multimap<uint32_t, std::string> settings;
    for (size_t k = first_program; k < ch.programs.size(); ++k)
      settings.emplace(ch.programs[k].tick, "prog p" + std::to_string(ch.programs[k].program));
    const size_t sung = std::min<size_t>(tune.texts.size(), tune::kSpeechSelectLimit);
    for (int k = 0; k < tune::kControllerCount; ++k)
      for (const tune::ControllerEvent& e : ch.controllers[size_t(k)])
        settings.emplace(e.tick, c == tune::kSpeechChannelIndex && k == tune::kSpeechControllerIndex && e.value < sung
                                     ? "sing " + std::to_string(e.value)
                                     : std::string("cc ") + kControllerWords[k] + " " + std::to_string(e.value));
    for (const tune::PitchBendEvent& e : ch.pitch_bends)
      settings.emplace(e.tick, "bend " + std::to_string(e.first | e.second << 7));
    if (c == global_channel)
      for (size_t k = 1; k < tune.globals.size(); ++k) {
        // What changes: the tempo, the time signature, or (an event that changes neither) the tempo.
        const auto& g = tune.globals[k];
        const auto& before = tune.globals[k - 1];
        const bool time = g.numerator != before.numerator || g.denominator != before.denominator;
        std::string what;
        if (g.tempo != before.tempo || !time) what = "tempo " + TempoWord(g.tempo);
        if (time) what += (what.empty() ? "" : " ") + std::string("time ") + std::to_string(g.numerator) + "/" +
                          std::to_string(g.denominator);
        settings.emplace(g.tick, what);
      }
    // The channel's lines: the first carries the settings. More than one only when notes must be
    // made in another order than they start in (see NoteLines).
    const std::vector<std::vector<PlayedNote>> lines = NoteLines(ch.notes);
    for (size_t k = 0; k < std::max<size_t>(lines.size(), 1); ++k) {
      const std::string part = name + "_part" + (k == 0 ? "" : std::to_string(k + 1));
      o << "\npattern " << part << "\n";
      static const std::multimap<uint32_t, std::string> kNone;
      WritePart(o, k < lines.size() ? lines[k] : std::vector<PlayedNote>(), k == 0 ? settings : kNone, bars, division);
      o << "end\n";
      section << "  " << name << " " << part << "\n";
    }
  }
  o << "\nsection main\n" << section.str() << "end\n";
  return o.str();
}

std::vector<std::string> PatchWarnings(const tune::Tune& tune) {
  std::vector<bool> used(tune.patches.size(), false);
  for (const tune::ChannelEvents& ch : tune.channels) {
    if (!ch.notes.empty() && (ch.programs.empty() || ch.programs[0].tick > ch.notes[0].tick) && !used.empty())
      used[0] = true;
    for (const tune::ProgramEvent& e : ch.programs)
      if (e.program < used.size()) used[e.program] = true;
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < tune.patches.size(); ++i) {
    if (!used[i]) continue;
    const tune::PatchRecord& r = tune.patches[i];
    std::vector<uint8_t> record(r.params.begin(), r.params.end());
    record.push_back(uint8_t(r.modulations.size()));
    for (const tune::Modulation& m : r.modulations) record.insert(record.end(), {m.source, m.amount, m.destination});
    for (int s = 0; s < synth::kParamSlots; ++s)
      if (synth::IsBipolarParam(s) && synth::PatchSlot(record.data(), s) == 0.0f)
        out.push_back("program " + std::to_string(i) + ": " + synth::PatchSlotName(s) + " (slot " + std::to_string(s) +
                      ") sits at 0, its largest amount downwards; 64 means none");
  }
  return out;
}

}  // namespace rn::tunesrc
