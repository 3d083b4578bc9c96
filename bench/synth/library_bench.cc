// Library figures through dlopen, as the program uses it: time from Play to the first frame the
// device takes, and how long Close takes. Prints medians over several runs.
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "dense_tune.h"

int main(int argc, char** argv) {
  // The dummy driver by default: it takes buffers at the real-time rate without a sound card.
  setenv("SDL_AUDIODRIVER", argc > 1 ? argv[1] : "dummy", 0);
  void* lib = dlopen(RNSYNTH_PATH, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  auto init = reinterpret_cast<void (*)(const void*, void*)>(dlsym(lib, "Init"));
  auto play = reinterpret_cast<void (*)()>(dlsym(lib, "Play"));
  auto get_time = reinterpret_cast<int32_t (*)()>(dlsym(lib, "GetTime"));
  auto close = reinterpret_cast<void (*)()>(dlsym(lib, "Close"));
  const auto block = rn::synth::bench::DenseBlock(4);
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  std::vector<double> first, closing, initing;
  for (int run = 0; run < 20; ++run) {
    const auto t0 = Clock::now();
    init(block.data(), nullptr);
    const auto t1 = Clock::now();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto t2 = Clock::now();
    play();
    while (get_time() == 0 && Clock::now() - t2 < std::chrono::seconds(2))
      std::this_thread::yield();
    // GetTime moves when the device has taken a buffer that holds the tune's first frame.
    first.push_back(ms(Clock::now() - t2));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto t3 = Clock::now();
    close();
    closing.push_back(ms(Clock::now() - t3));
    initing.push_back(ms(t1 - t0));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  auto worst = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  std::printf("Init: median %.1f ms, worst %.1f ms\n", median(initing), worst(initing));
  std::printf("Play to first frame taken by the device: median %.1f ms, worst %.1f ms\n",
              median(first), worst(first));
  std::printf("Close: median %.1f ms, worst %.1f ms\n", median(closing), worst(closing));
  return 0;
}
