// End-to-end harness: a private Xvfb server with a window manager, the real program, real X input.
#pragma once

#include <X11/Xlib.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace rn::e2e {

struct Image {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;  // 0x00RRGGBB

  uint32_t At(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
  static int R(uint32_t p) { return int(p >> 16) & 0xFF; }
  static int G(uint32_t p) { return int(p >> 8) & 0xFF; }
  static int B(uint32_t p) { return int(p) & 0xFF; }
  // Pixels in [x0, x1) x [y0, y1) for which `pred` holds.
  template <class Pred>
  int Count(int x0, int y0, int x1, int y1, Pred pred) const {
    int n = 0;
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) n += pred(At(x, y)) ? 1 : 0;
    return n;
  }
  bool SavePng(const std::string& path) const;  // through ImageMagick; PPM beside it otherwise
};

// A child process with its stderr captured to a file.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
          const std::string& stderr_path = "/dev/null");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The exit code once the process has ended within `timeout_ms`; a death by signal is 128 + signal.
  std::optional<int> Wait(int timeout_ms);
  void Signal(int sig);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class XSession {
 public:
  // Starts Xvfb on a free display and openbox on it; `ok()` tells whether both came up in time.
  XSession();
  ~XSession();
  bool ok() const { return display_ != nullptr; }
  const std::string& display_name() const { return name_; }
  Display* display() const { return display_; }
  std::vector<std::string> Env() const { return {"DISPLAY=" + name_}; }

  // Runs a shell command against this display with a time limit; its standard output.
  std::string Command(const std::string& command, int* exit_code = nullptr, int timeout_s = 10);
  // Every top-level client window whose name contains `name`, waiting up to `timeout_ms` for at
  // least `count` of them.
  std::vector<Window> FindWindows(const std::string& name, size_t count, int timeout_ms);
  // The top-left corner of a window's client area in root coordinates.
  void ClientOrigin(Window w, int* x, int* y);
  Image Capture(int x, int y, int width, int height);
  Image CaptureClient(Window w, int width, int height);
  // The pointer image the server shows now.
  struct CursorImage {
    int width = 0, height = 0, xhot = 0, yhot = 0;
    std::vector<uint32_t> argb;
  };
  CursorImage Cursor();
  std::string Property(Window w, const char* atom);  // a text property (UTF-8 or Latin-1)
  std::vector<long> CardinalProperty(Window w, const char* atom);
  std::vector<std::string> AtomListProperty(Window w, const char* atom);
  // Ends the X server with `sig` under whatever still runs on it, as a crash or a logout would;
  // the harness lets go of its own connection first.
  void KillServer(int sig);

 private:
  std::string name_;
  Display* display_ = nullptr;
  std::unique_ptr<Process> xvfb_, wm_;
};

// A whole file as text; empty when it cannot be read.
std::string ReadFile(const std::string& path);

// Milliseconds since an arbitrary start.
int64_t MonotonicMs();
void SleepMs(int ms);

}  // namespace rn::e2e
