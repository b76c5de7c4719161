// The edges of a LAN device's connections: a device that floods its answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "esp_report_builder.h"
#include "lan_test_fixture.h"
#include "text_frame_builder.h"
#include "wait_until.h"

namespace {

using TDrop = TLanDeviceSim::TDrop;
using TProcessor = TLanDeviceSim::TProcessor;

class LanDataEdges : public LanDeviceTest {};

// A device that floods the command connection with its "CONNECT" answer: no
// more is read than the longest answer, and nothing of the flood reaches the
// error text or the log.
TEST_F(LanDataEdges, AFloodedConnectAnswerIsReadNoFurtherThanTheLongestAnswer) {
  Start(225);
  TQZ_NetworkDevice& d = *device_;
  OwnServerPort();
  sim_->Script("CONNECT", {TLanDeviceSim::TReply::Raw(std::string(200000, 'x') + "\r\n")});
  std::string error;
  EXPECT_FALSE(d.OpenPort(error));
  EXPECT_EQ(d.LastResult.load(), QZ_Err_RequestTimeout);
  EXPECT_EQ(error, "CONNECT-Request timed out");
  device_.reset();
  EXPECT_EQ(log_.Text().find(std::string(64, 'x')), std::string::npos);
}

}  // namespace
