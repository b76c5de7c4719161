// Where one open or run meets the next: a worker's open that fails leaves
// the device as closed as it found it, whichever step of the open failed.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "helpers.h"
#include "road_test_bed.h"
#include "usb_thread_list.h"

namespace road_test {
namespace {

const std::string kToolsMode("\x85\x10", 2);

class SessionBoundaryTest : public RoadFileTest {
 public:
  // Whether an error message begins with one of these texts.
  bool HasErrorStartingWith(const std::vector<std::string>& texts) const {
    for (const auto& m : window_.Messages()) {
      for (const auto& t : texts)
        if (m.Kind == mk_Error && m.Text.compare(0, t.size(), t) == 0) return true;
    }
    return false;
  }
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
  const std::string login = std::string("\x85\x12", 2) + kTestPassword;
  const std::vector<Fault> faults = {
      // The device's password is another: it refuses the login itself.
      {"wrong password",
       [](SessionBoundaryTest& t) { t.lan_processor_->SetInteger(1, 0x0BADF00D); }},
      {"login answered ta",
       [login](SessionBoundaryTest& t) { t.lan_sim_->Script("CMD" + login, {R::Answer("ta")}); }},
      {"tools mode unanswered",
       [](SessionBoundaryTest& t) { t.lan_sim_->Script("CMD" + kToolsMode, {R::Silence()}); }},
  };
  const std::string image = WriteFile("W6_1.21.bin", std::string(1440 * 3 + 7, '\x5A'));
  for (const Road& road : roads) {
    for (const Fault& fault : faults) {
      SCOPED_TRACE(road.label + ", " + fault.label);
      AddLan(170);
      // The login text the window hands over (a refused login empties it).
      up_->SetPassword(kTestPassword);
      TQZ_NetworkDevice& device = *up_->NetDevice();
      ASSERT_EQ(up_->SetFWFileName(image, false), up_NoError);
      fault.setup(*this);
      up_->DeviceInfo(upp_LAN).Flash = NickConfig("rack-3");
      ASSERT_EQ(road.start(*this), up_ThreadRunning);
      EXPECT_EQ(WorkerResults(),
                (std::map<TUp_ProcessorType, TUp_Result>{{upp_LAN, up_OpenError}}));
      EXPECT_TRUE(HasErrorStartingWith({"Login failed", "Request ", "Command "}))
          << ::testing::PrintToString(Messages());
      EXPECT_FALSE(device.FSession.PortIsOpened.load());
      EXPECT_EQ(device.ReceiveBuffer->Count(), 0u);
      EXPECT_EQ(device.ToolsBuffer->Count(), 0u);
      // The configuration road resets the device after it: the reset's own
      // session may leave the data server for the next open, as a close does.
      if (road.label != "configuration write") {
        EXPECT_FALSE(device.IsServerActive());
      }
      EXPECT_FALSE(device.IsConnected());
      EXPECT_EQ(up_->GetReportDevice(upp_LAN, false), nullptr);
      RemoveLan();
    }
  }
}

// The same over USB: the device refuses the open's first command (its
// registration) after it was found and its thread started; the worker ends
// with the device closed, its thread gone and nothing buffered.
TEST_F(SessionBoundaryTest, AWorkersFailedUsbOpenLeavesTheDeviceClosed) {
  AddUsb();
  usb_road_->RefuseUsbCommand(std::string(1, '\xBE'));
  ASSERT_EQ(up_->DoFactoryPartition(upp_USB), up_ThreadRunning);
  EXPECT_EQ(WorkerResults(), (std::map<TUp_ProcessorType, TUp_Result>{{upp_USB, up_OpenError}}));
  TQZ_UsbDevice& device = *up_->UsbDevice();
  EXPECT_FALSE(device.FSession.PortIsOpened.load());
  EXPECT_EQ(device.ReceiveBuffer->Count(), 0u);
  EXPECT_FALSE(device.IsConnected());
  EXPECT_EQ(device.UsbThread.load(), nullptr);
  EXPECT_EQ(TQZ_UsbThreadList::Count(), 0);
  EXPECT_EQ(up_->GetReportDevice(upp_USB, false), nullptr);
}

// A seat the device kept (its user's log-off refused, its OUT pipe stalled
// through the close) belongs to nobody here: the next read takes a seat of
// its own, reads the device's values and logs off that seat, not the kept one.
TEST_F(SessionBoundaryTest, AUsbReadBesideASeatTheDeviceKeptUsesAndFreesItsOwn) {
  AddUsb();
  usb_processor_->SetInteger(0, 0x1A2B);
  ASSERT_EQ(up_->OpenDevice(upp_USB, true, true), up_NoError);
  ASSERT_EQ(up_->GetDeviceFirmwareVersion(upp_USB), up_NoError);
  usb_road_->UsbDevice()->StallOut([this] { return clock_.Ticks(); }, 3600 * 1000);
  up_->CloseDevice(upp_USB, false);
  ASSERT_EQ(usb_road_->UsbSeatedUsers(), std::vector<int>{1});
  ASSERT_EQ(usb_road_->UsbSeatsLeftByRefusedLogOff(), std::vector<int>{1});
  usb_road_->UsbDevice()->LimitOut(-1);

  ASSERT_EQ(up_->OpenDevice(upp_USB, true, true), up_NoError);
  EXPECT_EQ(up_->GetDeviceFirmwareVersion(upp_USB), up_NoError);
  EXPECT_EQ(up_->GetDeviceFlash(upp_USB), up_NoError);
  EXPECT_EQ(up_->GetFlashVariables(upp_USB).SerialNumber, 0x1A2B);
  up_->CloseDevice(upp_USB, false);
  EXPECT_EQ(usb_road_->UsbSeatedUsers(), std::vector<int>{1})
      << "the read logged off the kept seat, or left its own";
}

std::string Le32(uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
  return s;
}

// A configuration write that gives the device a new static address, but
// fails before the device took that address: the reset's return wait looks
// for the device where it still is, and the window is pointed there.
TEST_F(SessionBoundaryTest, AWriteThatEndsBeforeTheAddressItemExpectsTheOldAddress) {
  const std::string old_ip = "127.0.0.171";
  const std::string new_ip = "127.0.0.172";
  TQZ_FlashVariables to_static = NickConfig("rack-3");
  to_static.HardFeature = 0x40;  // the static-address bit
  to_static.HardFeature32 = 0x40;
  to_static.IpAddress = new_ip;
  to_static.IpAddressValue = static_cast<int32_t>(IPToDWord(new_ip));
  to_static.ChangeMask = cm_IpAddress | cm_HardFeature;
  const std::string ip_write = std::string("\x85%i\x02", 4) + Le32(IPToDWord(new_ip));
  const std::string feature_write = std::string("\x85%i\x05", 4) + Le32(0x40);
  struct Case {
    std::string label;
    std::string refused;  // the write the device refuses
    std::string message;
  };
  const std::vector<Case> cases = {
      {"address write refused", ip_write, "Writing IP configuration failed"},
      {"static-address bit refused", feature_write, "Writing hardware features failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AddLanAt(old_ip);
    // A dynamic address so far: the static-address bit clear, as read.
    TQZ_FlashVariables current = NickConfig("rack-3");
    current.HardFeature = 0;
    current.HardFeature32 = 0;
    up_->DeviceInfo(upp_LAN).Flash = current;
    lan_sim_->Script("CMD" + c.refused, {TLanDeviceSim::TReply::Answer("no")});
    const size_t from = Messages().size();
    ASSERT_EQ(up_->DoConfig(upp_LAN, to_static), up_ThreadRunning);
    WaitForWorkers();
    const auto messages = MessagesFrom(from);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front().Text, c.message);
    for (const auto& m : messages) EXPECT_EQ(m.Text.find("Reset LAN failed"), std::string::npos);
    // The reset reached the device, which came back at its old address.
    EXPECT_TRUE(lan_road_->SawCommand("\x85Q"));
    EXPECT_EQ(net_.PingCount(new_ip), 0);
    EXPECT_EQ(up_->NewIP(), old_ip);
    EXPECT_FALSE(up_->NetDevice()->IsConnected());
    RemoveLan();
  }
}

}  // namespace
}  // namespace road_test
