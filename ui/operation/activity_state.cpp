#include "activity_state.h"

TActivityState::TTick TActivityState::Tick(bool UsbConnected, bool LanConnected,
                                           const std::function<bool()>& WorkersRunning) {
  TTick t;
  // Idle, nothing is followed any more (a start that ran nothing ends here
  // too): the timer stops once both devices are closed.
  if (last_run_ || busy_ == bsIdle) {
    const int still = UsbConnected ? 1 : LanConnected ? 2 : 0;
    if (still != 0) {
      t.Action = TTickAction::StillConnected;
      if (still != still_connected_) t.StillConnectedNews = still;
      still_connected_ = still;
      return t;
    }
    still_connected_ = 0;
    t.Action = TTickAction::Stop;
    if (IsOperationState(busy_)) {
      t.Ended = true;
      t.ReadAgain = ReadAgainAfter(busy_);
      last_read_again_ = t.ReadAgain;
      busy_ = bsIdle;
      reading_again_ = t.ReadAgain != ra_None;
    }
    return t;
  }
  if (IsOperationState(busy_) && !WorkersRunning()) {
    last_run_ = true;
    t.Action = TTickAction::LastRun;
  }
  return t;
}
