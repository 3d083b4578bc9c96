// rntune info: the figures of one block, one "name: value" a line.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "rntune.h"
#include "rntune_options.h"
#include "tune/events.h"
#include "tune/summary.h"

namespace rn::rntune {
namespace {

// "1-14, 16", or "none".
std::string ChannelRanges(uint32_t mask) {
  // Each run of set bits in the mask becomes one entry, numbered from 1; for example, mask 0b1011
  // has bits 0, 1 and 3 and gives "1-2, 4".
  std::string text;
  for (int c = 0; c < tune::kChannelCount;) {
    if ((mask >> c & 1u) == 0) {
      ++c;
      continue;
    }
    int last = c;
    while (last + 1 < tune::kChannelCount && (mask >> (last + 1) & 1u) != 0) ++last;
    if (!text.empty()) text += ", ";
    text += std::to_string(c + 1);
    if (last > c) text += "-" + std::to_string(last + 1);
    // The scan resumes just past the run, so no bit is visited twice.
    c = last + 1;
  }
  return text.empty() ? "none" : text;
}

template <typename T>
std::string Join(const T* values, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(values[i]);
  }
  return text;
}

// "120 BPM", to a hundredth where it is not whole.
std::string Bpm(uint32_t tempo) {
  // The tempo is microseconds per quarter note, so zero would divide by zero; it prints as "-".
  if (tempo == 0) return "-";
  char text[32];
  // For example, 533333 gives 112.500070, printed as "112.50", then trimmed to "112.5"; 500000
  // gives "120.00", which trims to "120".
  std::snprintf(text, sizeof text, "%.2f", 60e6 / tempo);
  std::string bpm = text;
  while (bpm.back() == '0') bpm.pop_back();
  if (bpm.back() == '.') bpm.pop_back();
  return bpm + " BPM";
}

void Line(const char* name, const std::string& value) {
  std::printf("%s: %s\n", name, value.c_str());
}

}  // namespace

int RunInfo(const std::vector<std::string>& args) {
  const CommandLine line = {
      "info", "FILE",
      "Print the figures of a tune, one \"name: value\" a line: a block, or a tune source (.rtune)\n"
      "compiled in memory.",
      {IncludeGroup()}};
  std::string path;
  std::vector<std::string> include_dirs;
  if (const int code = ParseTuneCommand(line, args, &path, &include_dirs); code >= 0) return code;
  LoadedBlock loaded;
  if (const int code = LoadTune(path, include_dirs, &loaded); code >= 0) return code;
  const tune::Block& b = loaded.block;
  const tune::Summary s = tune::Summarize(b);
  using std::to_string;
  // Notes as a musician counts them: a note-on and the note-off that ends it are one note.
  tune::Tune decoded;
  std::string error;
  // When decoding fails, the note figures print as "-" and times print as raw ticks instead of
  // musical time.
  const bool decodes = tune::DecodeBlock(b, &decoded, &error);
  uint64_t notes = 0;
  uint64_t per_channel[tune::kChannelCount] = {};
  for (int c = 0; decodes && c < tune::kChannelCount; ++c)
    for (const tune::NoteEvent& n : decoded.channels[size_t(c)].notes)
      if (n.velocity > 0) ++per_channel[c], ++notes;
  // Ticks are shown as musical time from the decoded tune when it decodes, and otherwise as a
  // plain tick count.
  const auto when = [&](uint64_t tick) { return decodes ? MusicalTime(decoded, tick) : to_string(tick) + " ticks"; };

  Line("tick division", to_string(b.tick_division) + " ticks a quarter note");
  Line("length", when(b.length_ticks));
  Line("latest event", when(s.latest_tick));
  Line("global events", to_string(s.global_events));
  Line("tempo", to_string(s.first_tempo) + " us a quarter note, " + Bpm(s.first_tempo) +
                    (s.global_events == 0 ? " (no global event)" : ""));
  Line("channels with notes", ChannelRanges(s.channels_with_notes));
  Line("notes", decodes ? to_string(notes) : "-");
  Line("note events", to_string(s.notes) + " (note-ons and note-offs)");
  Line("program changes", to_string(s.programs));
  Line("pitch bends", to_string(s.pitch_bends));
  Line("controller events",
       to_string(s.controller_total) + " (" + Join(s.controllers, tune::kControllerCount) + ")");
  Line("notes per channel", decodes ? Join(per_channel, tune::kChannelCount) : "-");
  // Channel names come only with a tune compiled from a source; a block read as bytes prints no
  // such line.
  if (loaded.from_source) {
    std::string names;
    for (int c = 0; c < tune::kChannelCount; ++c)
      if (!loaded.channels[size_t(c)].name.empty())
        names += (names.empty() ? "" : ", ") + to_string(c + 1) + " " + loaded.channels[size_t(c)].name;
    Line("channel names", names.empty() ? "none" : names);
  }
  Line("offset of S", to_string(b.s_offset));
  Line("S", to_string(b.global_param_size));
  Line("M", to_string(b.patch_map_size));
  Line("patch records", to_string(b.patch_count));
  Line("offset of Z", to_string(b.z_offset));
  // Each state of the speech field prints its own form of the Z and T lines; only a present field
  // has a text count to show.
  switch (b.speech_field) {
    case tune::SpeechField::kShort:
      // In the short case, the bytes from z_offset to the end of the loaded block are reported,
      // and no speech size is shown.
      Line("Z as read",
           "only " + to_string(loaded.bytes.size() - b.z_offset) + " bytes remain: none");
      Line("texts T", "-");
      break;
    case tune::SpeechField::kNone:
      Line("Z as read", to_string(b.speech_size) + ": none");
      Line("texts T", "-");
      break;
    case tune::SpeechField::kPresent:
      Line("Z as read", to_string(b.speech_size));
      Line("texts T", to_string(b.text_count));
      break;
  }
  Line("end of use", to_string(b.end_of_use));
  Line("block length", to_string(loaded.bytes.size()));
  Line("bytes after the end of use", to_string(loaded.bytes.size() - b.end_of_use));
  Line("moments with events", to_string(s.moments));
  Line("largest stream", to_string(s.largest_stream));
  Line("frames before the last event", to_string(s.last_frame));
  Line("time of the last event", ClockTime(s.seconds));
  // Every figure is printed and flushed before the exit status is worked out from the loaded tune.
  std::fflush(stdout);
  return ExitCodeAfterCheck(loaded);
}

}  // namespace rn::rntune
