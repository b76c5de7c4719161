// The marks a LAN device keeps for the answer of one of its requests hold
// only for a request that went out, and only in the open it went out in:
// a later answer of the same shape is not taken for it.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "esp_report_builder.h"
#include "lan_test_fixture.h"
#include "text_frame_builder.h"
#include "transmit_report.h"
#include "wait_until.h"

namespace {

using Reply = TLanDeviceSim::TReply;
using TProcessor = TLanDeviceSim::TProcessor;
using qz_test::EspReportBuilder;

const std::string kUsersQuery("\x85\x42\x01", 3);

class LanOpenMarks : public LanDeviceTest {
 protected:
  // 16 bytes of tools data, as the connected-users answer has them.
  std::string ToolsData(TProcessor p, const std::string& bytes) {
    return p == TProcessor::Coldfire ? sim_->MakeBlock(bytes, 0x02)
                                     : EspReportBuilder(0x76).ValueBytes(bytes).Build();
  }
  // The report the device makes of the connected users' table.
  static std::string UsersReport(TProcessor p, const std::string& users) {
    if (p == TProcessor::Coldfire) {
      return qz_test::EncodeTextFrame(qz_test::TextReport(0x7030, users));
    }
    TTransmitReport m;
    m.SetMessage7030(users);
    return m.ToBinString();
  }
  // Sends 16 bytes of tools data and returns what the receive buffer got
  // once the tools buffer has them.
  std::string ReceivedWithToolsData(TProcessor p, const std::string& bytes) {
    TQZ_NetworkDevice& d = *device_;
    EXPECT_TRUE(sim_->SendData(ToolsData(p, bytes)));
    EXPECT_TRUE(WaitUntil([&] { return d.ToolsBuffer->Count() >= bytes.size(); }));
    d.PendingData();  // under the readers' lock: the receive is all taken apart
    std::string tools;
    d.ToolsReadAll(tools);
    EXPECT_EQ(tools, bytes);
    std::string s;
    d.ReceiveBuffer->ReadAnsiString(s, d.GetReceiveCount());
    return s;
  }
};

// A connected-users query that the device refused, or whose answer the open
// it went out in did not live to see, awaits nothing: the next 16 bytes of
// tools data stay tools data and make no users report.
TEST_F(LanOpenMarks, AConnectedUsersQueryThatIsNotAwaitedTakesNoLaterToolsData) {
  struct Case {
    const char* name;
    TProcessor processor;
    std::function<void()> query;  // leaves the device open, the query not answered
  };
  const std::vector<Case> cases = {
      {"refused by the device", TProcessor::Coldfire,
       [this] {
         sim_->Script("CMD" + kUsersQuery, {Reply::Answer("nc")});
         EXPECT_FALSE(device_->DeviceWrite(kUsersQuery));
       }},
      {"refused by the device", TProcessor::ESP,
       [this] {
         sim_->Script("CMD" + kUsersQuery, {Reply::Answer("nc")});
         EXPECT_FALSE(device_->DeviceWrite(kUsersQuery));
       }},
      {"accepted, then the device closed and opened again", TProcessor::Coldfire,
       [this] {
         EXPECT_TRUE(device_->DeviceWrite(kUsersQuery));
         EXPECT_TRUE(device_->ClosePort());
         OpenWith(TProcessor::Coldfire);
       }},
      {"accepted, then the device closed and opened again", TProcessor::ESP,
       [this] {
         EXPECT_TRUE(device_->DeviceWrite(kUsersQuery));
         EXPECT_TRUE(device_->ClosePort());
         OpenWith(TProcessor::ESP);
       }},
  };
  int n = 240;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + std::string(c.processor == TProcessor::ESP ? " (ESP)" : " (Coldfire)"));
    Start(n++);
    OpenWith(c.processor);
    c.query();
    ASSERT_TRUE(device_->FSession.PortIsOpened.load());
    const std::string stray(16, '\x01');
    EXPECT_EQ(ReceivedWithToolsData(c.processor, stray).find(UsersReport(c.processor, stray)),
              std::string::npos);
    // A query that is awaited still takes its answer.
    ASSERT_TRUE(device_->DeviceWrite(kUsersQuery));
    const std::string users(16, '\x02');
    EXPECT_NE(ReceivedWithToolsData(c.processor, users).find(UsersReport(c.processor, users)),
              std::string::npos);
    EXPECT_TRUE(device_->ClosePort());
    device_.reset();
  }
}

}  // namespace
