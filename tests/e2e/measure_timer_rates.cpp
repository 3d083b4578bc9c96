// Measures the disc's timer-driven rates end to end, in a real window under Xvfb: the blob field's
// ticks a second, the now-playing line's pixels a second, and the credits' pixels a second.
// Usage: measure_timer_rates RAVELNOTE_BINARY [SECONDS]   (prints the rates; not a test)
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/e2e/window_probes.h"
#include "tests/e2e/x_session.h"

namespace rn::e2e {
namespace {

struct Shot {
  Image image;
  int64_t ms;  // the middle of the capture
};

std::vector<Shot> Shots(XSession& x, Window w, int64_t seconds) {
  std::vector<Shot> shots;
  const int64_t end = MonotonicMs() + seconds * 1000;
  do {
    const int64_t before = MonotonicMs();
    Image image = x.CaptureClient(w, kClientW, kClientH);
    shots.push_back({std::move(image), (before + MonotonicMs()) / 2});
    SleepMs(400);
  } while (shots.back().ms < end);
  return shots;
}

// The line's speed from consecutive shots; a pair across the line's wrap-around matches no shift
// and is left out, time and all.
void ReportLine(const std::vector<Shot>& shots, const char* phase) {
  int pixels = 0;
  int64_t ms = 0;
  for (size_t i = 1; i < shots.size(); ++i) {
    const int64_t dt = shots[i].ms - shots[i - 1].ms;
    const int d = LineShift(shots[i - 1].image, shots[i].image, int(dt / 40) + 6);
    if (d < 0) continue;
    pixels += d;
    ms += dt;
  }
  if (ms == 0) {
    std::printf("now-playing line (%s): no measurement\n", phase);
    return;
  }
  std::printf("now-playing line (%s): %.2f px/s (due: 25) over %.1f s\n", phase, pixels * 1000.0 / double(ms),
              double(ms) / 1000.0);
}

int Measure(const std::string& binary, int64_t seconds) {
  XSession x;
  if (!x.ok()) {
    std::fprintf(stderr, "no Xvfb/openbox\n");
    return 2;
  }
  char dir_template[] = "/tmp/timer-rates-XXXXXX";
  const std::string tmp = mkdtemp(dir_template) ? dir_template : "/tmp";
  auto env = x.Env();
  // By default the synthesizer really renders, into a file through SDL's disk driver.
  const char* audio = std::getenv("SDL_AUDIODRIVER");
  env.push_back(std::string("SDL_AUDIODRIVER=") + (audio && *audio ? audio : "disk"));
  env.push_back("SDL_DISKAUDIOFILE=" + tmp + "/audio.raw");
  env.push_back("TMPDIR=" + tmp);
  int status = 0;
  {
    Process program({binary}, env, tmp + "/stderr.txt");
    const std::vector<Window> windows = x.FindWindows("Ravelnote001", 1, 15000);
    if (windows.empty()) {
      std::fprintf(stderr, "no window\n");
      status = 2;
    } else {
      const Window w = windows.front();
      SleepMs(1000);  // start-up is not part of the measurement

      const std::vector<Shot> picture = Shots(x, w, seconds);
      // The field comes back to the same picture every 360 ticks, so each shot is matched from the
      // tick of the one before it, a few dozen ticks earlier.
      int32_t start = FrameShown(picture.front().image, 1, 100000), tick = start;
      for (size_t i = 1; i < picture.size() && tick > 0; ++i) tick = FrameShown(picture[i].image, tick + 1, tick + 300);
      if (start > 0 && tick > start)
        std::printf("blob field: %.2f ticks/s (due: 100) over %.1f s\n",
                    (tick - start) * 1000.0 / double(picture.back().ms - picture.front().ms),
                    double(picture.back().ms - picture.front().ms) / 1000.0);
      else
        std::printf("blob field: a frame of the field was not recognised\n");
      ReportLine(picture, "with the field");

      int ox = 0, oy = 0;
      x.ClientOrigin(w, &ox, &oy);
      x.Command("xdotool mousemove --sync " + std::to_string(ox + 120) + " " + std::to_string(oy + 100) + " click 1");
      const int64_t appear_end = MonotonicMs() + 5000;
      while (FindInPicture(x.CaptureClient(w, kClientW, kClientH), IsHeadingCyan).count < 30 &&
             MonotonicMs() < appear_end)
        SleepMs(20);
      const std::vector<Shot> credits = Shots(x, w, seconds);
      const Box first = FindInPicture(credits.front().image, IsHeadingCyan);
      const Box last = FindInPicture(credits.back().image, IsHeadingCyan);
      if (first.count >= 30 && last.count >= 30)
        std::printf("credits: %.2f px/s (due: 20) over %.1f s\n",
                    (first.top - last.top) * 1000.0 / double(credits.back().ms - credits.front().ms),
                    double(credits.back().ms - credits.front().ms) / 1000.0);
      else
        std::printf("credits: the heading was not followed\n");
      ReportLine(credits, "with the credits");
      program.Signal(SIGTERM);
      program.Wait(10000);
    }
  }
  std::system(("rm -rf '" + tmp + "'").c_str());
  return status;
}

}  // namespace
}  // namespace rn::e2e

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s RAVELNOTE_BINARY [SECONDS]\n", argv[0]);
    return 2;
  }
  return rn::e2e::Measure(argv[1], argc > 2 ? std::atoll(argv[2]) : 10);
}
