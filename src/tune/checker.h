// Checker: tests a block against every validity rule and says where each breach lies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace rn::tune {

// The validity rules, by number.
enum Rule : int {
  kRuleLayout = 1,        // the layout and the texts lie inside the block
  kRuleTickDivision = 2,  // 1 to 429,496
  kRuleTempo = 3,         // at most 9,739,154
  kRuleDenominator = 4,   // non-zero
  kRuleGlobalParams = 5,  // S at least 22
  kRuleTick = 6,          // every tick below 4,294,967,295
  kRuleDataByte = 7,      // decoded values 0 to 127
  kRulePatch = 8,         // every program played has a patch record
  kRuleSpeech = 9,        // T at most 256, the speech controller selects texts below T
  kRuleStreamSize = 10,   // a moment's stream fits in 4,096 bytes
  kRuleGap = 11,          // a gap stays below 2^32 frames
};

inline constexpr uint32_t kMaxTickDivision = 429496;
inline constexpr uint32_t kMaxTempo = 9739154;
inline constexpr uint32_t kMaxTexts = 256;

enum class ListKind : uint8_t { kNone, kGlobal, kNotes, kPrograms, kPitchBends, kControllers };

struct Finding {
  int rule = 0;
  int channel = 0;  // 1 to 16; 0 when the finding belongs to no channel
  ListKind list = ListKind::kNone;
  int controller = 0;   // 1 to 7 for a controller list
  int64_t event = -1;   // index within the list, or -1
  int64_t moment = -1;  // index of the moment for the playback rules, or -1
  int64_t offset = -1;  // of the offending byte or field, or -1
  std::string message;
};

struct CheckOptions {
  // The block will be read without its length: the four bytes of Z must then be inside it.
  bool read_without_length = false;
};

// Every breach of the rules, in rule order and within a rule in block order. Empty for a valid
// block. A block whose layout cannot be walked yields its layout finding and nothing that needs
// the rest of the block.
std::vector<Finding> CheckBlock(const uint8_t* data, size_t size, const CheckOptions& options = {});

// "rule 7, channel 3, note list, event 12, offset 345: velocity 200 is above 127".
std::string FormatFinding(const Finding& finding);

}  // namespace rn::tune
