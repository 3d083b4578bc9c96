// Program entry: the application object, its title, the one window, and the message loop.
#include <SDL.h>

#include "app/resources.h"
#include "app/salam.h"

using rn::forms::Application;

int main(int /*argc*/, char** /*argv*/) {
  Application->Initialize();
  Application->SetTitle(rn::app::kApplicationTitle);
  Application->SetIcon(rn::app::LoadIconImage());
  Application->CreateForm(rn::app::Form1);
  Application->Run();
  return 0;
}
