// MIDI import: a Standard MIDI File read with every count and length checked, its tracks merged
// on one clock, and its events mapped onto our channels, controllers, patches and speech texts.
#include <algorithm>
#include <cmath>
#include <deque>

#include <filesystem>

#include "synth/engine.h"
#include "synth/params.h"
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


constexpr int kDrumChannel = 9;  // MIDI channel 10

// A record's pitch bend range in semitones: its last set entry for the slot, else the default.
double BendRangeOf(const tune::PatchRecord& record) {
  int range = synth::kExtendedDefault[synth::p::kBendRange - synth::kPatchParams];
  for (const tune::Modulation& m : record.modulations)
    if (m.source == synth::kSrcSet && m.destination == synth::p::kBendRange) range = m.amount;
  return std::min(range, 127);
}

// The releases of one tick in the order their notes started (a release ends the earliest held
// note of its key), as the tune compiler lists them: the engine hears no difference, and a source
// can say the block. `notes` is in tick order, releases before starts on a tick.
void OrderReleases(std::vector<tune::NoteEvent>* notes) {
  std::array<std::deque<size_t>, 128> held;  // the starts' places in the list, by key
  std::vector<std::pair<size_t, tune::NoteEvent>> releases;
  for (size_t i = 0; i < notes->size();) {
    size_t end = i;
    releases.clear();
    for (; end < notes->size() && (*notes)[end].tick == (*notes)[i].tick && (*notes)[end].velocity == 0; ++end) {
      std::deque<size_t>& keys = held[(*notes)[end].note];
      releases.push_back({keys.empty() ? 0 : keys.front(), (*notes)[end]});
      if (!keys.empty()) keys.pop_front();
    }
    std::stable_sort(releases.begin(), releases.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t k = 0; k < releases.size(); ++k) (*notes)[i + k] = releases[k].second;
    for (i = end; i < notes->size() && (*notes)[i].velocity > 0 && (end == i || (*notes)[i].tick == (*notes)[end].tick); ++i)
      held[(*notes)[i].note].push_back(i);
  }
}

}  // namespace

bool ImportMidi(const uint8_t* data, size_t size, const Compiled& patches, tune::Tune* tune,
                std::string* error, MidiImportReport* report) {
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
  t.globals.push_back({0, 10000 * scale, 4, 4, 8});
  const bool singer_notes = std::any_of(events.begin(), events.end(), [](const Event& e) {
    return (e.status & 0xF0) == 0x90 && (e.status & 0x0F) == tune::kSpeechChannelIndex;
  });
  auto sung = [&](const Event& e) {
    return format == 0 ? singer_notes : first_channel[size_t(e.track)] == tune::kSpeechChannelIndex;
  };
  MidiImportReport local_report;
  MidiImportReport& rep = report ? *report : local_report;
  rep = MidiImportReport();
  const bool kit = patches.midi_kit;
  if (patches.midi_patches.empty() &&
      std::any_of(events.begin(), events.end(), [](const Event& e) { return (e.status & 0xF0) == 0x90; }))
    return r.Fail(0, "the patch file maps no MIDI program: add 'midi default PATCH' or 'midi PROGRAM PATCH' lines");
  // Channel 16 is the singer's. A part there without lyrics (as in most General MIDI files) moves
  // to a channel the file leaves unused, so that an instrument plays it.
  std::array<int, tune::kChannelCount> target;
  for (int c = 0; c < tune::kChannelCount; ++c) target[size_t(c)] = c;
  {
    std::array<bool, tune::kChannelCount> used{};
    bool lyrics = false;
    for (const Event& e : events) {
      if (e.status < 0xF0) used[e.status & 0x0F] = true;
      else if (e.status == 0xFF && e.a == 0x05 && sung(e)) lyrics = true;
    }
    if (singer_notes && !lyrics) {
      for (int c = 0; c < tune::kSpeechChannelIndex && rep.channel16_to < 0; ++c)
        if (!used[size_t(c)] && !(kit && c == kDrumChannel)) rep.channel16_to = c;
      if (rep.channel16_to >= 0) target[tune::kSpeechChannelIndex] = rep.channel16_to;
      else rep.channel16_sung = true;
    }
  }
  auto lookup = [&](int program) {
    const int mapped = patches.midi_programs[size_t(program)];
    return mapped >= 0 ? mapped : patches.midi_default;
  };
  const int first_patch = lookup(0) >= 0 ? lookup(0) : 0;  // what plays before a program change
  std::vector<double> bend_range(patches.midi_patches.size());
  std::vector<int> poly_limit(patches.midi_patches.size());
  for (size_t i = 0; i < bend_range.size(); ++i) {
    bend_range[i] = BendRangeOf(patches.midi_patches[i]);
    const int poly = patches.midi_patches[i].params[synth::p::kPolyphony];
    poly_limit[i] = poly == 0 ? 16 : std::min(poly, synth::Engine::kVoices);
  }

  // Per MIDI channel.
  struct State {
    int patch = -1;  // into patches.midi_patches
    bool sustain = false;
    int rpn_msb = 127, rpn_lsb = 127;  // 127, 127: no parameter selected
    bool nrpn = false;
    int range_cents = 200;  // the file's bend range
    int bend = 8192, sent_bend = 8192;
    uint32_t last_on = 0;        // the drum kit: the latest hit's tick
    uint32_t last_program = 0;   // and its latest program change's
    bool any_program = false;
  };
  std::array<State, tune::kChannelCount> state;
  for (State& s : state) s.patch = first_patch;
  std::array<std::vector<std::pair<uint32_t, int>>, tune::kChannelCount> programs;  // patch indices
  std::vector<int64_t> hanging(size_t(tune::kChannelCount) * 128);  // notes held: channel * 128 + note
  std::vector<int64_t> pedal(size_t(tune::kChannelCount) * 128);    // releases the pedal holds back
  std::vector<uint32_t> started(size_t(tune::kChannelCount) * 128);  // each note's latest start
  std::vector<int64_t> started_now(size_t(tune::kChannelCount) * 128);  // notes held that started then

  // The synthesizer's voices, as far as held notes tell: a note beyond its patch's polyphony on
  // a channel, or beyond the engine's voices, takes over the oldest held one.
  struct Held {
    int channel, note, patch;
  };
  std::vector<Held> held;  // oldest first
  auto voice_on = [&](int channel, int note, int patch) {
    ++rep.notes;
    const int limit = poly_limit[size_t(patch)];
    int count = 0;
    for (size_t i = 0; i < held.size();) {
      Held& h = held[i];
      if (h.channel == channel && h.patch == patch) {
        if (limit == 1) {  // mono: the voice moves legato
          h.note = note;
          return;
        }
        if (h.note == note) {  // the same key again: the previous voice rings out
          held.erase(held.begin() + ptrdiff_t(i));
          continue;
        }
        ++count;
      }
      ++i;
    }
    if (count >= limit || held.size() >= size_t(synth::Engine::kVoices)) {
      ++rep.stolen;
      auto oldest = held.begin();
      if (count >= limit)
        oldest = std::find_if(held.begin(), held.end(), [&](const Held& h) { return h.channel == channel && h.patch == patch; });
      held.erase(oldest);
    }
    held.push_back({channel, note, patch});
    rep.max_voices = std::max(rep.max_voices, int(held.size()));
  };
  auto voice_off = [&](int channel, int note) {
    std::erase_if(held, [&](const Held& h) { return h.channel == channel && h.note == note; });
  };
  // A release ends the earliest held note of its key; one that would end a note on the tick it
  // started waits a frame, since a moment releases before it starts (see the sort below).
  auto note_off = [&](int c, uint32_t tick, int note) {
    const size_t key = size_t(target[size_t(c)] * 128 + note);
    if (hanging[key] == 0) return;  // a stray note-off ends nothing
    uint32_t at = std::max(tick, started[key]);  // after a kit's hit that moved a frame on
    if (hanging[key] <= started_now[key]) {  // every held note of the key started at started[key]
      at = std::max(tick, started[key] + 1);
      --started_now[key];
    }
    --hanging[key];
    t.channels[size_t(target[size_t(c)])].notes.push_back({at, uint8_t(note), 0});
    voice_off(target[size_t(c)], note);
  };
  auto release_pedal = [&](int c, uint32_t tick) {
    for (int note = 0; note < 128; ++note)
      for (int64_t& n = pedal[size_t(target[size_t(c)] * 128 + note)]; n > 0; --n) note_off(c, tick, note);
  };
  // The bend in the patch's range: the file's bend range (RPN 0, two semitones unless set) over
  // the range of the patch that plays, so the pitch comes out as the file means it.
  auto send_bend = [&](int c, uint32_t tick) {
    State& s = state[size_t(c)];
    int value = 8192;
    const double range = s.patch >= 0 && size_t(s.patch) < bend_range.size() ? bend_range[size_t(s.patch)] : 2.0;
    if (s.bend != 8192 && range > 0)
      value = int(std::clamp<long>(std::lround(8192 + (s.bend - 8192) * s.range_cents / (100.0 * range)), 0, 16383));
    if (value == s.sent_bend) return;
    s.sent_bend = value;
    t.channels[size_t(target[size_t(c)])].pitch_bends.push_back({tick, uint8_t(value & 127), uint8_t(value >> 7)});
  };
  auto set_program = [&](int c, uint32_t tick, int patch) {
    State& s = state[size_t(c)];
    auto& list = programs[size_t(target[size_t(c)])];
    if (!list.empty() && list.back().first == tick) list.back().second = patch;  // one moment takes one
    else list.push_back({tick, patch});
    s.any_program = true;
    s.last_program = tick;
    const int before = s.patch;
    s.patch = patch;
    if (before != patch) send_bend(c, tick);
  };

  // Lyrics sing on channel 16: those of a track whose channel events are on 16, or, in a format 0
  // file, all of them when channel 16 plays. A line of lyrics (a break "\r", "\n", or "/" or "\"
  // in front of a syllable) becomes one text, selected at its first syllable.
  struct LyricLine {
    uint64_t tick;
    std::string text;
  };
  std::vector<LyricLine> lines;
  bool line_open = false;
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
        if (!sung(e) || target[tune::kSpeechChannelIndex] != tune::kSpeechChannelIndex) continue;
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
    const int ours = target[size_t(c)];
    State& s = state[size_t(c)];
    tune::ChannelEvents& ch = t.channels[size_t(ours)];
    const bool drums = kit && c == kDrumChannel;
    const uint32_t tick = uint32_t(e.tick);
    switch (e.status & 0xF0) {
      case 0x80:
      case 0x90: {
        const bool on = (e.status & 0xF0) == 0x90 && e.b > 0;
        int note = e.a, velocity = e.b;
        uint32_t at = tick;
        if (drums) {
          const Compiled::MidiDrum& d = patches.midi_drums[e.a];
          if (d.patch < 0) {
            rep.unmapped_drums += on;
            break;
          }
          note = d.note;
          velocity = std::clamp(int(std::lround(velocity * d.level / 100.0)), 1, 127);
          if (on && d.patch != s.patch) {
            // One program a moment, and a moment's notes all play it: a hit on another drum than
            // the one before, in the same frame, comes a frame later (23 us).
            if (s.any_program) at = std::max({at, s.last_program + 1, s.last_on + 1});
            set_program(c, at, d.patch);
          } else if (on) {
            at = std::max(at, s.last_program);
          }
        }
        const size_t key = size_t(ours * 128 + note);
        if (on) {
          if (at >= tune::kNoTick) return r.Fail(0, "the tune lasts longer than 27 hours");
          for (; pedal[key] > 0; --pedal[key]) note_off(c, at, note);  // struck again under the pedal
          ++hanging[key];
          started_now[key] = started[key] == at && started_now[key] > 0 ? started_now[key] + 1 : 1;
          started[key] = at;
          s.last_on = at;
          ch.notes.push_back({at, uint8_t(note), uint8_t(velocity)});
          voice_on(ours, note, s.patch);
        } else if (s.sustain) {
          if (hanging[key] > pedal[key]) ++pedal[key];
        } else {
          note_off(c, at, note);
        }
        break;
      }
      case 0xC0: {
        if (drums) break;  // one kit
        const int patch = lookup(e.a);
        if (patch < 0) return r.Fail(0, "MIDI program " + std::to_string(e.a) + " (on channel " + std::to_string(c + 1) +
                                            ") has no patch: add 'midi " + std::to_string(e.a) + " PATCH' or 'midi default PATCH' to the patch file");
        set_program(c, tick, patch);
        break;
      }
      case 0xB0:
        switch (e.a) {
          case 64:  // the sustain pedal
            if (e.b >= 64) s.sustain = true;
            else if (s.sustain) s.sustain = false, release_pedal(c, tick);
            break;
          case 101: s.rpn_msb = e.b, s.nrpn = false; break;
          case 100: s.rpn_lsb = e.b, s.nrpn = false; break;
          case 99: case 98: s.nrpn = true; break;
          case 6: case 38:  // data entry: the bend range, in semitones and cents
            if (!s.nrpn && s.rpn_msb == 0 && s.rpn_lsb == 0) {
              s.range_cents = e.a == 6 ? e.b * 100 + s.range_cents % 100 : s.range_cents / 100 * 100 + std::min<int>(e.b, 99);
              send_bend(c, tick);
            }
            break;
          case 120: case 123:  // all sound off, all notes off
            s.sustain = false;
            release_pedal(c, tick);
            for (int note = 0; note < 128; ++note)
              while (hanging[size_t(ours * 128 + note)] > 0) note_off(c, tick, note);
            break;
          case 121:  // reset all controllers
            if (s.sustain) s.sustain = false, release_pedal(c, tick);
            s.bend = 8192;
            s.rpn_msb = s.rpn_lsb = 127;
            send_bend(c, tick);
            break;
          default:
            if (const int k = patches.midi_controllers[e.a].ours; k >= 0) ch.controllers[size_t(k)].push_back({tick, e.b});
            break;  // bank select (0, 32) and the rest change nothing
        }
        break;
      case 0xE0:
        s.bend = e.a | e.b << 7;
        send_bend(c, tick);
        break;
      default:
        break;  // aftertouch changes nothing
    }
  }
  // Notes still held when the file ends (or by the pedal) are released on its last tick.
  const uint32_t last = events.empty() ? 0 : uint32_t(events.back().tick);
  for (size_t key = 0; key < hanging.size(); ++key)
    for (int64_t k = 0; k < hanging[key]; ++k) {
      const bool now = hanging[key] - k <= started_now[key];  // the earlier ones go first
      t.channels[key / 128].notes.push_back({std::max(last, started[key] + (now ? 1 : 0)), uint8_t(key % 128), 0});
    }
  // The kit's hits that moved a frame on: every list in tick order again. On one tick the notes
  // that end are released before those that start, as the tune compiler does: the engine
  // releases every voice of a key, so a key struck again on the tick a file (or another track)
  // releases it would otherwise be cut off as it starts.
  auto by_tick = [](const auto& x, const auto& y) { return x.tick < y.tick; };
  for (tune::ChannelEvents& ch : t.channels) {
    std::stable_sort(ch.notes.begin(), ch.notes.end(), [](const tune::NoteEvent& x, const tune::NoteEvent& y) {
      return x.tick != y.tick ? x.tick < y.tick : (x.velocity == 0) > (y.velocity == 0);
    });
    OrderReleases(&ch.notes);
    std::stable_sort(ch.pitch_bends.begin(), ch.pitch_bends.end(), by_tick);
  }
  // Channels that play notes without a program change play MIDI program 0. Only the patches that
  // play go into the tune, numbered in the order of the mapping.
  std::vector<int> initial(size_t(tune::kChannelCount), -1);
  std::vector<int> number(patches.midi_patches.size(), -1);
  for (int c = 0; c < tune::kChannelCount; ++c) {
    tune::ChannelEvents& ch = t.channels[size_t(c)];
    if (ch.notes.empty()) {
      ch = tune::ChannelEvents();  // the format keeps no lists for a channel without notes
      programs[size_t(c)].clear();
      continue;
    }
    if (programs[size_t(c)].empty() || programs[size_t(c)][0].first > ch.notes[0].tick) initial[size_t(c)] = first_patch;
    if (initial[size_t(c)] >= 0) number[size_t(first_patch)] = 0;
    for (const auto& [tick, patch] : programs[size_t(c)]) number[size_t(patch)] = 0;
  }
  for (size_t i = 0; i < number.size(); ++i)
    if (number[i] == 0) {
      if (t.patches.size() >= 128) return r.Fail(0, "the file plays more than 128 different patches");
      number[i] = int(t.patches.size());
      t.patches.push_back(patches.midi_patches[i]);
    }
  for (int c = 0; c < tune::kChannelCount; ++c) {
    tune::ChannelEvents& ch = t.channels[size_t(c)];
    if (ch.notes.empty()) continue;
    if (initial[size_t(c)] >= 0 && number[size_t(initial[size_t(c)])] > 0)
      ch.programs.push_back({0, uint8_t(number[size_t(initial[size_t(c)])])});
    for (const auto& [tick, patch] : programs[size_t(c)]) ch.programs.push_back({tick, uint8_t(number[size_t(patch)])});
    // Controllers start where the mapping says, unless the file sets them on its first tick.
    if (c == tune::kSpeechChannelIndex) continue;
    for (const Compiled::MidiController& mc : patches.midi_controllers) {
      if (mc.ours < 0 || mc.initial < 0) continue;
      auto& list = ch.controllers[size_t(mc.ours)];
      if (list.empty() || list[0].tick > 0) list.insert(list.begin(), {0, uint8_t(mc.initial)});
    }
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

std::array<Compiled::MidiController, 128> Compiled::DefaultMidiControllers() {
  // Our controllers 1..7 from the MIDI controller numbers that mean the same.
  static const int kMap[tune::kControllerCount] = {1, 74, 11, 10, 91, 94, 7};
  std::array<MidiController, 128> map;
  for (int i = 0; i < tune::kControllerCount; ++i) map[size_t(kMap[i])].ours = i;
  return map;
}

void OverlayMidiMap(const Compiled& over, Compiled* base) {
  // The patches `over` maps join the base's under their own indices.
  std::vector<int> index(over.midi_patches.size());
  for (size_t i = 0; i < index.size(); ++i) {
    index[i] = int(base->midi_patches.size());
    base->midi_patches.push_back(over.midi_patches[i]);
    base->midi_patch_names.push_back(over.midi_patch_names[i]);
  }
  for (size_t p = 0; p < 128; ++p) {
    if (over.midi_programs[p] >= 0) base->midi_programs[p] = index[size_t(over.midi_programs[p])];
    if (over.midi_drums[p].patch >= 0) {
      base->midi_drums[p] = over.midi_drums[p];
      base->midi_drums[p].patch = index[size_t(over.midi_drums[p].patch)];
      base->midi_kit = true;
    }
    if (over.midi_controllers[p].set) base->midi_controllers[p] = over.midi_controllers[p];
  }
  if (over.midi_default >= 0) base->midi_default = index[size_t(over.midi_default)];
  if (std::any_of(over.tune.global_params.begin(), over.tune.global_params.end(), [](uint8_t b) { return b != 0; }))
    base->tune.global_params = over.tune.global_params;
  base->files.insert(base->files.end(), over.files.begin(), over.files.end());
  base->warnings.insert(base->warnings.end(), over.warnings.begin(), over.warnings.end());
}

std::string FindMidiBank(const std::vector<std::string>& include_dirs) {
  for (const std::string& dir : include_dirs) {
    std::error_code ec;
    const std::filesystem::path bank = std::filesystem::path(dir) / "lib" / "gm.rtune";
    if (std::filesystem::is_regular_file(bank, ec)) return bank.string();
  }
  return "";
}

bool CompileMidiPatches(const std::string& overrides, const CompileOptions& options, Compiled* out,
                        Diagnostic* error) {
  const std::string bank = FindMidiBank(options.include_dirs);
  if (bank.empty()) {
    std::string where;
    for (const std::string& dir : options.include_dirs) where += (where.empty() ? "" : ", ") + dir;
    *error = {"lib/gm.rtune", 0, 0,
              "the General MIDI bank is in none of the include directories (" + (where.empty() ? "none given" : where) +
                  "): give -I DIR, DIR holding lib/gm.rtune",
              true};
    return false;
  }
  if (!CompileFile(bank, options, out, error)) return false;
  if (overrides.empty()) return true;
  Compiled over;
  if (!CompileFile(overrides, options, &over, error)) return false;
  OverlayMidiMap(over, out);
  return true;
}

}  // namespace rn::tunesrc
