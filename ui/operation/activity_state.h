// What the main window is doing (its busy state), the progress timer's
// last-run mark, and how a tick of that timer ends an operation and chooses
// the reads after it. Plain C++: the window asks it and acts on its answers;
// tests run it as tables, without a window.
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
  // during an operation that is not in its last run.
  TTick Tick(bool UsbConnected, bool LanConnected, const std::function<bool()>& WorkersRunning);

 private:
  uint8_t busy_ = bsIdle;
  bool last_run_ = false;
  bool reading_again_ = false;
  TReadAgain last_read_again_ = ra_None;
  int still_connected_ = 0;  // the device the last tick found still connected
};
