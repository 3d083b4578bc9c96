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
  for (const TTimer* t : timers_)
    if (t && t->Running()) next = std::min(next, t->due_);
  return next;
}

void TimerQueue::DispatchDue(uint64_t now) {
  ++dispatch_depth_;
  // Index loop: handlers may add timers (appended) or remove them (holes) while we walk.
  for (size_t i = 0; i < timers_.size(); ++i) {
    TTimer* t = timers_[i];
    if (!t || !t->Running() || t->due_ > now) continue;
    t->due_ += t->interval_;
    if (t->due_ <= now) t->due_ = now + t->interval_;  // behind: one tick, then a new grid
    t->OnTimer(t);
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
