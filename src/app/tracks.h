// The track table: six tracks, each with its tune block and its now-playing text.
#pragma once

#include <cstddef>
#include <cstdint>

namespace rn::app {

struct TrackRow {
  int number;              // 1 to 6; 6 is the hidden track
  const char* title;
  const char* time;        // minutes without a leading zero, two digits of seconds
  const char* now_playing;  // "Music : " + title + " , Time : " + time
  const uint8_t* tune;     // the tune block's first byte
  size_t tune_size;        // the block's length as stored
};

inline constexpr int kTrackCount = 6;
inline constexpr int kHiddenTrack = 6;

// Row 1 to 6 of the table.
const TrackRow& Track(int number);

}  // namespace rn::app
