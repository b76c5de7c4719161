// Opening a LAN device against a simulated device that misbehaves on the
// way: answers cut into TCP segments, a data connection that drops while the
// open still runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lan_test_fixture.h"
#include "wait_until.h"

namespace {

using Reply = TLanDeviceSim::TReply;
using TProcessor = TLanDeviceSim::TProcessor;

class LanOpen : public LanDeviceTest {};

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
