// A foreign library planted where the disc keeps its synthesizer: if it is ever loaded, it leaves
// a marker file behind.
#include <cstdio>
#include <cstdlib>

extern "C" __attribute__((visibility("default"))) void Init(const void*, void*) {}

__attribute__((constructor)) static void Planted() {
  if (const char* marker = std::getenv("RAVELNOTE_PLANTED_MARKER"))
    if (std::FILE* f = std::fopen(marker, "w")) std::fclose(f);
}
