// rntune info: the figures of one block, one "name: value" a line.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "rntune.h"
#include "tune/summary.h"

namespace rn::rntune {
namespace {

// "1-14, 16", or "none".
std::string ChannelRanges(uint32_t mask) {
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

void Line(const char* name, const std::string& value) {
  std::printf("%s: %s\n", name, value.c_str());
}

}  // namespace

int RunInfo(const std::vector<std::string>& args) {
  LoadedBlock loaded;
  const int code = LoadBlock("info", args, &loaded);
  if (code >= 0) return code;
  const tune::Block& b = loaded.block;
  const tune::Summary s = tune::Summarize(b);
  using std::to_string;

  Line("tick division", to_string(b.tick_division));
  Line("length in ticks", to_string(b.length_ticks));
  Line("latest event tick", to_string(s.latest_tick));
  Line("global events", to_string(s.global_events));
  Line("tempo", to_string(s.first_tempo) + (s.global_events == 0 ? " (no global event)" : ""));
  Line("channels with notes", ChannelRanges(s.channels_with_notes));
  Line("notes", to_string(s.notes));
  Line("program changes", to_string(s.programs));
  Line("pitch bends", to_string(s.pitch_bends));
  Line("controller events",
       to_string(s.controller_total) + " (" + Join(s.controllers, tune::kControllerCount) + ")");
  Line("notes per channel", Join(s.note_counts, tune::kChannelCount));
  Line("offset of S", to_string(b.s_offset));
  Line("S", to_string(b.global_param_size));
  Line("M", to_string(b.patch_map_size));
  Line("patch records", to_string(b.patch_count));
  Line("offset of Z", to_string(b.z_offset));
  switch (b.speech_field) {
    case tune::SpeechField::kShort:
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
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f", s.seconds);
  Line("seconds", seconds);
  std::fflush(stdout);
  return ExitCodeAfterCheck(loaded);
}

}  // namespace rn::rntune
