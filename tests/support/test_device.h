// A device without a transport: tests feed its real receive and tools buffers
// by hand, and every command written to it is recorded. The readers, the
// report device and the uploader can be driven against it.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base_device.h"

class TTestDevice : public TQZ_BaseDevice {
 public:
  explicit TTestDevice(TSourceType kind = QZ_CDC, TPeerType peer = peerESP, int32_t log_id = -1,
                       int32_t index = 0, TQZ_Event* event = nullptr,
                       bool reset_event_on_empty = true);

  std::string ToString() const override { return "TTestDevice"; }

  bool CheckThreadEnd() override;
  bool ClosePort() override;
  bool OpenPort(std::string& ErrText) override;
  bool DeviceWrite(const std::string& Cmd) override;
  void ToolsRead(std::string& S, uint8_t N) override;
  void DeleteCommands() override { ++delete_commands_calls; }

  // Feeding the buffers as a transport thread would.
  bool FeedReceive(const std::string& bytes) { return ReceiveBuffer->WriteAnsi(bytes); }
  bool FeedTools(const std::string& bytes) { return ToolsBuffer->WriteAnsi(bytes); }

  // Commands written so far, oldest first (failed writes included).
  std::vector<std::string> Writes() const;
  void ClearWrites();
  // The next `count` writes fail with `result` and `text` (-1: all of them).
  // A result of QZ_No_Err makes a write fail without giving a reason.
  void FailWrites(QZ_Result result, const std::string& text, int count = -1);

  // Runs after each successful write, e.g. to feed the device's answer.
  std::function<void(TTestDevice& device, const std::string& cmd)> on_write;

  // Like the transports: remember the last command and, for an ESP peer,
  // await the answer of an NVS read.
  std::atomic<bool> track_commands{true};
  std::atomic<bool> lost{false};  // what CheckThreadEnd reports
  std::atomic<bool> open_result{true};
  std::atomic<int> open_calls{0};
  std::atomic<int> close_calls{0};
  std::atomic<int> check_thread_end_calls{0};
  std::atomic<int> delete_commands_calls{0};
  std::vector<uint8_t> tools_read_sizes;  // N of every ToolsRead call

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> writes_;  // guarded by mutex_
  int fail_count_ = 0;               // guarded by mutex_
  QZ_Result fail_result_ = QZ_No_Err;
  std::string fail_text_;
};
