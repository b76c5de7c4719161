// What the main window is doing (its busy state), the progress timer's
// last-run mark, how a tick of that timer ends an operation and chooses the
// reads after it, and what a close of the window does meanwhile. Plain C++:
// the window asks it and acts on its answers; tests run it as tables,
// without a window.
#pragma once

#include <cstdint>
#include <functional>

#include "operation_state.h"

class TActivityState {
 public:
  // The reads after an operation count as a device read, also between them.
  uint8_t Busy() const { return busy_ == bsIdle && reading_again_ ? uint8_t(bsReadDevice) : busy_; }
  bool Idle() const { return busy_ == bsIdle && !reading_again_; }
  // A device or version read runs (its own event loop must not start another).
  bool Reading() const { return busy_ == bsReadDevice || busy_ == bsReadVersion; }
  // The reads after an operation run: from the tick that ended it until
  // EndReadAgain, so that the window shows itself busy all through them,
  // their name look-up and the moments between two reads included.
  bool ReadingAgain() const { return reading_again_; }
  void EndReadAgain() { reading_again_ = false; }
  bool LastRun() const { return last_run_; }
  // The reads after the last operation's end (ra_None before any).
  TReadAgain LastReadAgain() const { return last_read_again_; }

  // A read of a device (bsReadDevice) or of its version (bsReadVersion), an
  // operation (its dispatch's state), and the end of a read or of a start
  // that ran nothing.
  void BeginRead(uint8_t Read) { busy_ = Read; }
  void BeginOperation(uint8_t Busy) { busy_ = Busy; }
  void BecomeIdle() { busy_ = bsIdle; }
  // The progress timer follows the engine until a tick after EndFollow (or
  // after the workers' end), or any tick while idle, finds both devices
  // closed.
  void Follow() { last_run_ = false; }
  void EndFollow() { last_run_ = true; }

  // What one tick of the progress timer does.
  enum class TTickAction : uint8_t {
    Follow,          // go on
    StillConnected,  // the last run waits for a device to close
    Stop,            // the timer stops; an operation has ended when Ended
    LastRun,         // the workers have ended: the next ticks are the last run
  };
  struct TTick {
    TTickAction Action = TTickAction::Follow;
    // StillConnected: 1 (USB) or 2 (LAN) when it is another device than the
    // tick before found (to be logged once), else 0.
    int StillConnectedNews = 0;
    bool Ended = false;              // Stop: an operation ended
    TReadAgain ReadAgain = ra_None;  // Ended: what is read again (ReadingAgain until then)
  };
  // One tick, with the devices' connections; WorkersRunning is asked only
  // during an operation that is not in its last run. A window that is
  // asked to close, or closes once the operation has ended, reads nothing
  // again.
  TTick Tick(bool UsbConnected, bool LanConnected, const std::function<bool()>& WorkersRunning);

  // A close of the window. `Waiting`: a wait runs on the window's thread;
  // `EngineRunning`: the engine's workers run (an operation the window may
  // not have started itself).
  enum class TCloseStep : uint8_t {
    Close,   // nothing runs: the window closes now
    Stay,    // the window stays: a close waits already, or the user said No
    Defer,   // a wait or a read runs: taken once it has ended (CloseDue)
    Ask,     // an operation runs: the user is asked whether to cancel it
    Cancel,  // Yes: the operation is cancelled, the close taken once it has ended
  };
  TCloseStep CloseAsked(bool Waiting, bool EngineRunning);
  // The answer to Ask, judged by the state at the answer: an operation that
  // has ended meanwhile leaves the close of an idle window, whatever the
  // answer (Withdrawn: the box went unanswered).
  TCloseStep CloseAnswered(bool Yes, bool Waiting, bool EngineRunning);
  // The question of Ask holds while this does.
  bool OperationRuns(bool EngineRunning) const { return IsOperationState(busy_) || EngineRunning; }
  // Asked while a close is deferred: true once the window is to be closed
  // again (the wait or the read has ended, or the cancelled operation),
  // which asks CloseAsked anew.
  bool CloseDue(bool Waiting, bool EngineRunning);
  bool CloseDeferred() const { return close_ == TClose::Deferred || close_ == TClose::Cancelled; }

 private:
  uint8_t busy_ = bsIdle;
  bool last_run_ = false;
  bool reading_again_ = false;
  TReadAgain last_read_again_ = ra_None;
  int still_connected_ = 0;  // the device the last tick found still connected
  // Deferred: until the wait or the read has ended; Cancelled: until the
  // operation has ended too.
  enum class TClose : uint8_t { None, Asking, Deferred, Cancelled };
  TClose close_ = TClose::None;
  // A wait, a read or the reads after an operation on the window's thread:
  // nothing may be asked or freed under them.
  bool Active(bool Waiting) const { return Waiting || Reading() || reading_again_; }
  TCloseStep CloseOfAnIdleWindow(bool Waiting);
};
