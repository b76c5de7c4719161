/*
 * Plays a device whose behaviour the test sets: calls are counted, written commands are recorded,
 * and opens and writes fail on request. DeviceWrite records the command first, then either fails
 * it or tracks it and calls on_write.
 */
#include "test_device.h"

TTestDevice::TTestDevice(TSourceType kind, TPeerType peer, int32_t log_id, int32_t index,
                         TQZ_Event* event, bool reset_event_on_empty)
    : TQZ_BaseDevice(kind, log_id, index, event, reset_event_on_empty) {
  FReported.PeerType = peer;
}

bool TTestDevice::CheckThreadEnd() {
  ++check_thread_end_calls;
  return lost;
}

bool TTestDevice::ClosePort() {
  ++close_calls;
  FSession.PortIsOpened = false;
  return true;
}

bool TTestDevice::OpenPort(std::string& ErrText) {
  ++open_calls;
  if (!open_result) {
    ErrText = "open failed";
    return false;
  }
  FSession.PortIsOpened = true;
  return true;
}

bool TTestDevice::DeviceWrite(const std::string& Cmd) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    writes_.push_back(Cmd);
    // A count of 2 fails two writes and then rests at 0, while -1 is not counted down and fails
    // writes until FailWrites sets another count.
    if (fail_count_ != 0) {
      if (fail_count_ > 0) --fail_count_;
      if (fail_result_ != QZ_No_Err) {
        FResult.LastResult = fail_result_;
        FResult.ErrorText = fail_text_;
      }
      return false;
    }
  }
  if (track_commands) {
    SetLastCommand(Cmd);
    if (FReported.PeerType == peerESP && IsReadNVSCmd(Cmd)) SetCmdResponse(crt_readNVS);
  }
  // Runs after mutex_ is released, so that the callback can call Writes() or FailWrites(), which
  // lock it.
  if (on_write) on_write(*this, Cmd);
  return true;
}

void TTestDevice::ToolsRead(std::string& S, uint8_t N) {
  tools_read_sizes.push_back(N);
  TQZ_BaseDevice::ToolsRead(S, N);
}

std::vector<std::string> TTestDevice::Writes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

void TTestDevice::ClearWrites() {
  std::lock_guard<std::mutex> lock(mutex_);
  writes_.clear();
}

void TTestDevice::FailWrites(QZ_Result result, const std::string& text, int count) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_result_ = result;
  fail_text_ = text;
  fail_count_ = count;
}
