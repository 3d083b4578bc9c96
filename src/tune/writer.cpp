// Writer: turns absolute events into byte planes of tick deltas and running-value differences.
#include "tune/writer.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace rn::tune {
namespace {

void PutU32(std::vector<uint8_t>* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// One event reduced to its tick and up to two value bytes; a one-plane list leaves values[1] at 0
// and never writes it.
struct Row {
  uint32_t tick;
  uint8_t values[2];
};

// Appends every part of the block to one vector. latest_tick_ gathers the greatest tick over all
// lists, which WriteBlock takes as the default length.
class Writer {
 public:
  Writer(std::vector<uint8_t>* out, std::string* error) : out_(out), error_(error) {}

  // Stores the message when there is somewhere to store it and returns false, so callers can end
  // with return Fail(...).
  bool Fail(const std::string& message) {
    if (error_ != nullptr) *error_ = message;
    return false;
  }

  // Sorts rows by tick and checks that every delta fits in three planes.
  bool Order(std::vector<Row>* rows, const std::string& what) {
    if (rows->size() > std::numeric_limits<uint32_t>::max())
      return Fail(what + ": too many events");
    // Stable, so events that share a tick keep their given order: a release and a start at one
    // tick stay as the caller placed them.
    std::stable_sort(rows->begin(), rows->end(),
                     [](const Row& a, const Row& b) { return a.tick < b.tick; });
    uint32_t previous = 0;
    for (size_t i = 0; i < rows->size(); ++i) {
      const uint32_t tick = (*rows)[i].tick;
      // The first delta is taken from tick 0, so a first event at tick 16,777,216 already fails.
      // After sorting, the difference never goes negative.
      if (tick - previous > kMaxDelta) {
        return Fail(what + ": event " + std::to_string(i) + " at tick " + std::to_string(tick) +
                    " lies " + std::to_string(tick - previous) +
                    " ticks after the previous one, more than a delta can hold");
      }
      previous = tick;
      if (tick > latest_tick_) latest_tick_ = tick;
    }
    return true;
  }

  // Plane p holds byte p of every delta, low plane first. Ticks 0 and 300 give deltas 0 and 300:
  // plane 0 is 00 2C, plane 1 is 00 01, plane 2 is 00 00.
  void PutDeltas(const std::vector<Row>& rows) {
    for (int plane = 0; plane < 3; ++plane) {
      uint32_t previous = 0;
      for (const Row& row : rows) {
        out_->push_back(static_cast<uint8_t>((row.tick - previous) >> (8 * plane)));
        previous = row.tick;
      }
    }
  }

  // Count, then the planes: deltas, then each value as the difference from the one before.
  bool PutList(std::vector<Row> rows, int value_planes, const std::string& what) {
    if (!Order(&rows, what)) return false;
    PutU32(out_, static_cast<uint32_t>(rows.size()));
    PutDeltas(rows);
    for (int j = 0; j < value_planes; ++j) {
      uint8_t previous = 0;
      for (const Row& row : rows) {
        // Differences wrap modulo 256 and are undone by the reader's running sum: values 60, 64,
        // 60 are stored as 60, 4, 252.
        out_->push_back(static_cast<uint8_t>(row.values[j] - previous));
        previous = row.values[j];
      }
    }
    return true;
  }

  bool PutGlobals(const std::vector<GlobalEvent>& events) {
    // The events themselves are sorted, not just the rows, because the tempo and signature planes
    // are written from `sorted` and must line up with the deltas. Order's own stable sort then
    // finds them already in place.
    std::vector<GlobalEvent> sorted = events;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const GlobalEvent& a, const GlobalEvent& b) { return a.tick < b.tick; });
    std::vector<Row> rows;
    for (const GlobalEvent& e : sorted) rows.push_back({e.tick, {0, 0}});
    if (!Order(&rows, "global list")) return false;
    PutU32(out_, static_cast<uint32_t>(rows.size()));
    PutDeltas(rows);
    // Tempo values stay whole; the time signature bytes are stored as they are.
    for (const GlobalEvent& e : sorted) PutU32(out_, e.tempo);
    // Each global event thus takes ten bytes: three delta bytes, four of tempo, then numerator,
    // denominator and third, plane by plane.
    for (const GlobalEvent& e : sorted) out_->push_back(e.numerator);
    for (const GlobalEvent& e : sorted) out_->push_back(e.denominator);
    for (const GlobalEvent& e : sorted) out_->push_back(e.third);
    return true;
  }

  bool PutChannel(const ChannelEvents& ch, int number) {
    const std::string name = "channel " + std::to_string(number);
    // A channel without notes is written as a bare count of 0, so none of its other lists can be
    // stored.
    if (ch.notes.empty()) {
      bool other = !ch.programs.empty() || !ch.pitch_bends.empty();
      for (const auto& list : ch.controllers) other = other || !list.empty();
      if (other) return Fail(name + " has events but no notes: its record could not hold them");
      PutU32(out_, 0);
      return true;
    }
    std::vector<Row> rows;
    for (const NoteEvent& e : ch.notes) rows.push_back({e.tick, {e.note, e.velocity}});
    // The lists go into the block in this order: notes, programs, pitch bends, then controllers 1
    // to 7.
    if (!PutList(std::move(rows), 2, name + " note list")) return false;
    rows.clear();
    for (const ProgramEvent& e : ch.programs) rows.push_back({e.tick, {e.program, 0}});
    if (!PutList(std::move(rows), 1, name + " program list")) return false;
    rows.clear();
    for (const PitchBendEvent& e : ch.pitch_bends) rows.push_back({e.tick, {e.first, e.second}});
    if (!PutList(std::move(rows), 2, name + " pitch-bend list")) return false;
    for (int k = 0; k < kControllerCount; ++k) {
      rows.clear();
      for (const ControllerEvent& e : ch.controllers[k]) rows.push_back({e.tick, {e.value, 0}});
      if (!PutList(std::move(rows), 1, name + " controller " + std::to_string(k + 1) + " list")) {
        return false;
      }
    }
    return true;
  }

  bool PutPatchMap(const std::vector<PatchRecord>& patches) {
    // The offset table is sized first. Each record's offset is the map's size when that record
    // starts, counted from the map's first byte, so with two patches the first record starts at
    // offset 8.
    std::vector<uint8_t> map(4 * patches.size());
    for (size_t i = 0; i < patches.size(); ++i) {
      const PatchRecord& patch = patches[i];
      if (patch.modulations.size() > 255) {
        return Fail("patch " + std::to_string(i) + " has more than 255 modulation entries");
      }
      const auto offset = static_cast<uint32_t>(map.size());
      for (int b = 0; b < 4; ++b) map[4 * i + b] = static_cast<uint8_t>(offset >> (8 * b));
      map.insert(map.end(), patch.params.begin(), patch.params.end());
      // A record is the kPatchParamCount parameter bytes, one count byte, then three bytes per
      // modulation: source, amount, destination.
      map.push_back(static_cast<uint8_t>(patch.modulations.size()));
      for (const Modulation& m : patch.modulations) {
        map.push_back(m.source);
        map.push_back(m.amount);
        map.push_back(m.destination);
      }
    }
    PutBytes(map);
    return true;
  }

  void PutBytes(const std::vector<uint8_t>& bytes) {
    PutU32(out_, static_cast<uint32_t>(bytes.size()));
    out_->insert(out_->end(), bytes.begin(), bytes.end());
  }

  // The speech block is the count T, then T offsets counted from the block's own start, then each
  // text with a closing NUL. For "ab" and "c" the offsets are 12 and 15 and the block takes 17
  // bytes.
  bool MakeSpeech(const std::vector<std::string>& texts, std::vector<uint8_t>* speech) {
    PutU32(speech, static_cast<uint32_t>(texts.size()));
    uint32_t offset = 4 + 4 * static_cast<uint32_t>(texts.size());
    for (const std::string& text : texts) {
      PutU32(speech, offset);
      offset += static_cast<uint32_t>(text.size()) + 1;
    }
    for (size_t i = 0; i < texts.size(); ++i) {
      // Each text ends at the NUL that follows it, so a NUL inside one would cut it short.
      if (texts[i].find('\0') != std::string::npos) {
        return Fail("speech text " + std::to_string(i) + " contains a NUL");
      }
      speech->insert(speech->end(), texts[i].begin(), texts[i].end());
      speech->push_back(0);
    }
    return true;
  }

  uint32_t latest_tick() const { return latest_tick_; }

 private:
  std::vector<uint8_t>* out_;
  std::string* error_;
  uint32_t latest_tick_ = 0;
};

}  // namespace

// Everything is built in a local vector and moved into *out only on success, so a failure leaves
// *out as it was.
bool WriteBlock(const Tune& tune, std::vector<uint8_t>* out, std::string* error) {
  std::vector<uint8_t> block;
  Writer w(&block, error);
  PutU32(&block, tune.tick_division);
  PutU32(&block, 0);  // length in ticks, filled in once every list is known
  if (!w.PutGlobals(tune.globals)) return false;
  for (int c = 0; c < kChannelCount; ++c) {
    if (!w.PutChannel(tune.channels[c], c + 1)) return false;
  }
  // A length given in the tune wins, even when it is 0 or below the latest tick.
  const uint32_t length = tune.length_ticks.value_or(w.latest_tick());
  for (int b = 0; b < 4; ++b) block[4 + b] = static_cast<uint8_t>(length >> (8 * b));

  // The sizes the reader takes: past them the block would read as another one (or not at all).
  if (tune.global_params.size() > size_t(kMaxGlobalParamSize)) {
    return w.Fail(std::to_string(tune.global_params.size()) + " global parameter bytes, more than " +
                  std::to_string(kMaxGlobalParamSize));
  }
  w.PutBytes(tune.global_params);
  // map_at marks the size field, so the check below covers a raw patch_map and a built one alike.
  const size_t map_at = block.size();
  if (tune.layout.patch_map.has_value()) {
    w.PutBytes(*tune.layout.patch_map);
  } else if (!w.PutPatchMap(tune.patches)) {
    return false;
  }
  if (const uint32_t map_size = LoadU32(block.data() + map_at); map_size > uint32_t(kMaxPatchMapSize))
    return w.Fail("a patch map of " + std::to_string(map_size) + " bytes, more than " + std::to_string(kMaxPatchMapSize));

  const Layout& layout = tune.layout;
  // With omit_speech_size, neither Z nor any speech bytes are written; the trailing bytes still
  // follow.
  if (!layout.omit_speech_size) {
    std::vector<uint8_t> speech;
    // With no texts and no empty_speech_block, `speech` stays empty, so Z is 0 unless the layout
    // sets it.
    if (!tune.texts.empty() || layout.empty_speech_block) {
      if (!w.MakeSpeech(tune.texts, &speech)) return false;
    }
    // Texts beyond Z's limit would silently read as none.
    if (!layout.speech_size.has_value() && speech.size() > kMaxSpeechSize) {
      return w.Fail("the speech texts take " + std::to_string(speech.size()) + " bytes, more than " +
                    std::to_string(kMaxSpeechSize));
    }
    // An explicit speech_size is written as it stands, whatever speech bytes follow it.
    PutU32(&block, layout.speech_size.value_or(static_cast<uint32_t>(speech.size())));
    block.insert(block.end(), speech.begin(), speech.end());
  }
  block.insert(block.end(), layout.trailing.begin(), layout.trailing.end());
  *out = std::move(block);
  return true;
}

}  // namespace rn::tune
