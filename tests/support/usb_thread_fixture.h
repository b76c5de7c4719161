// A simulated ESP device (or, with coldfire_, a Coldfire-based one) with its
// USB thread and up to four users, for the tests of the thread, its readers
// and the device connection. Tools mode by default: the thread is created
// suspended and the test thread drives it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "log_tail.h"
#include "secret_text.h"
#include "usb_device_models.h"
#include "usb_ids.h"
#include "usb_test_bed.h"
#include "usb_thread.h"

namespace qz_test {

// The NVS password the USB tests write (little-endian, as the password item
// carries it); no log line may show it in any form.
inline const std::string kUsbTestNvsPassword("\xA9\xE7\xC2\x5E", 4);

inline std::string Cmd(std::initializer_list<int> bytes) {
  std::string s(1, static_cast<char>(bytes.size()));
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

inline std::string Bytes(std::initializer_list<int> bytes) {
  return Cmd(bytes).substr(1);
}

class TUsbThreadFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    TSimUsbSpec spec;
    spec.Kind = coldfire_ ? TSimUsbKind::ColdfireCdc : TSimUsbKind::EspCdc;
    spec.VID = Ids().VID;
    spec.PID = Ids().PID;
    spec.Serial = "1A2B_Lab";
    device_ = bed_.Add(spec);
    if (coldfire_) {
      device_->SetModel(coldfire_model_);
    } else {
      device_->SetModel(model_);
    }
  }
  void TearDown() override {
    model_->StopStreaming();
    coldfire_model_->StopStreaming();
    thread_.reset();
    users_.clear();
    bed_.RemoveAll();
    const std::string log = log_.Text();
    EXPECT_FALSE(ShowsSecret(log, kUsbTestNvsPassword)) << "the log shows the password";
    ShowLogOfFailedTest(log);
  }

  // A user of the simulated device. It asks for any slot, as the program's
  // users do; Start registers user n (1..4) under CF id n.
  TQZ_UsbDevice* User(int n) {
    TQZ_UsbDeviceDesc desc;
    desc.Kind = QZ_CDC;
    desc.VID = Ids().VID;
    desc.PID = Ids().PID;
    desc.SerialNumber = "1A2B_Lab";
    desc.Path = device_->SysName();
    users_.push_back(std::make_unique<TQZ_UsbDevice>(log_.Id(), n, nullptr, false, desc));
    TQZ_UsbDevice* user = users_.back().get();
    user->SetUp().ContextTool = tools_mode_;
    if (read_timeout_ms_ > 0) user->SetUp().ReadTimeoutMs = read_timeout_ms_;
    return user;
  }

  // Creates the thread for `count` users and registers them.
  void Start(int count) {
    TQZ_UsbDevice* owner = User(1);
    thread_ = std::make_unique<TQZ_UsbThread>(owner, reconnected_,
                                              create_suspended_.value_or(tools_mode_));
    ASSERT_FALSE(thread_->Terminated());
    if (register_users_) thread_->RegisterDevice(owner, 1);
    for (int n = 2; n <= count; ++n) {
      TQZ_UsbDevice* user = User(n);
      ASSERT_TRUE(thread_->HasDevice(user));
      thread_->AddDevice(user);
      if (register_users_) thread_->RegisterDevice(user, static_cast<uint8_t>(n));
    }
  }

  // What a user's receive or tools buffer holds, left in place.
  static std::string Received(TQZ_UsbDevice* user) {
    std::string s;
    user->ReceiveBuffer->PeekAnsiString(s, user->ReceiveBuffer->Count());
    return s;
  }
  static std::string Tools(TQZ_UsbDevice* user) {
    std::string s;
    user->ToolsBuffer->PeekAnsiString(s, user->ToolsBuffer->Count());
    return s;
  }

  TUsbIdPair Ids() const { return coldfire_ ? kColdfireCdcPair : kEspressifCdcPair; }

  // Sends everything queued, as the thread that drives a tools-mode device does.
  void SendAll() {
    for (int guard = 0; thread_->GetCommandCount() > 0 && guard < 100; ++guard) {
      ASSERT_TRUE(thread_->SendPendingCommand());
    }
  }

  TUsbTestBed& bed_ = TUsbTestBed::Instance();
  TLogCapture log_;
  std::shared_ptr<TSimEspCdcModel> model_ = std::make_shared<TSimEspCdcModel>();
  std::shared_ptr<TSimUsbDevice> device_;
  std::vector<std::unique_ptr<TQZ_UsbDevice>> users_;
  std::unique_ptr<TQZ_UsbThread> thread_;
  bool tools_mode_ = true;
  bool register_users_ = true;   // false: the users wait in the new users' table
  int32_t read_timeout_ms_ = 0;  // 0: the device's default
  bool reconnected_ = false;     // true: the thread skips the orphan check
  bool coldfire_ = false;        // set in a derived constructor: a Coldfire device
  std::shared_ptr<TSimColdfireCdcModel> coldfire_model_ = std::make_shared<TSimColdfireCdcModel>();
  // Set: the thread is created suspended (driven by the test) or not,
  // whatever the users' mode.
  std::optional<bool> create_suspended_;
};

}  // namespace qz_test
