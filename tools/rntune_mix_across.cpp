// rntune mix --across: what several tunes share, read from their scores: four-bar chord
// progressions as scale degrees from each tune's tonic, and one-bar drum patterns on a grid of
// sixteenths (whole bars, and lane by lane).
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "rntune_mix.h"

namespace rn::rntune::mix {
namespace {

constexpr int kPhraseBars = 4;
// Shared items printed per kind; the rest are counted.
constexpr size_t kMostItems = 25;

// Where an item occurs: tune index -> bars (from 1).
using Places = std::map<size_t, std::vector<int>>;

std::string Label(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

// Items found in two tunes or more, those in most tunes and most bars first.
void PrintShared(const char* heading, const std::map<std::string, Places>& items, const std::vector<std::string>& labels) {
  std::vector<const std::pair<const std::string, Places>*> shared;
  for (const auto& item : items)
    if (item.second.size() >= 2) shared.push_back(&item);
  std::stable_sort(shared.begin(), shared.end(), [](const auto* a, const auto* b) {
    if (a->second.size() != b->second.size()) return a->second.size() > b->second.size();
    size_t na = 0, nb = 0;
    for (const auto& [tune, bars] : a->second) na += bars.size();
    for (const auto& [tune, bars] : b->second) nb += bars.size();
    return na > nb;
  });
  std::printf("\n%s: %zu\n", heading, shared.size());
  for (size_t i = 0; i < shared.size() && i < kMostItems; ++i) {
    std::printf("  %s\n", shared[i]->first.c_str());
    for (const auto& [tune, bars] : shared[i]->second)
      std::printf("    %s bars %s\n", labels[tune].c_str(), BarRuns(bars).c_str());
  }
  if (shared.size() > kMostItems) std::printf("  ... and %zu more\n", shared.size() - kMostItems);
}

}  // namespace

int RunAcross(const std::vector<std::string>& files, const std::vector<std::string>& include_dirs) {
  std::vector<std::string> labels;
  std::map<std::string, Places> progressions, drum_bars, drum_lanes;
  std::printf("across %zu tunes\n\nkeys (Krumhansl-Kessler, from the pitch classes of the whole tune):\n", files.size());
  for (size_t t = 0; t < files.size(); ++t) {
    LoadedBlock loaded;
    if (const int code = LoadTune(files[t], include_dirs, &loaded); code >= 0) return code;
    Score score;
    std::string error;
    if (!ReadScore(loaded, &score, &error)) {
      Complain(files[t] + ": " + error);
      return kExitBroken;
    }
    std::string label = Label(files[t]);
    if (std::find(labels.begin(), labels.end(), label) != labels.end()) label = files[t];
    labels.push_back(label);
    const uint32_t end = score.bars.empty() ? 0 : score.bars.back().tick + score.bars.back().ticks;
    const Key key = EstimateKey(PitchClasses(score, 0, end));
    std::string drums;
    for (const ChannelInfo& c : score.channels)
      if (c.drums && c.plays) drums += " " + c.name;
    std::printf("  %-8s %-9s (r %.2f), %zu bars, drums:%s\n", label.c_str(), KeyName(key).c_str(), key.correlation,
                score.bars.size(), drums.empty() ? " none" : drums.c_str());

    // Progressions: phrases of four bars from bar 1, every chord sounding, two chords at least.
    std::vector<std::string> degrees;
    for (const Bar& bar : score.bars) degrees.push_back(Degree(ChordOfBar(score, bar), key));
    for (size_t b = 0; b + kPhraseBars <= degrees.size(); b += kPhraseBars) {
      std::string text;
      std::set<std::string> distinct;
      for (size_t k = b; k < b + kPhraseBars; ++k) {
        if (degrees[k] == "-") text.clear(), distinct.clear(), k = b + kPhraseBars;
        else text += (text.empty() ? "" : " ") + degrees[k], distinct.insert(degrees[k]);
      }
      if (distinct.size() < 2) continue;
      progressions[text][t].push_back(int(b) + 1);
    }

    // Drum bars: each drum channel's lane of sixteenths, by the channel's name.
    for (size_t b = 0; b < score.bars.size(); ++b) {
      std::vector<std::string> lanes;
      for (int c = 0; c < 16; ++c) {
        const ChannelInfo& info = score.channels[size_t(c)];
        if (!info.drums || !info.plays) continue;
        const std::string steps = DrumSteps(score, c, score.bars[b]);
        if (steps.empty()) continue;
        const std::string lane = info.name + " " + steps;
        lanes.push_back(lane);
        drum_lanes[lane][t].push_back(int(b) + 1);
      }
      if (lanes.empty()) continue;
      std::sort(lanes.begin(), lanes.end());
      std::string bar;
      for (const std::string& lane : lanes) bar += (bar.empty() ? "" : " | ") + lane;
      drum_bars[bar][t].push_back(int(b) + 1);
    }
  }
  PrintShared("shared four-bar progressions (scale degrees from each tune's tonic; bars where each starts)",
              progressions, labels);
  PrintShared("shared one-bar drum patterns (every drum lane of the bar)", drum_bars, labels);
  PrintShared("shared drum lanes (one channel's bar, by the channel's name)", drum_lanes, labels);
  return kExitFine;
}

}  // namespace rn::rntune::mix
