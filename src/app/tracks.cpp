// The fixed track table; the titles and playing times belong to the tunes.
#include "app/tracks.h"

#include "tunes/tunes.h"

namespace rn::app {

namespace {
using rn::tunes::kTunes;

// Row n sits at index n - 1 and points at tune block n - 1 of kTunes; each now_playing text
// repeats its row's title and time, so a change to either must be made in both.
const TrackRow kRows[kTrackCount] = {
    {1, "Glass Horizon", "4:15", "Music : Glass Horizon , Time : 4:15", kTunes[0].data, kTunes[0].size},
    {2, "Signal Garden", "3:17", "Music : Signal Garden , Time : 3:17", kTunes[1].data, kTunes[1].size},
    {3, "Slow Orbit", "5:02", "Music : Slow Orbit , Time : 5:02", kTunes[2].data, kTunes[2].size},
    {4, "Copper Rain", "3:41", "Music : Copper Rain , Time : 3:41", kTunes[3].data, kTunes[3].size},
    {5, "Night Arcade", "3:31", "Music : Night Arcade , Time : 3:31", kTunes[4].data, kTunes[4].size},
    {6, "Lantern Code", "2:08", "Music : Lantern Code , Time : 2:08", kTunes[5].data, kTunes[5].size},
};
}  // namespace

// Expects 1 to kTrackCount and does no range check: Track(kHiddenTrack), that is Track(6), returns
// kRows[5], "Lantern Code".
const TrackRow& Track(int number) { return kRows[number - 1]; }

}  // namespace rn::app
