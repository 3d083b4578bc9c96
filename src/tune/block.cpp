// Reading a block: walks the layout with the block's own counts and never steps outside it.
#include "tune/block.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace rn::tune {
namespace {

// Checks that a block's counted layout fits its byte range and records where each part lies,
// producing a Block of pointers into the caller's bytes. Walk drives a Walker through the fields
// in a fixed order: header, global list, sixteen channel records, S and the global parameters, M
// and the patch map, then the optional Z and speech texts. Each step first asks the Walker whether
// enough bytes remain, so the first shortfall stops the walk, and the output Block is written only
// on success. The reporting walker fills a ReadError; the trusted one builds no text and walks
// with an unbounded size.
constexpr const char* kControllerCountNames[kControllerCount] = {
    "controller 1 count", "controller 2 count", "controller 3 count", "controller 4 count",
    "controller 5 count", "controller 6 count", "controller 7 count"};
constexpr const char* kControllerListNames[kControllerCount] = {
    "controller 1 list", "controller 2 list", "controller 3 list", "controller 4 list",
    "controller 5 list", "controller 6 list", "controller 7 list"};

// Builds the location prefix of every message, and channel 0 stands for no channel: ("note list",
// 3, 120) gives "note list of channel 3 at offset 120", and ("patch map", 0, 900) gives "patch map
// at offset 900".
std::string Describe(const char* field, int channel, uint64_t offset) {
  std::string text = field;
  if (channel != 0) text += " of channel " + std::to_string(channel);
  return text + " at offset " + std::to_string(offset);
}

// Walks the block front to back. `size` may be SIZE_MAX for a trusted block; all arithmetic is
// on 64-bit offsets so that no pointer is ever formed past what has been checked. A walker that
// does not report (kReport false: the synthesizer's trusted read) builds no messages, so the
// library carries none of their text.
template <bool kReport>
class Walker {
 public:
  Walker(const uint8_t* data, uint64_t size, ReadError* error)
      : data_(data), size_(size), error_(error) {}

  uint64_t pos() const { return pos_; }
  uint64_t remaining() const { return size_ - pos_; }

  // Reads a little-endian word and advances four bytes; on a shortfall the position and *value
  // stay unchanged.
  bool ReadU32(const char* field, int channel, uint32_t* value) {
    if (!Need(4, field, channel, nullptr)) return false;
    *value = LoadU32(data_ + pos_);
    pos_ += 4;
    return true;
  }

  // Notes the start of `count` events of `event_size` bytes and moves past them.
  bool Skip(const char* field, int channel, uint32_t count, uint32_t event_size, EventList* list) {
    // Computed in 64 bits, so even the largest count times the largest event size (4,294,967,295
    // times 10) fits and is rejected by Need instead of wrapping to a small size.
    const uint64_t bytes = static_cast<uint64_t>(count) * event_size;
    // The count is passed only so that the message can say how many events were asked for.
    if (!Need(bytes, field, channel, &count)) return false;
    list->start = data_ + pos_;
    list->count = count;
    pos_ += bytes;
    return true;
  }

  // Like Skip for a run of raw bytes that belongs to no channel; *start is set only on success.
  bool SkipBytes(const char* field, uint64_t bytes, const uint8_t** start) {
    if (!Need(bytes, field, 0, nullptr)) return false;
    *start = data_ + pos_;
    pos_ += bytes;
    return true;
  }

  // The message is a callable, so its text is built only when a report is kept. With kReport false
  // the function returns before using it, and with a null error nothing is stored. It always
  // returns false, so callers can return its result directly.
  template <typename Message>
  bool Fail(Message&& message, const char* field, int channel, uint64_t offset) {
    if constexpr (!kReport) return false;
    if (error_ != nullptr) {
      error_->message = message();
      error_->field = field;
      error_->channel = channel;
      error_->offset = offset;
    }
    return false;
  }

 private:
  // Succeeds when `bytes` fit in what remains. The subtraction cannot wrap because pos_ only moves
  // after a successful check, so pos_ never exceeds size_. With size_ at SIZE_MAX, every request
  // up to a 32-bit count times an event size passes.
  bool Need(uint64_t bytes, const char* field, int channel, const uint32_t* count) {
    if (bytes <= size_ - pos_) return true;
    return Fail(
        [&] {
          std::string message = Describe(field, channel, pos_);
          if (count != nullptr) message += " (" + std::to_string(*count) + " events)";
          return message + " needs " + std::to_string(bytes) + " bytes but only " +
                 std::to_string(size_ - pos_) + " remain in the block of " +
                 std::to_string(size_) + " bytes";
        },
        field, channel, pos_);
  }

  const uint8_t* data_;
  uint64_t size_;
  uint64_t pos_ = 0;
  ReadError* error_;
};

// Counts the entries of the patch offset table: the table ends where the lowest record it
// points to begins, and never past the patch map.
uint32_t CountPatches(const uint8_t* map, uint32_t size) {
  // Starts from every whole word of the map and lowers the count to the first record index any
  // entry points to. The loop bound follows the shrinking count, so only entries inside the table
  // are read. For a 100-byte map whose first entries are 8 and 30, the count drops from 25 to 2 at
  // entry 0; entry 1 points to word 7 and changes nothing, so the result is 2. An entry of 0 gives
  // 0 entries.
  uint32_t count = size / 4;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t first_record = LoadU32(map + 4 * static_cast<size_t>(i)) / 4;
    if (first_record < count) count = first_record;
  }
  return count;
}

// Reads S or M: a signed value with an accepted range.
template <bool kReport>
bool ReadSize(Walker<kReport>* walker, const char* field, int32_t max, uint32_t* value) {
  // Saved before the read so that a range failure names the field's own offset, not the position
  // after it.
  const uint64_t offset = walker->pos();
  uint32_t raw = 0;
  if (!walker->ReadU32(field, 0, &raw)) return false;
  // A raw value such as 0xFFFFFFFF becomes -1 here and is rejected, just like any value above max.
  const auto as_signed = static_cast<int32_t>(raw);
  if (as_signed < 0 || as_signed > max) {
    return walker->Fail(
        [&] {
          return Describe(field, 0, offset) + " is " + std::to_string(as_signed) +
                 ", outside 0 to " + std::to_string(max);
        },
        field, 0, offset);
  }
  *value = raw;
  return true;
}

template <bool kReport>
bool Walk(const uint8_t* data, uint64_t size, bool trusted, Block* block, ReadError* error) {
  Walker<kReport> w(data, size, error);
  Block b;
  b.data = data;
  // Keeps SIZE_MAX in the stored size for a trusted block, which tells later readers that no
  // length is known; the walker itself still uses `size`.
  b.size = trusted ? SIZE_MAX : static_cast<size_t>(size);

  uint32_t g = 0;
  if (!w.ReadU32("tick division", 0, &b.tick_division) ||
      !w.ReadU32("length in ticks", 0, &b.length_ticks) ||
      !w.ReadU32("global event count G", 0, &g) ||
      !w.Skip("global event list", 0, g, kGlobalEventSize, &b.globals)) {
    return false;
  }

  for (int c = 0; c < kChannelCount; ++c) {
    Channel& ch = b.channels[c];
    const int number = c + 1;
    uint32_t n = 0;
    if (!w.ReadU32("note count N", number, &n)) return false;
    ch.note_count = n;
    // A channel with no notes has no further fields: its other lists stay empty and the next
    // channel's N follows at once.
    if (n == 0) continue;
    uint32_t count = 0;
    if (!w.Skip("note list", number, n, kNoteEventSize, &ch.notes) ||
        !w.ReadU32("program count P", number, &count) ||
        !w.Skip("program list", number, count, kProgramEventSize, &ch.programs) ||
        !w.ReadU32("pitch-bend count B", number, &count) ||
        !w.Skip("pitch-bend list", number, count, kPitchBendEventSize, &ch.pitch_bends)) {
      return false;
    }
    for (int k = 0; k < kControllerCount; ++k) {
      if (!w.ReadU32(kControllerCountNames[k], number, &count) ||
          !w.Skip(kControllerListNames[k], number, count, kControllerEventSize,
                  &ch.controllers[k])) {
        return false;
      }
    }
  }

  // Where the channel records end, which is also where S begins.
  b.s_offset = w.pos();
  if (!ReadSize(&w, "global parameter size S", kMaxGlobalParamSize, &b.global_param_size) ||
      !w.SkipBytes("global parameters", b.global_param_size, &b.global_params) ||
      !ReadSize(&w, "patch map size M", kMaxPatchMapSize, &b.patch_map_size) ||
      !w.SkipBytes("patch map", b.patch_map_size, &b.patch_map)) {
    return false;
  }
  // The table length is derived from the map's contents, since the format stores no count.
  b.patch_count = CountPatches(b.patch_map, b.patch_map_size);

  b.z_offset = w.pos();
  // end_of_use then grows with each speech part that is present: Z, the text table, and the latest
  // text's NUL.
  b.end_of_use = b.z_offset;
  // Fewer than four bytes after the patch map is accepted as a block without Z, not as a failure.
  // For a trusted block remaining() is always large, so this branch is taken only when reading
  // with a length.
  if (w.remaining() < 4) {
    b.speech_field = SpeechField::kShort;
    *block = b;
    return true;
  }
  // The result can be ignored because four bytes were just shown to remain.
  w.ReadU32("speech size Z", 0, &b.speech_size);
  b.end_of_use = w.pos();
  // Z serves only as a flag and a value to keep; it does not limit how many bytes the speech block
  // takes.
  if (b.speech_size == 0 || b.speech_size > kMaxSpeechSize) {
    b.speech_field = SpeechField::kNone;
    *block = b;
    return true;
  }
  b.speech_field = SpeechField::kPresent;

  // Text offsets are measured from here, the position of T, not from the start of the block.
  const uint64_t speech_offset = w.pos();
  uint32_t t = 0;
  const uint8_t* table = nullptr;
  if (!w.ReadU32("text count T", 0, &t) ||
      !w.SkipBytes("text offsets", 4 * static_cast<uint64_t>(t), &table)) {
    return false;
  }
  b.speech = data + speech_offset;
  b.text_count = t;
  b.end_of_use = w.pos();
  // With no texts there is nothing past the table to check or to count as used.
  if (t == 0) {
    *block = b;
    return true;
  }

  // A text is complete when a NUL follows its start inside the block, that is when it starts
  // at or before the block's last NUL: one backward scan serves every text.
  uint64_t last_nul = 0;
  bool has_nul = false;
  // A trusted block has no known end, so the scan is skipped and every text is taken as
  // terminated.
  if (!trusted) {
    // Scans from the last byte down and stops at the first NUL met; it never looks below the
    // speech block.
    for (uint64_t i = size; i > speech_offset; --i) {
      if (data[i - 1] == 0) {
        last_nul = i - 1;
        has_nul = true;
        break;
      }
    }
  }
  uint64_t latest_start = 0;
  for (uint32_t i = 0; i < t; ++i) {
    const uint64_t entry_offset = speech_offset + 4 + 4 * static_cast<uint64_t>(i);
    // Every start is at least speech_offset because the entry is unsigned: with T at offset 500,
    // an entry of 12 puts the text at 512.
    const uint64_t start = speech_offset + LoadU32(table + 4 * static_cast<size_t>(i));
    // A start at or before the last NUL has a NUL after it inside the block, so every text can
    // later be read as a C string without passing the end.
    if (!trusted && (!has_nul || start > last_nul)) {
      return w.Fail(
          [&] {
            return "text " + std::to_string(i) + ": its offset entry at offset " +
                   std::to_string(entry_offset) + " points to " + std::to_string(start) +
                   ", where no NUL follows inside the block of " + std::to_string(size) + " bytes";
          },
          "text", 0, entry_offset);
    }
    // Each text ends at the first NUL after its start, so a text that starts earlier ends at or
    // before the latest one's end; only the latest start decides end_of_use.
    if (start > latest_start) latest_start = start;
  }
  // The text that starts last ends last.
  const auto* text = reinterpret_cast<const char*>(data + latest_start);
  // For an untrusted block memchr is bounded by the block's end, and it always finds a NUL because
  // latest_start passed the last-NUL test above.
  const size_t length =
      trusted ? std::strlen(text)
              : static_cast<size_t>(static_cast<const uint8_t*>(std::memchr(
                                        text, 0, static_cast<size_t>(size - latest_start))) -
                                    (data + latest_start));
  // The +1 counts the terminating NUL as used.
  const uint64_t text_end = latest_start + length + 1;
  if (text_end > b.end_of_use) b.end_of_use = text_end;
  *block = b;
  return true;
}

}  // namespace

const uint8_t* Block::Patch(uint32_t program) const {
  // Requires a table entry and a record, with its K modulations, that lies within the map. For a
  // 200-byte map, an entry of 8 leaves 192 bytes, enough for the 86-byte base, and a K of 2 needs
  // 6 of the remaining 106.
  if (program >= patch_count) return nullptr;
  const uint32_t offset = LoadU32(patch_map + 4 * static_cast<size_t>(program));
  // The first test keeps the subtraction from wrapping.
  if (offset > patch_map_size || patch_map_size - offset < kPatchRecordBase) return nullptr;
  const uint32_t modulations = patch_map[offset + kPatchParamCount];
  if (patch_map_size - offset - kPatchRecordBase < kModulationSize * modulations) return nullptr;
  return patch_map + offset;
}

const char* Block::Text(uint32_t index) const {
  // Never returns null: an absent speech block or an index at or past T gives a one-space string.
  if (speech == nullptr || index >= text_count) return " ";
  // Depends on the walk's check that each offset leads to a NUL inside the block; only the index
  // is tested here.
  return reinterpret_cast<const char*>(speech +
                                       LoadU32(speech + 4 + 4 * static_cast<size_t>(index)));
}

bool ReadBlock(const uint8_t* data, size_t size, Block* out, ReadError* error) {
  // A null pointer is read as an empty block over a one-byte static array, so no arithmetic is
  // done on null; the first read then fails as a four-byte shortfall.
  if (data == nullptr) size = 0;
  static const uint8_t kEmpty[1] = {0};
  return Walk<true>(data != nullptr ? data : kEmpty, size, false, out, error);
}

// Keeps only the message text of the detailed error.
bool ReadBlock(const uint8_t* data, size_t size, Block* out, std::string* error) {
  ReadError detail;
  if (ReadBlock(data, size, out, &detail)) return true;
  if (error != nullptr) *error = std::move(detail.message);
  return false;
}

// With the walker's size unbounded, only the S and M range checks can fail; on such a failure a
// default Block is returned, whose data is null.
Block ReadTrustedBlock(const uint8_t* data) {
  Block block;
  if (!Walk<false>(data, SIZE_MAX, true, &block, nullptr)) return Block{};
  return block;
}

}  // namespace rn::tune
