// MIDI import: a Standard MIDI File read with every count and length checked, its tracks merged
// on one clock, and its events mapped onto our channels, controllers, patches and speech texts.
#include <algorithm>
#include <cmath>

#include "tune/checker.h"
#include "tune/writer.h"
#include "tunesrc/source.h"

namespace rn::tunesrc {
namespace {

struct Reader {
  const uint8_t* data;
  size_t size, pos = 0;
  std::string* error;

  bool Fail(size_t at, const std::string& why) {
    *error = "offset " + std::to_string(at) + ": " + why;
    return false;
  }
  bool Need(size_t n, const char* what) {
    if (size - pos < n) return Fail(pos, std::string("the file ends inside ") + what);
    return true;
  }
  uint32_t Be(int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | data[pos++];
    return v;
  }
  // A variable-length quantity of at most four bytes, within `end`.
  bool Vlq(size_t end, uint32_t* value, const char* what) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos >= end) return Fail(pos, std::string("the track ends inside ") + what);
      const uint8_t b = data[pos++];
      v = v << 7 | (b & 0x7f);
      if (!(b & 0x80)) {
        *value = v;
        return true;
      }
    }
    return Fail(pos - 4, std::string(what) + " is longer than four bytes");
  }
};

struct Event {
  uint64_t tick;
  int track;
  size_t order;
  uint8_t status;  // 0xFF for the metas we keep
  uint8_t a, b;    // data bytes; for metas a is the type
  uint32_t tempo = 0;
  std::string text;
};

// Our controllers 1..7 from the MIDI controller numbers that mean the same.
int OurController(int midi) {
  static const int kMap[tune::kControllerCount] = {1, 74, 11, 10, 91, 94, 7};
  for (int i = 0; i < tune::kControllerCount; ++i)
    if (kMap[i] == midi) return i;
  return -1;
}

}  // namespace

bool ImportMidi(const uint8_t* data, size_t size, const Compiled& patches, tune::Tune* tune,
                std::string* error) {
  Reader r{data, size, 0, error};
  if (!r.Need(14, "the header chunk")) return false;
  if (std::string(reinterpret_cast<const char*>(data), 4) != "MThd") return r.Fail(0, "not a Standard MIDI File (no MThd)");
  r.pos = 4;
  const uint32_t header_length = r.Be(4);
  if (header_length < 6 || header_length > size - 8) return r.Fail(4, "a header length of " + std::to_string(header_length));
  const uint32_t format = r.Be(2), tracks = r.Be(2), division = r.Be(2);
  if (format > 1) return r.Fail(8, "format " + std::to_string(format) + " (only 0 and 1 are read)");
  if (format == 0 && tracks != 1) return r.Fail(10, "format 0 with " + std::to_string(tracks) + " tracks");
  uint32_t ticks_per_quarter = division;
  bool smpte = false;
  if (division & 0x8000) {
    const int fps = -int(int8_t(division >> 8)), per_frame = int(division & 0xff);
    if ((fps != 24 && fps != 25 && fps != 30) || per_frame == 0)
      return r.Fail(12, "SMPTE timing of " + std::to_string(fps) + " frames a second (24, 25 and 30 are read)");
    // A quarter note of one second at fps * ticks-per-frame ticks: each tick lasts its SMPTE time.
    ticks_per_quarter = uint32_t(fps * per_frame);
    smpte = true;
  }
  if (ticks_per_quarter == 0) return r.Fail(12, "a division of 0 ticks per quarter note");
  r.pos = 8 + header_length;

  std::vector<Event> events;
  std::vector<int> first_channel(tracks, -1);
  int track = 0;
  while (track < int(tracks)) {
    if (!r.Need(8, "a chunk header")) return false;
    const size_t chunk = r.pos;
    const bool is_track = std::string(reinterpret_cast<const char*>(data + r.pos), 4) == "MTrk";
    r.pos += 4;
    const uint32_t length = r.Be(4);
    if (length > size - r.pos) return r.Fail(chunk + 4, "a chunk of " + std::to_string(length) + " bytes runs past the file's end");
    const size_t end = r.pos + length;
    if (!is_track) {  // chunks of other kinds are skipped
      r.pos = end;
      continue;
    }
    uint64_t tick = 0;
    uint8_t running = 0;
    bool ended = false;
    while (r.pos < end && !ended) {
      if (events.size() >= size_t(kMaxEvents)) return r.Fail(r.pos, "more than 4,000,000 events");
      uint32_t delta = 0;
      if (!r.Vlq(end, &delta, "a delta time")) return false;
      tick += delta;
      if (tick >= tune::kNoTick) return r.Fail(r.pos, "an event beyond tick 4,294,967,294");
      const size_t at = r.pos;
      if (r.pos >= end) return r.Fail(r.pos, "the track ends before its event");
      uint8_t status = data[r.pos];
      if (status & 0x80) ++r.pos;
      else if (running == 0) return r.Fail(at, "a data byte with no status before it");
      else status = running;
      if (status == 0xFF) {
        running = 0;
        if (r.pos >= end) return r.Fail(r.pos, "the track ends inside a meta event");
        const uint8_t type = data[r.pos++];
        uint32_t len = 0;
        if (!r.Vlq(end, &len, "a meta event's length")) return false;
        if (len > end - r.pos) return r.Fail(at, "a meta event of " + std::to_string(len) + " bytes runs past its track");
        const uint8_t* m = data + r.pos;
        r.pos += len;
        if (type == 0x2F) ended = true;
        Event e{tick, track, events.size(), 0xFF, type, 0};
        if (type == 0x51) {
          if (len != 3) return r.Fail(at, "a tempo event of " + std::to_string(len) + " bytes");
          e.tempo = uint32_t(m[0]) << 16 | uint32_t(m[1]) << 8 | m[2];
          if (e.tempo == 0 || e.tempo > tune::kMaxTempo) return r.Fail(at, "a tempo of " + std::to_string(e.tempo) + " microseconds");
          if (!smpte) events.push_back(e);
        } else if (type == 0x58) {
          if (len < 2) return r.Fail(at, "a time signature of " + std::to_string(len) + " bytes");
          if (m[1] > 5) return r.Fail(at, "a time signature denominator of 2^" + std::to_string(m[1]));
          e.a = 0x58;
          e.b = m[0];
          e.tempo = 1u << m[1];
          if (m[0] == 0) return r.Fail(at, "a time signature of 0 beats");
          events.push_back(e);
        } else if (type == 0x05) {
          e.text.assign(reinterpret_cast<const char*>(m), len);
          events.push_back(e);
        }
        continue;
      }
      if (status == 0xF0 || status == 0xF7) {
        running = 0;
        uint32_t len = 0;
        if (!r.Vlq(end, &len, "a sysex event's length")) return false;
        if (len > end - r.pos) return r.Fail(at, "a sysex event runs past its track");
        r.pos += len;
        continue;
      }
      if (status >= 0xF0) return r.Fail(at, "status byte " + std::to_string(status) + " has no place in a file");
      running = status;
      const int count = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
      if (end - r.pos < size_t(count)) return r.Fail(r.pos, "the track ends inside a channel message");
      const uint8_t a = data[r.pos], b = count == 2 ? data[r.pos + 1] : 0;
      if ((a | b) & 0x80) return r.Fail(r.pos, "a data byte above 127");
      r.pos += size_t(count);
      if (first_channel[size_t(track)] < 0) first_channel[size_t(track)] = status & 0x0F;
      events.push_back({tick, track, events.size(), status, a, b});
    }
    r.pos = end;
    ++track;
  }

  std::stable_sort(events.begin(), events.end(), [](const Event& x, const Event& y) {
    return x.tick != y.tick ? x.tick < y.tick : x.track != y.track ? x.track < y.track : x.order < y.order;
  });
  // Our clock counts sample frames: the block's gaps are whole frames only when a tick is one
  // frame (tempo * 441 = division * 10,000), so every event is placed on the frame standard MIDI
  // timing gives it, rounded. The stated tempo is the opening one to within 5 ms a quarter note,
  // for the tempo-synced settings.
  uint32_t opening = smpte ? 1000000u : tune::kDefaultTempo;
  for (const Event& e : events)
    if (e.status == 0xFF && e.a == 0x51) {
      if (e.tick == 0) opening = e.tempo;
      break;
    }
  const uint32_t scale = std::clamp<uint32_t>((opening + 5000) / 10000, 1, tune::kMaxTempo / 10000);
  {
    double seconds = 0;
    uint64_t at = 0;
    uint32_t tempo = smpte ? 1000000u : tune::kDefaultTempo;
    for (Event& e : events) {
      seconds += double(e.tick - at) * tempo / (1e6 * ticks_per_quarter);
      at = e.tick;
      if (e.status == 0xFF && e.a == 0x51) tempo = e.tempo;
      const double frame = std::floor(seconds * tune::kSampleRate + 0.5);
      if (frame >= double(tune::kNoTick)) return r.Fail(0, "the tune lasts longer than 27 hours");
      e.tick = uint64_t(frame);
    }
  }
  tune::Tune t;
  t.tick_division = 441 * scale;
  t.global_params = patches.tune.global_params;
  t.patches = patches.tune.patches;
  t.globals.push_back({0, 10000 * scale, 4, 4, 8});
  const bool singer_notes = std::any_of(events.begin(), events.end(), [](const Event& e) {
    return (e.status & 0xF0) == 0x90 && (e.status & 0x0F) == tune::kSpeechChannelIndex;
  });
  // Lyrics sing on channel 16: those of a track whose channel events are on 16, or, in a format 0
  // file, all of them when channel 16 plays. A line of lyrics (a break "\r", "\n", or "/" or "\"
  // in front of a syllable) becomes one text, selected at its first syllable.
  struct LyricLine {
    uint64_t tick;
    std::string text;
  };
  std::vector<LyricLine> lines;
  bool line_open = false;
  std::vector<int64_t> hanging(size_t(tune::kChannelCount) * 128);  // notes held: channel * 128 + note
  for (const Event& e : events) {
    if (e.status == 0xFF) {
      if (e.a == 0x51 || e.a == 0x58) {
        tune::GlobalEvent g = t.globals.back();
        g.tick = uint32_t(e.tick);
        if (e.a == 0x51) continue;  // already in the frames
        g.numerator = e.b, g.denominator = uint8_t(e.tempo);
        if (t.globals.back().tick == g.tick) t.globals.back() = g;
        else t.globals.push_back(g);
      } else if (e.a == 0x05) {
        const bool singer = format == 0 ? singer_notes : first_channel[size_t(e.track)] == tune::kSpeechChannelIndex;
        if (!singer) continue;
        std::string syllable;
        bool breaks = false;
        for (char c : e.text) {
          if (c == '\r' || c == '\n') breaks = true;
          else if ((c == '/' || c == '\\') && syllable.empty()) line_open = false;
          else if (static_cast<unsigned char>(c) >= 0x20 && c != '"') syllable += c;
        }
        if (!syllable.empty()) {
          if (!line_open) lines.push_back({e.tick, ""});
          line_open = true;
          lines.back().text += (lines.back().text.empty() ? "" : " ") + syllable;
        }
        if (breaks) line_open = false;
      }
      continue;
    }
    const int c = e.status & 0x0F;
    tune::ChannelEvents& ch = t.channels[size_t(c)];
    const uint32_t tick = uint32_t(e.tick);
    switch (e.status & 0xF0) {
      case 0x80:
      case 0x90: {
        const bool on = (e.status & 0xF0) == 0x90 && e.b > 0;
        int64_t& held = hanging[size_t(c * 128 + e.a)];
        if (on) ++held;
        else if (held > 0) --held;
        ch.notes.push_back({tick, e.a, uint8_t(on ? e.b : 0)});
        break;
      }
      case 0xC0: {
        const int ours = patches.midi_programs[e.a];
        if (ours < 0) return r.Fail(0, "MIDI program " + std::to_string(e.a) + " (on channel " + std::to_string(c + 1) +
                                           ") has no patch: add 'midi " + std::to_string(e.a) + " PATCH' or 'midi default PATCH' to the patch file");
        ch.programs.push_back({tick, uint8_t(ours)});
        break;
      }
      case 0xB0:
        if (const int k = OurController(e.a); k >= 0) ch.controllers[size_t(k)].push_back({tick, e.b});
        break;
      case 0xE0:
        ch.pitch_bends.push_back({tick, e.a, e.b});
        break;
      default:
        break;  // aftertouch changes nothing
    }
  }
  // Notes still held when the file ends are released on its last tick.
  const uint32_t last = events.empty() ? 0 : uint32_t(events.back().tick);
  for (size_t key = 0; key < hanging.size(); ++key)
    for (int64_t k = 0; k < hanging[key]; ++k) t.channels[key / 128].notes.push_back({last, uint8_t(key % 128), 0});
  // Channels that play notes without a program change play MIDI program 0.
  for (tune::ChannelEvents& ch : t.channels) {
    if (ch.notes.empty()) {
      ch = tune::ChannelEvents();  // the format keeps no lists for a channel without notes
      continue;
    }
    if ((ch.programs.empty() || ch.programs[0].tick > ch.notes[0].tick) && patches.midi_programs[0] > 0)
      ch.programs.insert(ch.programs.begin(), {0, uint8_t(patches.midi_programs[0])});
  }
  if (!lines.empty()) {
    auto& select = t.channels[tune::kSpeechChannelIndex].controllers[tune::kSpeechControllerIndex];
    std::erase_if(select, [](const tune::ControllerEvent&) { return true; });  // our texts own it
    for (const LyricLine& line : lines) {
      size_t index = size_t(std::find(t.texts.begin(), t.texts.end(), line.text) - t.texts.begin());
      if (index == t.texts.size()) t.texts.push_back(line.text);
      if (index >= tune::kSpeechSelectLimit) return r.Fail(0, "more than 63 different lines of lyrics");
      select.push_back({uint32_t(line.tick), uint8_t(index)});
    }
    if (t.channels[tune::kSpeechChannelIndex].notes.empty()) t.channels[tune::kSpeechChannelIndex] = tune::ChannelEvents();
    // The speech block holds the count, an offset a text and the texts with their ends.
    size_t bytes = 4;
    for (const std::string& text : t.texts) bytes += 4 + text.size() + 1;
    if (bytes > tune::kMaxSpeechSize)
      return r.Fail(0, "the lyrics make " + std::to_string(bytes) + " bytes of texts; a tune holds at most 8,191");
  }
  std::vector<uint8_t> block;
  std::string why;
  if (!tune::WriteBlock(t, &block, &why)) return r.Fail(0, "cannot lay the tune out: " + why);
  if (block.size() > tune::kMaxBlockBytes)
    return r.Fail(0, "the tune would take " + std::to_string(block.size()) + " bytes, more than the 64 MiB a block may take");
  const auto findings = tune::CheckBlock(block.data(), block.size(), {.read_without_length = true});
  if (!findings.empty()) {
    *error = "the imported tune would break a rule of the format: " + tune::FormatFinding(findings[0]);
    return false;
  }
  *tune = std::move(t);
  return true;
}

}  // namespace rn::tunesrc
