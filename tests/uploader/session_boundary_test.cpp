// Where one open or run meets the next: a worker's open that fails leaves
// the device as closed as it found it, whichever step of the open failed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "road_test_bed.h"

namespace road_test {
namespace {

const std::string kToolsMode("\x85\x10", 2);

class SessionBoundaryTest : public RoadTest {
 public:
  void SetUp() override {
    RoadTest::SetUp();
    dir_ = std::filesystem::temp_directory_path() /
           ("qz_session_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    RoadTest::TearDown();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string WriteFile(const std::string& name, const std::string& bytes) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // Whether an error message begins with one of these texts.
  bool HasErrorStartingWith(const std::vector<std::string>& texts) const {
    for (const auto& m : window_.Messages()) {
      for (const auto& t : texts)
        if (m.Kind == mk_Error && m.Text.compare(0, t.size(), t) == 0) return true;
    }
    return false;
  }
  std::filesystem::path dir_;
};

TQZ_FlashVariables NickConfig(const std::string& nick) {
  TQZ_FlashVariables f;
  f.Valid = true;
  f.SerialNumber = 0x1A2B;
  f.NickName = nick;
  f.ChangeMask = cm_NickName;
  return f;
}

// The LAN device's tools-mode open fails after its first reports came (its
// cleared buffer and version): the worker ends, and the device is closed,
// holds nothing, has no server, and no longer counts as connected, so the
// window's end condition is reached.
TEST_F(SessionBoundaryTest, AWorkersFailedOpenLeavesTheDeviceClosed) {
  struct Road {
    std::string label;
    std::function<TUp_Result(SessionBoundaryTest&)> start;
  };
  struct Fault {
    std::string label;
    std::function<void(SessionBoundaryTest&)> setup;
  };
  const std::vector<Road> roads = {
      {"factory switch", [](SessionBoundaryTest& t) { return t.up_->DoFactoryPartition(upp_LAN); }},
      {"firmware update", [](SessionBoundaryTest& t) { return t.up_->DoUpdate(upp_LAN); }},
      {"configuration write",
       [](SessionBoundaryTest& t) { return t.up_->DoConfig(upp_LAN, NickConfig("rack-4")); }},
  };
  using R = TLanDeviceSim::TReply;
  const std::vector<Fault> faults = {
      {"wrong password",
       [](SessionBoundaryTest& t) { t.lan_sim_->Script("CMD", {R::Answer("pw")}); }},
      {"login answered ta",
       [](SessionBoundaryTest& t) { t.lan_sim_->Script("CMD", {R::Answer("ta")}); }},
      {"tools mode unanswered",
       [](SessionBoundaryTest& t) { t.lan_sim_->Script("CMD" + kToolsMode, {R::Silence()}); }},
  };
  const std::string image = WriteFile("W6_1.21.bin", std::string(1440 * 3 + 7, '\x5A'));
  for (const Road& road : roads) {
    for (const Fault& fault : faults) {
      SCOPED_TRACE(road.label + ", " + fault.label);
      AddLan(170);
      TQZ_NetworkDevice& device = *up_->NetDevice();
      ASSERT_EQ(up_->SetFWFileName(image, false), up_NoError);
      fault.setup(*this);
      up_->DeviceInfo(upp_LAN).Flash = NickConfig("rack-3");
      ASSERT_EQ(road.start(*this), up_ThreadRunning);
      WaitForWorkers();
      EXPECT_TRUE(HasErrorStartingWith({"Login failed", "Request ", "Command "}))
          << ::testing::PrintToString(Messages());
      EXPECT_FALSE(device.PortIsOpened.load());
      EXPECT_EQ(device.ReceiveBuffer->Count(), 0u);
      EXPECT_EQ(device.ToolsBuffer->Count(), 0u);
      EXPECT_FALSE(device.IsServerActive());
      EXPECT_FALSE(device.IsConnected());
      EXPECT_EQ(up_->GetReportDevice(upp_LAN, false), nullptr);
      up_->SetNetDevice(nullptr);
      up_->SetNewIP("");
      lan_sim_.reset();
      lan_road_.reset();
    }
  }
}

}  // namespace
}  // namespace road_test
