// Opening a LAN device against a simulated device that misbehaves on the
// way: answers cut into TCP segments, a data connection that drops while the
// open still runs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "text_frame_builder.h"

#include "lan_test_fixture.h"
#include "wait_until.h"

namespace {

using Reply = TLanDeviceSim::TReply;
using TProcessor = TLanDeviceSim::TProcessor;

class LanOpen : public LanDeviceTest {};

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// TCP may cut any answer: a "CONNECT" answer that comes in two segments is
// read whole, within its time-out. "ok" cut after its first letter seats
// this system; "ab" cut before its user table still shows the table.
TEST_F(LanOpen, AConnectAnswerInTwoSegmentsIsReadWhole) {
  Start(201);
  TQZ_NetworkDevice& d = *device_;
  sim_->SplitAnswers("CONNECT", 1, 100);
  OpenWith(TProcessor::ESP);
  EXPECT_EQ(sim_->Count("CONNECT"), 1u);
  EXPECT_EQ(sim_->SlotOf("127.0.0.1", d.ServerPort.load()), 1);
  EXPECT_TRUE(d.ClosePort());
  EXPECT_EQ(sim_->SlotOf("127.0.0.1", d.ServerPort.load()), 0);

  for (uint8_t slot = 1; slot <= 4; ++slot) sim_->SeatOtherUser(slot, TLanDeviceSim::kUsbUser);
  sim_->SplitAnswers("CONNECT", 4, 100);
  std::string error;
  EXPECT_FALSE(d.OpenPort(error));
  EXPECT_EQ(d.LastResult.load(), QZ_TooManyUser);
  EXPECT_EQ(error, "CONNECT-Request to " + DeviceIP(201) + ":1024 failed: Too many users. " +
                       d.UserConnected.Get());
  EXPECT_NE(d.UserConnected.Get(), "");
}

// After a reset command the device's data connection stays open and silent.
// Only received bytes end a silence: one report of it, however many empty
// receives come.
TEST_F(LanOpen, ASilenceAfterAResetIsReportedOnce) {
  Start(202);
  TQZ_NetworkDevice& d = *device_;
  OpenWith(TProcessor::Coldfire);
  ASSERT_TRUE(
      sim_->SendData(sim_->MakeBlock(qz_test::EncodeTextFrame(qz_test::TextReport(0x7001, "x")))));
  ASSERT_TRUE(WaitUntil([&] { return d.GetReceiveCount() > 0; }));
  ASSERT_TRUE(d.DeviceWrite(std::string("\x85\x50", 2)));
  ASSERT_TRUE(d.ResetCmdSent.load());
  // The data connection's empty receives come once a second, in real time;
  // the reads go on meanwhile, the test clock with them.
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::milliseconds(3 * TQZ_NetworkDevice::kDataReadTimeoutMs + 500);
  std::string s;
  d.ReceiveBuffer->ReadAnsiString(s, d.GetReceiveCount());
  while (std::chrono::steady_clock::now() < end) {
    d.DeviceRead(s, 4);
    clock_.Advance(20);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(d.LastResult.load(), QZ_HardwareFault);
  device_.reset();
  const std::string text = log_.Text();
  EXPECT_EQ(Occurrences(text, "Please check measurement hardware! -> no recover"), 1u);
  EXPECT_EQ(Occurrences(text, ".ServerExecute: device resetted"), 1u);
}

}  // namespace

namespace {

class LanAnswers : public LanDeviceTest {};

// A device's raw answer bytes reach the error text, the window and the log
// escaped, never as they are.
TEST_F(LanAnswers, RawAnswerBytesAreShownEscaped) {
  const std::string raw("\xFF\x00\xFE\\", 4);
  const std::string shown = "\\xFF\\x00\\xFE\\x5C";
  Start(203);
  TQZ_NetworkDevice& d = *device_;
  sim_->Script("CONNECT", {Reply::Answer(raw)});
  std::string error;
  EXPECT_FALSE(d.OpenPort(error));
  EXPECT_EQ(error, "CONNECT-Request to " + DeviceIP(203) + ":1024 failed: " + shown);

  Register(false);
  sim_->Script("CMD", {Reply::Answer(raw)});
  EXPECT_FALSE(d.DeviceWrite(std::string("\x85\x42\x02", 3)));
  const std::string cmd_error = d.ErrorText.Get();
  EXPECT_EQ(cmd_error.substr(cmd_error.size() - shown.size()), shown) << cmd_error;

  sim_->Script("END", {Reply::Answer(raw)});
  ASSERT_TRUE(d.BlockTransferStart(4, 0, false)) << d.ErrorText.Get();
  ASSERT_TRUE(d.BlockTransferContinue("abcd"));
  EXPECT_FALSE(d.BlockTransferStop());
  EXPECT_EQ(d.ErrorText.Get(), "Blocktransfer denied: " + shown);
  device_.reset();
  const std::string log = log_.Text();
  EXPECT_EQ(log.find(raw.substr(0, 3)), std::string::npos);
  EXPECT_NE(log.find(shown), std::string::npos);
}

}  // namespace
