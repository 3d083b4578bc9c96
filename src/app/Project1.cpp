// Program entry: the application object, its title, the one window, and the message loop.
#include <SDL.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/resources.h"
#include "app/salam.h"

using rn::forms::Application;

namespace {

constexpr const char* kUsage =
    "usage: ravelnote [--help | --version]\n"
    "\n"
    "Ravelnote, a music disc: six synthesized tunes while glowing blobs move in the window.\n"
    "The five buttons pick a tune; a click on the picture shows the credits. Close the window\n"
    "to end the program.\n";

// --help and --version answer on stdout and end the program before any window or sound is set
// up, so they work without a display. Returns the exit status, or -1 to go on and start.
int AnswerCommandLine(int argc, char** argv) {
  if (argc < 2) return -1;
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (std::strcmp(argv[1], "--version") == 0) {
    std::printf("ravelnote %s\n", RAVELNOTE_VERSION);
    return 0;
  }
  std::fprintf(stderr, "ravelnote: unknown argument '%s'\n%s", argv[1], kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int status = AnswerCommandLine(argc, argv); status >= 0) return status;
  // Without a display there is nothing to show: one line on stderr, and a failing exit code.
  std::string error;
  if (!Application->Initialize(&error)) {
    std::fprintf(stderr, "ravelnote: cannot open a display: %s\n", error.c_str());
    return 1;
  }
  Application->SetTitle(rn::app::kApplicationTitle);
  Application->SetIcon(rn::app::LoadIconImage());
  Application->CreateForm(rn::app::Form1);
  Application->Run();
  return 0;
}
