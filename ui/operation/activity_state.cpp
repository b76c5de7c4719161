/*
 * Decides what a tick of the progress timer and a request to close the window lead to, by moving a
 * few flags and returning the step for the caller to carry out. An operation ends over at least
 * two ticks: one finds the workers stopped and marks the last run, and a later one finds both
 * devices closed and ends it. Closing shares the busy state and the reading-again mark with the
 * ticks, so a close that cannot happen now is parked in close_ until CloseDue releases it.
 */
#include "activity_state.h"

TActivityState::TTick TActivityState::Tick(bool UsbConnected, bool LanConnected,
                                           const std::function<bool()>& WorkersRunning) {
  TTick t;
  // Idle, nothing is followed any more (a start that ran nothing ends here
  // too): the timer stops once both devices are closed.
  if (last_run_ || busy_ == bsIdle) {
    // USB wins when both are connected, so LAN is reported only after USB has closed.
    const int still = UsbConnected ? 1 : LanConnected ? 2 : 0;
    if (still != 0) {
      t.Action = TTickAction::StillConnected;
      // Going from 1 to 2 gives news 2 once; further ticks with 2 give 0.
      if (still != still_connected_) t.StillConnectedNews = still;
      still_connected_ = still;
      return t;
    }
    still_connected_ = 0;
    t.Action = TTickAction::Stop;
    if (IsOperationState(busy_)) {
      t.Ended = true;
      t.ReadAgain = ReadAgainAfter(busy_);
      // Even a close still being asked about suppresses the reads, so reading_again_ stays false
      // and cannot hold that close back.
      if (close_ != TClose::None) t.ReadAgain = ra_None;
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

TActivityState::TCloseStep TActivityState::CloseOfAnIdleWindow(bool Waiting) {
  if (Active(Waiting)) {
    close_ = TClose::Deferred;
    return TCloseStep::Defer;
  }
  close_ = TClose::None;
  return TCloseStep::Close;
}

TActivityState::TCloseStep TActivityState::CloseAsked(bool Waiting, bool EngineRunning) {
  if (close_ != TClose::None) return TCloseStep::Stay;
  // Inside a wait or a read nothing may be asked: the close waits for its end.
  if (Active(Waiting) || !OperationRuns(EngineRunning)) return CloseOfAnIdleWindow(Waiting);
  close_ = TClose::Asking;
  return TCloseStep::Ask;
}

// The operation may have ended while the question was open, so its state is tested before the
// answer counts.
TActivityState::TCloseStep TActivityState::CloseAnswered(bool Yes, bool Waiting,
                                                         bool EngineRunning) {
  if (!OperationRuns(EngineRunning)) return CloseOfAnIdleWindow(Waiting);
  if (!Yes) {
    close_ = TClose::None;
    return TCloseStep::Stay;
  }
  close_ = TClose::Cancelled;
  return TCloseStep::Cancel;
}

bool TActivityState::CloseDue(bool Waiting, bool EngineRunning) {
  if (close_ != TClose::Deferred && close_ != TClose::Cancelled) return false;
  if (Active(Waiting) || (close_ == TClose::Cancelled && OperationRuns(EngineRunning))) {
    return false;
  }
  // Cleared before returning true, as CloseAsked would otherwise answer Stay to the repeated
  // close.
  close_ = TClose::None;
  return true;
}
