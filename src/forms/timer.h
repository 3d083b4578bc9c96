// Timers of the form library: ticks are dispatched only from the message loop or ProcessMessages.
#pragma once

#include <cstdint>
#include <vector>

#include "forms/component.h"
#include "forms/types.h"

namespace rn::forms {

class TTimer;

// Keeps the timers of one message loop. Each timer keeps its own grid of due times, one interval
// apart, so a tick handled a little late does not push the later ones back. Like the original
// platform's timers, a timer that fell a whole interval or more behind fires once, not once per
// missed interval, and starts a new grid from the moment it fired.
//
// A timer with a tolerance may fire up to that many milliseconds after it is due, so that it
// shares a wake-up (and the repaint that follows) with another timer; its grid stays where it
// was, so its rate does not change.
class TimerQueue {
 public:
  static constexpr uint64_t kNever = UINT64_MAX;

  void Register(TTimer* timer);
  void Unregister(TTimer* timer);
  // The moment (ms) by which the loop must come round to fire a timer, or kNever: the earliest
  // due time of an enabled timer, counting each timer's tolerance.
  uint64_t NextDue() const;
  // Fires every timer that is due at `now`, each at most once: the earliest due first; of timers
  // due at the same moment, the one with the longer interval (it has waited longer since its
  // last tick), then the one registered first. A handler may pump messages again, so a timer
  // whose next interval has already run out by then fires inside its own handler.
  void DispatchDue(uint64_t now);

 private:
  std::vector<TTimer*> timers_;
  int dispatch_depth_ = 0;
  uint64_t pass_ = 0;  // numbers the DispatchDue calls, nested ones too
};

class TTimer : public TComponent {
 public:
  // The timer belongs to `queue`; the default is the application's message loop.
  explicit TTimer(TComponent* owner, TimerQueue* queue = nullptr);
  ~TTimer() override;

  bool Enabled() const { return enabled_; }
  void SetEnabled(bool enabled);
  uint32_t Interval() const { return interval_; }
  void SetInterval(uint32_t interval_ms);
  // How late a tick may come to share a wake-up with another timer; less than the interval.
  uint32_t Tolerance() const { return tolerance_; }
  void SetTolerance(uint32_t ms) { tolerance_ = ms; }

  TNotifyEvent OnTimer;

 private:
  friend class TimerQueue;
  void Restart();  // the next tick comes one interval after now
  bool Running() const { return enabled_ && interval_ > 0 && OnTimer != nullptr; }

  TimerQueue* queue_;
  bool enabled_ = true;
  uint32_t interval_ = 1000;
  uint32_t tolerance_ = 0;
  uint64_t due_ = TimerQueue::kNever;
  uint64_t fired_in_pass_ = 0;
};

// The clock of the message loop in milliseconds; tests may replace it.
using ClockFn = uint64_t (*)();
uint64_t NowMs();
void SetClockForTesting(ClockFn clock);  // nullptr restores the real clock

}  // namespace rn::forms
