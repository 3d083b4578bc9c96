// Writes a seed corpus of the real tunes (seeds.h): for fuzz_tunesrc the sources, each behind the
// byte that picks the compiler ('s'), and the MIDI seeds behind the importer's ('d'); for
// fuzz_tunesrc_roundtrip (built with RN_SEEDS_ROUNDTRIP) the sources, the tunes' blocks and the
// MIDI seeds as they are (a file starting "MThd" is imported there).
#include <cstdio>
#include <string>
#include <vector>

#include "seeds.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DIR TUNES_DIR\n", argv[0]);
    return 2;
  }
  const auto sources = rn::fuzz::SourceSeeds(argv[2]);
  if (sources.empty()) {
    std::fprintf(stderr, "%s: no tunes in %s\n", argv[0], argv[2]);
    return 1;
  }
  std::string error;
#ifdef RN_SEEDS_ROUNDTRIP
  std::vector<rn::fuzz::Seed> blocks;
  const bool ok = rn::fuzz::WriteSeeds(argv[1], sources, "", &error) &&
                  rn::fuzz::BlockSeeds(argv[2], &blocks, &error) && rn::fuzz::WriteSeeds(argv[1], blocks, "", &error) &&
                  rn::fuzz::WriteSeeds(argv[1], rn::fuzz::MidiSeeds(), "", &error);
#else
  const bool ok = rn::fuzz::WriteSeeds(argv[1], sources, "s", &error) &&
                  rn::fuzz::WriteSeeds(argv[1], rn::fuzz::MidiSeeds(), "d", &error);
#endif
  if (!ok) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.c_str());
    return 1;
  }
  return 0;
}
