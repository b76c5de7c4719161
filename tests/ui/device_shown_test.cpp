// What each processor's device put in view, and what a clear of it leaves
// the window to empty, as a table.
#include "device_shown.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <vector>

#include "operation_state.h"

namespace {

// The window's labels, as the record sees them: names only.
const int kLabels[3] = {};
const TShownLabel kSerial = &kLabels[0];
const TShownLabel kPartnerName = &kLabels[1];
const TShownLabel kCommon = &kLabels[2];
const int kDevices[2] = {};

// USB's device put everything in view.
void UsbShowsAll(TShownDevices& s) {
  s.Filled(upp_USB, kSerial);
  s.Filled(upp_USB, kPartnerName);
  s.FirmwareRead(upp_USB, &kDevices[0], "1.20");
  s.MarkUnable(upp_USB, 1u << ft_fpga, "Firmware version 1.32 needed for FPGA access");
  s.EditorsShow(upp_USB);
  s.PartnerHalfFilled(upp_USB, upp_LAN);
  s.StatusLineSet(upp_USB, upp_USB);
}

// What a clear hands back besides the labels.
struct TEmptied {
  bool editors, own_half, partner_half, list_lines, status_line;
};
// What stays in view afterwards.
struct TLeft {
  std::set<TShownLabel> usb, lan;
  bool usb_unable, usb_editors, lan_editors, lan_partner_half;
};

struct TShownCase {
  const char* name;
  std::function<void(TShownDevices&)> show;
  TUp_ProcessorType upp;
  TShownScope scope;
  std::set<TShownLabel> labels;
  TEmptied emptied;
  TLeft left;
};

class ShownDevices : public testing::TestWithParam<TShownCase> {};

TEST_P(ShownDevices, ClearHandsBackWhatTheDeviceShowed) {
  const TShownCase& c = GetParam();
  TShownDevices s;
  c.show(s);
  const TShownClear clear = s.Clear(c.upp, c.scope);
  EXPECT_EQ(std::set<TShownLabel>(clear.Labels.begin(), clear.Labels.end()), c.labels);
  EXPECT_TRUE(clear.FirmwareText);
  EXPECT_EQ(clear.Editors, c.emptied.editors);
  EXPECT_EQ(clear.OwnHalf, c.emptied.own_half);
  EXPECT_EQ(clear.PartnerHalf, c.emptied.partner_half);
  EXPECT_EQ(clear.ListLines, c.emptied.list_lines);
  EXPECT_EQ(clear.StatusLine, c.emptied.status_line);
  EXPECT_EQ(s.Of(c.upp).FirmwareText, "");
  EXPECT_EQ(s.Of(c.upp).FirmwareDevice, nullptr);
  EXPECT_EQ(s.Of(upp_USB).Labels, c.left.usb);
  EXPECT_EQ(s.Of(upp_LAN).Labels, c.left.lan);
  EXPECT_EQ(!s.UnableFor(upp_USB, ft_fpga).empty(), c.left.usb_unable);
  EXPECT_EQ(s.Of(upp_USB).Editors, c.left.usb_editors);
  EXPECT_EQ(s.Of(upp_LAN).Editors, c.left.lan_editors);
  EXPECT_EQ(s.Of(upp_LAN).PartnerHalf, c.left.lan_partner_half);
  // A second clear finds nothing left of the scope.
  const TShownClear again = s.Clear(c.upp, c.scope);
  EXPECT_TRUE(again.Labels.empty());
  EXPECT_FALSE(again.Editors || again.PartnerHalf || again.StatusLine);
}

using S = TShownScope;
const TEmptied kAll{true, true, true, true, true};
const TEmptied kNone{false, false, false, false, false};
// A device that filled no editor, no other half and no status line.
const TEmptied kItsOwn{false, true, false, true, false};

INSTANTIATE_TEST_SUITE_P(
    Table, ShownDevices,
    testing::Values(TShownCase{"device_goes_whole",
                               UsbShowsAll,
                               upp_USB,
                               S::Device,
                               {kSerial, kPartnerName},
                               kAll,
                               {{}, {}, false, false, false, false}},
                    // The version read after an operation takes the labels, the partner
                    // name's included, and leaves the grid, the editors and the marks.
                    TShownCase{"version_read_takes_the_labels",
                               UsbShowsAll,
                               upp_USB,
                               S::Version,
                               {kSerial, kPartnerName},
                               kNone,
                               {{}, {}, true, true, false, false}},
                    // A label of the common panel is the last filler's.
                    TShownCase{"common_label_goes_with_its_last_filler",
                               [](TShownDevices& s) {
                                 s.Filled(upp_USB, kCommon);
                                 s.Filled(upp_USB, kSerial);
                                 s.Filled(upp_LAN, kCommon);
                               },
                               upp_USB,
                               S::Device,
                               {kSerial},
                               kItsOwn,
                               {{}, {kCommon}, false, false, false, false}},
                    TShownCase{"the_other_keeps_its_own",
                               [](TShownDevices& s) {
                                 s.Filled(upp_LAN, kSerial);
                                 s.EditorsShow(upp_LAN);
                                 s.StatusLineSet(upp_USB, upp_LAN);  // set in the LAN read
                                 s.StatusLineSet(upp_LAN, upp_LAN);
                               },
                               upp_USB,
                               S::Device,
                               {},
                               kItsOwn,
                               {{}, {kSerial}, false, false, true, false}},
                    // The other's read wrote "Partner" over this half: emptied with it,
                    // the mark goes.
                    TShownCase{"partner_mark_on_its_half_goes",
                               [](TShownDevices& s) {
                                 s.PartnerHalfFilled(upp_LAN, upp_USB);
                                 s.StatusLineSet(upp_USB, -1);  // an operation's
                               },
                               upp_USB,
                               S::Device,
                               {},
                               kItsOwn,
                               {{}, {}, false, false, false, false}},
                    TShownCase{"lan_device_goes_whole",
                               [](TShownDevices& s) {
                                 s.Filled(upp_LAN, kPartnerName);
                                 s.EditorsShow(upp_LAN);
                                 s.PartnerHalfFilled(upp_LAN, upp_USB);
                                 s.StatusLineSet(upp_LAN, upp_LAN);
                                 s.MarkUnable(upp_USB, 1u << ft_fpga, "VRX2-W6: No FPGA access");
                               },
                               upp_LAN,
                               S::Device,
                               {kPartnerName},
                               kAll,
                               {{}, {}, true, false, false, false}}),
    [](const testing::TestParamInfo<TShownCase>& info) { return std::string(info.param.name); });

TEST(ShownDevices, EditorsUnableMarksAndStatusLines) {
  TShownDevices s;
  EXPECT_FALSE(s.EditorsShow(upp_USB));
  EXPECT_TRUE(s.EditorsShow(upp_LAN));  // took them from the USB device
  EXPECT_FALSE(s.EditorsShow(upp_LAN));
  // Each function its bit; the first reason stays.
  s.MarkUnable(upp_LAN, 0x0F, "127.0.0.185 is not an VRX2 device");
  s.MarkUnable(upp_LAN, 1u << ft_fpga, "VRX2-W6: No FPGA access");
  for (uint8_t f : {ft_firmware, ft_config, ft_fpga, ft_factory}) {
    EXPECT_EQ(s.UnableFor(upp_LAN, f), "127.0.0.185 is not an VRX2 device");
    EXPECT_EQ(s.UnableFor(upp_USB, f), "");
  }
  EXPECT_EQ(s.UnableFor(upp_LAN, 9), "");
  s.StatusLineSet(upp_USB, upp_USB);
  s.StatusLinesCleared();
  EXPECT_FALSE(s.Clear(upp_USB, TShownScope::Device).StatusLine);
}

}  // namespace
