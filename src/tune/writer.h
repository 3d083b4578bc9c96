// Writer: lays out a tune's events, parameters, patches and texts as one block in the module
// format.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tune/events.h"

namespace rn::tune {

// Builds the block for `tune`: byte planes, running-value differences, the patch offset table
// with its records in program order and the speech block with its text offsets. Events of one
// list are ordered by tick, keeping the given order within a tick.
//
// Fails, with *error saying why, when the tune cannot be laid out: two events of a list more
// than 16,777,215 ticks apart, lists on a channel without notes, a text containing a NUL, more
// than 255 modulation entries in a patch, sizes the reader would not take (more than 16,384 global
// parameter bytes, a patch map over 1 MiB, speech texts over 8,191 bytes unless the layout sets
// the size). Values and sizes that a valid block may not have (a
// velocity of 200, S = 4) are written as given so that the checker can be tested on them.
bool WriteBlock(const Tune& tune, std::vector<uint8_t>* out, std::string* error);

}  // namespace rn::tune
