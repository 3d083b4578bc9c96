// Source from a tune: the way from a block (or an import) back to text a musician can edit.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <deque>
#include <map>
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

// One line of a channel: its notes (in time order) and settings (at their ticks), a bar a line.
void WritePart(std::ostream& o, const std::vector<PlayedNote>& notes, const std::multimap<uint32_t, std::string>& settings,
               int64_t bar, int64_t division) {
  std::vector<uint32_t> ticks;
  for (const PlayedNote& n : notes) ticks.push_back(n.on);
  for (const auto& [t, s] : settings) ticks.push_back(t);
  std::sort(ticks.begin(), ticks.end());
  ticks.erase(std::unique(ticks.begin(), ticks.end()), ticks.end());

  int64_t pos = 0;
  int velocity = 100;
  Gate gate;
  auto word = [&](const std::string& w) { o << " " << w; };
  auto bar_line = [&] {
    if (pos % bar == 0 && pos > 0) o << " |\n ";
  };
  auto rest_to = [&](int64_t target) {
    while (pos < target) {
      const int64_t bars = pos % bar == 0 ? (target - pos) / bar : 0;
      const int64_t step = bars >= 2 ? bars * bar : std::min(target, (pos / bar + 1) * bar) - pos;
      word("r " + (bars >= 2 ? std::to_string(bars) + "bars" : DurationName(step, division)));
      pos += step;
      bar_line();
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
    int64_t advance = 0;
    if (k + 1 < ticks.size()) {
      advance = int64_t(ticks[k + 1]) - t;
    } else {
      for (const PlayedNote* n : group) advance = std::max<int64_t>(advance, n->length);
    }
    // Past a bar, the notes last to the next bar line and rests fill the way (a duration of many
    // bars would be one long word).
    if (advance > bar) advance = (t / bar + 1) * bar - t;
    auto gate_for = [&](int64_t step, int64_t length) {
      if (GateTicks(gate, step) == length) return;
      if (length < step && step - length < step) gate = {Gate::kLess, double(step - length)};
      else gate = {Gate::kFixed, double(length)};
      if (GateTicks(gate, step) != length) gate = {Gate::kFixed, double(length)};
      word(std::string("gate ") + (gate.kind == Gate::kLess ? "-" : "") + TicksWord(int64_t(gate.value)));
    };
    std::map<int, int> votes;
    for (const PlayedNote* n : group) ++votes[n->velocity];
    const int common = std::max_element(votes.begin(), votes.end(), [](auto& a, auto& b) { return a.second < b.second; })->first;
    if (common != velocity) word("vel " + std::to_string(velocity = common));
    auto note_word = [&](const PlayedNote* n) {
      return NoteName(n->note) + (n->velocity != velocity ? ":" + std::to_string(n->velocity) : "");
    };
    const bool same_length = std::all_of(group.begin(), group.end(), [&](auto* n) { return n->length == group[0]->length; });
    if (same_length) {
      gate_for(advance, group[0]->length);
      std::string w = group.size() > 1 ? "[" : "";
      for (size_t j = 0; j < group.size(); ++j) w += (j ? " " : "") + note_word(group[j]);
      word(w + (group.size() > 1 ? "] " : " ") + DurationName(advance, division));
    } else {
      for (size_t j = 0; j < group.size(); ++j) {
        const int64_t step = j + 1 < group.size() ? 0 : advance;
        gate_for(step, group[j]->length);
        word(note_word(group[j]) + " " + DurationName(step, division));
      }
    }
    pos += advance;
    bar_line();
  }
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
  o << "tempo " << first.tempo << "us\n";
  o << "time " << int(first.numerator) << "/" << int(first.denominator) << "\n";
  const int64_t bar = std::max<int64_t>(1, division * 4 * first.numerator / std::max(1, int(first.denominator)));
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
        const auto& g = tune.globals[k];
        settings.emplace(g.tick, "tempo " + std::to_string(g.tempo) + "us time " + std::to_string(g.numerator) + "/" +
                                     std::to_string(g.denominator));
      }
    // The channel's lines: the first carries the settings. More than one only when notes must be
    // made in another order than they start in (see NoteLines).
    const std::vector<std::vector<PlayedNote>> lines = NoteLines(ch.notes);
    for (size_t k = 0; k < std::max<size_t>(lines.size(), 1); ++k) {
      const std::string part = name + "_part" + (k == 0 ? "" : std::to_string(k + 1));
      o << "\npattern " << part << "\n ";
      static const std::multimap<uint32_t, std::string> kNone;
      WritePart(o, k < lines.size() ? lines[k] : std::vector<PlayedNote>(), k == 0 ? settings : kNone, bar, division);
      o << "\nend\n";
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
