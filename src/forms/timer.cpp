// Timer bookkeeping shared by the message loop and ProcessMessages.
#include "forms/timer.h"

#include <SDL.h>

#include <algorithm>

#include "forms/application.h"

namespace rn::forms {

namespace {
uint64_t RealClock() { return SDL_GetTicks64(); }
ClockFn g_clock = &RealClock;
}  // namespace

uint64_t NowMs() { return g_clock(); }
void SetClockForTesting(ClockFn clock) { g_clock = clock ? clock : &RealClock; }

void TimerQueue::Register(TTimer* timer) { timers_.push_back(timer); }

void TimerQueue::Unregister(TTimer* timer) {
  // A timer may be destroyed by a handler while the queue walks its list: leave a hole then.
  for (auto& t : timers_)
    if (t == timer) t = nullptr;
  if (dispatch_depth_ == 0) std::erase(timers_, nullptr);
}

uint64_t TimerQueue::NextDue() const {
  uint64_t next = kNever;
  for (const TTimer* t : timers_) {
    if (!t || !t->Running()) continue;
    // Below one interval, a tick that comes late stays on its grid.
    const uint64_t slack = std::min<uint64_t>(t->tolerance_, t->interval_ - 1);
    next = std::min(next, t->due_ + slack);
  }
  return next;
}

void TimerQueue::DispatchDue(uint64_t now) {
  ++dispatch_depth_;
  const uint64_t pass = ++pass_;
  // Handlers may add timers (appended) or remove them (holes) while we walk, so every round
  // searches the list afresh for the timer that comes next.
  auto before = [](const TTimer* a, const TTimer* b) {
    return a->due_ != b->due_ ? a->due_ < b->due_ : a->interval_ > b->interval_;
  };
  for (;;) {
    TTimer* next = nullptr;
    for (TTimer* t : timers_) {
      if (!t || !t->Running() || t->due_ > now || t->fired_in_pass_ == pass) continue;
      if (!next || before(t, next)) next = t;
    }
    if (!next) break;
    next->fired_in_pass_ = pass;
    next->due_ += next->interval_;
    if (next->due_ <= now) next->due_ = now + next->interval_;  // behind: one tick, then a new grid
    next->OnTimer(next);
  }
  if (--dispatch_depth_ == 0) std::erase(timers_, nullptr);
}

TTimer::TTimer(TComponent* owner, TimerQueue* queue)
    : TComponent(owner), queue_(queue ? queue : &Application->Timers()) {
  queue_->Register(this);
  Restart();
}

TTimer::~TTimer() { queue_->Unregister(this); }

void TTimer::SetEnabled(bool enabled) {
  if (enabled == enabled_) return;
  enabled_ = enabled;
  Restart();
}

void TTimer::SetInterval(uint32_t interval_ms) {
  if (interval_ms == interval_) return;
  interval_ = interval_ms;
  Restart();
}

void TTimer::Restart() { due_ = enabled_ && interval_ > 0 ? NowMs() + interval_ : TimerQueue::kNever; }

}  // namespace rn::forms
