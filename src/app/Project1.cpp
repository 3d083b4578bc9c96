// Program entry: the application object, its title, the one window, and the message loop.
#include <SDL.h>

#include <cstdio>
#include <string>

#include "app/resources.h"
#include "app/salam.h"

using rn::forms::Application;

int main(int /*argc*/, char** /*argv*/) {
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
