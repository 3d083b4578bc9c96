// The end-to-end harness: processes, the private X server, screenshots and the pointer image.
#include "tests/e2e/x_session.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xfixes.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

extern char** environ;

namespace rn::e2e {

// Reads the monotonic clock, so the deadlines built on it are not moved by wall-clock changes;
// seconds times 1000 plus nanoseconds divided by a million gives milliseconds.
int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Splits the delay into whole seconds and leftover nanoseconds, since nanosleep needs tv_nsec
// below one billion: 1500 ms becomes {1, 500000000}.
void SleepMs(int ms) {
  timespec ts{ms / 1000, long(ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool Image::SavePng(const std::string& path) const {
  const std::string ppm = path + ".ppm";
  {
    std::ofstream out(ppm, std::ios::binary);
    out << "P6\n" << width << " " << height << "\n255\n";
    for (uint32_t p : pixels) {
      const char rgb[3] = {char(R(p)), char(G(p)), char(B(p))};
      out.write(rgb, 3);
    }
  }
  // Returns true only when both convert and the removal succeed; on failure the PPM stays beside
  // the target path.
  const std::string cmd = "convert '" + ppm + "' '" + path + "' 2>/dev/null && rm -f '" + ppm + "'";
  return std::system(cmd.c_str()) == 0;
}

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                 const std::string& stderr_path) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  // "KEY=value" sets KEY; a bare "KEY=" removes it.
  for (const std::string& kv : extra_env) {
    // The key keeps its '=', so "DISPLAY=" removes DISPLAY but not a longer name such as
    // DISPLAY_X; a value after '=' is then added back.
    const std::string key = kv.substr(0, kv.find('=') + 1);
    std::erase_if(env, [&](const std::string& s) { return s.compare(0, key.size(), key) == 0; });
    if (kv.size() > key.size()) env.push_back(kv);
  }
  pid_ = fork();
  if (pid_ == 0) {
    // A process group of its own lets the destructor kill everything the program started with
    // kill(-pid_).
    setpgid(0, 0);
    int fd = open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) dup2(fd, 2);
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) dup2(null_fd, 0), dup2(null_fd, 1);
    // The harness may run with signals ignored; the program must see them as a user would.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    execvpe(args[0], args.data(), envp.data());
    // Reached only when execvpe fails; _exit skips the parent's copied atexit handlers and stdio
    // buffers, and 127 is the code a shell gives for a command it cannot run.
    _exit(127);
  }
}

Process::~Process() {
  // Only a child that Wait has not yet reaped is killed and then reaped here, so no zombie is
  // left.
  if (pid_ > 0 && !status_) {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
}

std::optional<int> Process::Wait(int timeout_ms) {
  if (status_) return status_;
  const int64_t end = MonotonicMs() + timeout_ms;
  // The do-while checks at least once, so a timeout of 0 still reports a child that has already
  // ended.
  do {
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      // A signal death maps past 128 as a shell reports it: SIGKILL (9) gives 137. The result is
      // cached so later calls return it at once.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    SleepMs(10);
  } while (MonotonicMs() < end);
  return std::nullopt;
}

void Process::Signal(int sig) {
  // Once reaped, the pid may belong to another process, so nothing is sent.
  if (pid_ > 0 && !status_) kill(pid_, sig);
}

XSession::XSession() {
  // Xvfb picks a free display itself and tells us its number through a pipe.
  int fds[2];
  if (pipe(fds) != 0) return;
  const std::string fd_arg = std::to_string(fds[1]);
  xvfb_ = std::make_unique<Process>(
      std::vector<std::string>{"Xvfb", "-displayfd", fd_arg, "-screen", "0", "1024x768x24", "-nolisten", "tcp"},
      std::vector<std::string>{});
  // The parent closes its write end so that a read returns 0 once Xvfb exits without writing a
  // number.
  close(fds[1]);
  std::string number;
  const int64_t end = MonotonicMs() + 15000;
  // Non-blocking reads keep the 15 s deadline in force while Xvfb is still starting.
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  while (MonotonicMs() < end) {
    char c;
    ssize_t n = read(fds[0], &c, 1);
    if (n == 1) {
      if (c == '\n') break;
      number += c;
    } else if (n == 0) {
      break;
    } else {
      SleepMs(10);
    }
  }
  close(fds[0]);
  // On any failure display_ stays null and the session has no connection.
  if (number.empty()) return;
  name_ = ":" + number;
  Display* d = XOpenDisplay(name_.c_str());
  if (!d) return;
  // Env() already names the new display, so openbox starts on it.
  wm_ = std::make_unique<Process>(std::vector<std::string>{"openbox", "--sm-disable"}, Env());
  // The window manager is ready once it has announced itself on the root window.
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  // The wait for the window manager shares the deadline set for Xvfb, so both together take at
  // most 15 s.
  while (MonotonicMs() < end) {
    Atom type;
    int format;
    unsigned long items = 0, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, AnyPropertyType, &type, &format,
                           &items, &after, &data) == Success && data) {
      XFree(data);
      if (items) {
        display_ = d;
        return;
      }
    }
    SleepMs(20);
  }
  XCloseDisplay(d);
}

void XSession::KillServer(int sig) {
  // The test's own connection is closed first, while the server still answers.
  if (display_) XCloseDisplay(display_);
  display_ = nullptr;
  if (!xvfb_) return;
  xvfb_->Signal(sig);
  xvfb_->Wait(5000);
}

XSession::~XSession() {
  if (display_) XCloseDisplay(display_);
  // The window manager is ended before the server it runs on.
  wm_.reset();
  xvfb_.reset();
}

std::string XSession::Command(const std::string& command, int* exit_code, int timeout_s) {
  // coreutils timeout bounds each command; only its standard output is returned, and exit_code
  // gets -1 when the shell did not exit normally.
  const std::string full = "DISPLAY=" + name_ + " timeout " + std::to_string(timeout_s) + " " + command;
  std::string out;
  FILE* p = popen(full.c_str(), "r");
  if (!p) return out;
  std::array<char, 256> buf;
  while (size_t n = fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  const int st = pclose(p);
  if (exit_code) *exit_code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

std::vector<Window> XSession::FindWindows(const std::string& name, size_t count, int timeout_ms) {
  std::vector<Window> found;
  const int64_t end = MonotonicMs() + timeout_ms;
  do {
    found.clear();
    // The name goes to xdotool as a pattern inside single quotes; the search repeats every 50 ms
    // until at least count windows are visible, and a count of 0 returns after one search.
    std::istringstream ids(Command("xdotool search --onlyvisible --name '" + name + "'"));
    for (unsigned long id; ids >> id;) found.push_back(Window(id));
    if (found.size() >= count) break;
    SleepMs(50);
  } while (MonotonicMs() < end);
  return found;
}

void XSession::ClientOrigin(Window w, int* x, int* y) {
  Window child;
  // Maps the window's own (0,0) to root coordinates: the client area's top-left on screen, inside
  // any frame the window manager drew.
  XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, x, y, &child);
}

Image XSession::Capture(int x, int y, int width, int height) {
  Image img;
  // XSync makes the server handle this connection's earlier requests before the image is read.
  XSync(display_, False);
  // Reading the root window captures what is on screen there, including anything that covers the
  // window; a failed read returns an image of width 0.
  XImage* xi = XGetImage(display_, DefaultRootWindow(display_), x, y, unsigned(width), unsigned(height),
                         AllPlanes, ZPixmap);
  if (!xi) return img;
  img.width = width;
  img.height = height;
  img.pixels.resize(size_t(width) * size_t(height));
  for (int yy = 0; yy < height; ++yy)
    for (int xx = 0; xx < width; ++xx) img.pixels[size_t(yy) * size_t(width) + size_t(xx)] = uint32_t(XGetPixel(xi, xx, yy)) & 0xFFFFFF;
  XDestroyImage(xi);
  return img;
}

Image XSession::CaptureClient(Window w, int width, int height) {
  int x = 0, y = 0;
  ClientOrigin(w, &x, &y);
  return Capture(x, y, width, height);
}

XSession::CursorImage XSession::Cursor() {
  CursorImage c;
  XFixesCursorImage* xc = XFixesGetCursorImage(display_);
  if (!xc) return c;
  c.width = xc->width;
  c.height = xc->height;
  c.xhot = xc->xhot;
  c.yhot = xc->yhot;
  // XFixes stores each ARGB pixel in an unsigned long; each one is narrowed to 32 bits.
  for (int i = 0; i < c.width * c.height; ++i) c.argb.push_back(uint32_t(xc->pixels[i]));
  XFree(xc);
  return c;
}

std::string XSession::Property(Window w, const char* atom) {
  Atom a = XInternAtom(display_, atom, False);
  Atom type;
  int format;
  unsigned long items = 0, after;
  unsigned char* data = nullptr;
  std::string value;
  // The length is counted in 32-bit units; data of any format other than 8 yields an empty string.
  if (XGetWindowProperty(display_, w, a, 0, 4096, False, AnyPropertyType, &type, &format, &items, &after,
                         &data) == Success && data) {
    if (format == 8) value.assign(reinterpret_cast<char*>(data), items);
    XFree(data);
  }
  return value;
}

std::vector<long> XSession::CardinalProperty(Window w, const char* atom) {
  Atom a = XInternAtom(display_, atom, False);
  Atom type;
  int format;
  unsigned long items = 0, after;
  unsigned char* data = nullptr;
  std::vector<long> value;
  if (XGetWindowProperty(display_, w, a, 0, 1 << 20, False, AnyPropertyType, &type, &format, &items, &after,
                         &data) == Success && data) {
    // Xlib hands back 32-bit property items as an array of long, so the data is read as longs.
    if (format == 32) value.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + items);
    XFree(data);
  }
  return value;
}

}  // namespace rn::e2e

namespace rn::e2e {

std::vector<std::string> XSession::AtomListProperty(Window w, const char* atom) {
  std::vector<std::string> names;
  for (long a : CardinalProperty(w, atom)) {
    // Each 32-bit item is taken as an atom and turned into its name; atoms without a name are
    // skipped.
    if (char* name = XGetAtomName(display_, Atom(a))) {
      names.emplace_back(name);
      XFree(name);
    }
  }
  return names;
}

}  // namespace rn::e2e
