// The fixture of the LAN device tests: a device on the test clock with short
// answer time-outs, a stand-in ping that answers unless told otherwise, and a
// simulated device at its own loopback address.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "lan_device_sim.h"
#include "log_capture.h"
#include "log_tail.h"
#include "manual_clock.h"
#include "missing_disconnect_list.h"
#include "network_device.h"
#include "stand_in_path.h"
#include "wait_until.h"

class LanDeviceTest : public ::testing::Test {
 protected:
  // Each test has its own device address (127.0.0.<100 + n>; from n = 201
  // on 127.0.2.<n - 200>), so that tests may run side by side: no other test
  // of any executable may use it, as CTest runs them all at once.
  static std::string DeviceIP(int n) {
    if (n < 1 || (n > 155 && n < 201) || n > 454) ADD_FAILURE() << "no device address for " << n;
    return n > 200 ? "127.0.2." + std::to_string(n - 200) : "127.0.0." + std::to_string(100 + n);
  }
  // A step of the set-up that failed ends the test as failed: an ASSERT in a
  // helper returns from the helper only, and the test would go on with what
  // the step did not make (a null device). Google Test reports the exception
  // as the test's failure and still runs TearDown.
  static void SetUpStep(bool done, const std::string& what) {
    if (!done) throw std::runtime_error("set-up failed: " + what);
  }

  // The device under test is a TDevice: a test may stand in for one of
  // the device's steps.
  template <class TDevice = TQZ_NetworkDevice>
  void Start(int n) {
    n_ = n;
    ping_.Add("ping", "for h; do :; done\n" + TLanDeviceSim::PingGuard() + "[ -f '" +
                          ping_.File("down") + "' ] && exit 1\necho PING\necho 'reply'\nexit 0\n");
    sim_ = std::make_unique<TLanDeviceSim>(DeviceIP(n));
    SetUpStep(sim_->Listening(), "the simulated device cannot listen at " + DeviceIP(n) +
                                     ":1024: " + std::strerror(sim_->ListenError()));
    device_ = std::make_unique<TDevice>(log_.Id(), -1, nullptr, false, DeviceIP(n), "");
    TLanTimeouts t;
    // Long enough for a loaded machine under a sanitizer, short for silence.
    t.AnswerMs = 1000;
    t.BlockAnswerMs = 1000;
    t.ConnectAnswerMs = 1500;
    device_->SetTimeouts(t);
  }
  // A server port of this test's own, below the ephemeral range: a device
  // that is closed and opened again listens on its port anew, and a port the
  // system chose could meanwhile be taken by a connection of another test.
  void OwnServerPort() {
    device_->SetServerPort(static_cast<uint16_t>(n_ > 200 ? 21000 + (n_ - 200) : 20000 + n_));
  }
  // Opens the device against the simulator playing `p`, its data connection
  // opened back and its greeting taken.
  void OpenWith(TLanDeviceSim::TProcessor p) {
    if (device_->ServerPort() == 0) OwnServerPort();
    sim_->SetProcessor(p);
    sim_->SetOpenDataConnection(true);
    std::string error;
    SetUpStep(device_->OpenPort(error), "open: " + error);
    SetUpStep(WaitUntil([&] { return sim_->DataConnected(); }), "no data connection");
    // In tools mode the open has a Coldfire device clear its buffer (0x80),
    // which voids the greeting.
    if (!(device_->Identity().ContextTool && p == TLanDeviceSim::TProcessor::Coldfire))
      TakeGreeting();
  }
  // Takes what a device sends when its data connection opens, as a reader
  // does: the mark of its cleared buffer, then its version report, which is
  // kept in greeting_. An ESP device's first data also start the
  // hardware-feature query; its request has had its answer once this returns.
  void TakeGreeting() {
    TQZ_NetworkDevice& d = *device_;
    std::string version;
    const bool taken = WaitUntil([&] {
      d.PendingData();  // under the readers' lock: the receive is all taken apart
      d.CheckBufferCleared();
      std::string s;
      d.ReceiveBuffer->ReadAnsiString(s, d.GetReceiveCount());
      version += s;
      return IsVersionReport(d.FReported.PeerType, version);
    });
    EXPECT_TRUE(taken) << StringToHex(version);
    if (d.FReported.PeerType == peerESP) {
      EXPECT_TRUE(WaitUntil([&] {
        return d.FSession.LastCommand.Get() == kFeatureQuery || !d.HardFeaturePending();
      }));
    }
    greeting_ = version;
  }
  // Sends `frame` in one data block of the simulated device and gives what
  // the device's receive buffer took of it, once it holds as many bytes.
  std::string SendBlockAndReceive(const std::string& frame) {
    TQZ_NetworkDevice& d = *device_;
    EXPECT_TRUE(sim_->SendData(sim_->MakeBlock(frame)));
    EXPECT_TRUE(WaitUntil([&] { return d.GetReceiveCount() >= frame.size(); }));
    d.PendingData();
    std::string s;
    d.ReceiveBuffer->ReadAnsiString(s, d.GetReceiveCount());
    return s;
  }
  // One whole version report ($7001): a text frame, or a binary report.
  static bool IsVersionReport(TPeerType peer, const std::string& s) {
    if (peer == peerColdfire) {
      return s.size() >= 6 && s.compare(2, 2, "\x70\x01") == 0 && s.back() == '\xBF' &&
             s.find('\xBF') == s.size() - 1;
    }
    return peer == peerESP && s.size() >= 16 && s.compare(4, 1, "\x70") == 0 &&
           s.compare(6, 2, "\x01\x70") == 0 &&
           s.size() == 16 + 8 * static_cast<size_t>(static_cast<uint8_t>(s[5]));
  }
  // The NVS read of the hardware features, which an ESP device's first data
  // start.
  static inline const std::string kFeatureQuery{"\x85\x45\x69\x05", 4};
  // Makes this device a user of the simulated one as an open makes it,
  // without opening it: its data server, an accepted "CONNECT" and the data
  // connection back. Tests of single requests start here, since a device
  // takes commands only from its users. Without `data`, the device's data
  // connection cannot reach this system (as behind a firewall) and the slot
  // is taken all the same: for tests whose point a report stream would blur.
  // With it, the device's greeting is taken.
  void Register(bool data = true) {
    if (device_->ServerPort() == 0) OwnServerPort();
    sim_->SetOpenDataConnection(data);
    if (data) SetUpStep(device_->StartServer(), "data server: " + device_->FResult.ErrorText.Get());
    SetUpStep(device_->StartData(), "CONNECT: " + device_->FResult.ErrorText.Get());
    if (data) {
      SetUpStep(
          WaitUntil([&] { return sim_->DataConnected() && device_->DataConnection() != nullptr; }),
          "no data connection");
      TakeGreeting();
    }
  }
  // The next answer of 4 bytes in the device's tools buffer, as it comes in
  // (shorter when it does not come in time).
  static std::string ToolsAnswer(TQZ_NetworkDevice& d) {
    std::string answer;
    WaitUntil([&] {
      std::string part;
      d.ToolsRead(part, static_cast<uint8_t>(4 - answer.size()));
      answer += part;
      return answer.size() == 4;
    });
    return answer;
  }
  // Waits until the device's log shows `text` at or after byte `from`, the
  // log left open. Reads the file alone: no lock of the program is taken.
  bool LogShows(const std::string& text, size_t from = 0) {
    return WaitUntil([&] { return log_.Written().find(text, from) != std::string::npos; });
  }
  void PingFails() const { std::ofstream(ping_.File("down")) << "x"; }
  void PingAnswers() const { std::remove(ping_.File("down").c_str()); }
  void TearDown() override {
    device_.reset();
    MissingDisconnectList().Clear();
    ShowLogOfFailedTest(log_.Text());
  }

  int n_ = 0;
  ScopedManualClock clock_;
  StandInPath ping_;
  TLogCapture log_;
  std::unique_ptr<TLanDeviceSim> sim_;
  std::unique_ptr<TQZ_NetworkDevice> device_;
  std::string greeting_;  // the version report of the last greeting taken
};
