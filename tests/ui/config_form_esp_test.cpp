/*
 * Drives the ESP configuration window the way a user would and checks what it would write to the
 * device. SetConfig shows a device record, typing and clicks change the controls, and GetConfig
 * turns them back into a record whose ChangeMask names the fields that differ. Marks on single
 * controls, the window's Changed state and that mask are checked separately, because they can
 * disagree: a forced or restored window counts as changed with a mask of 0. The fixture sets
 * expert mode, processor and firmware version before a test shows its device, and the recorded
 * dialogs collect beeps and error messages.
 */
#include "config_form_esp.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGroupBox>
#include <QKeyEvent>

#include "app_settings.h"
#include "ui_test_support.h"

namespace {

// The common starting record: the simulated configuration with fixed values for the fields that
// the tests compare.
TQZ_FlashVariables Device() {
  TQZ_FlashVariables d = ReadConfiguration();
  // The top bit marks an extended identifier and the rest is the number, so the window shows
  // "00000123" with the extended box checked.
  d.CANRxID = 0x80000123;
  d.Password = 0xCAFE0001;
  d.PasswordAccess = true;
  d.Customer = 7;
  // Must not be 0: the window would then fill in 115200 and mark the edit, and a device just shown
  // would already count as changed.
  d.ReservedInt9 = 5;
  return d;
}

// Sends the character as typed text, since setText would go past the key filters.
void Type(QWidget* w, char c) {
  TypeText(w, QString(QChar(c)));
}

class ConfigFormESP : public testing::Test {
 protected:
  void SetUp() override {
    form.SetExpertMode(true);
    form.UpdateCaption("VRX2", upp_LAN);
    // 114 means firmware 1.14, which has the PPI group; at 113 it is hidden.
    form.SetFirmwareVersion(114);
  }
  // Builds the record anew on each call, so a test can ask for the mask after every step.
  int32_t Mask() {
    TQZ_FlashVariables c;
    form.GetConfig(c);
    return c.ChangeMask;
  }
  // Declared before the form, so it is built first and destroyed last, and covers the form's whole
  // lifetime.
  TRecordedDialogs dialogs;
  TConfigFormESP form;
};

TEST_F(ConfigFormESP, ShownDeviceIsUnchanged) {
  form.SetConfig(Device());
  EXPECT_FALSE(form.Changed());
  EXPECT_FALSE(form.UndoConfigBtn->isEnabled());
  EXPECT_EQ(Mask(), 0);
  EXPECT_EQ(form.windowTitle(), "VRX2 Configuration: VRX2 - LAN - #00123456");
  EXPECT_TRUE(form.RbStaticIP->isChecked());
  EXPECT_TRUE(form.IpAddressEdit->isEnabled());
  EXPECT_EQ(form.CANRxIDEdit->text(), "00000123");
  EXPECT_TRUE(form.cbCANRxExtended->isChecked());
  // Marks stand for a difference from the device, so a box checked by the device's own value has
  // none.
  EXPECT_FALSE(TConfigFormESP::IsMarked(form.cbCANRxExtended));
}

TEST_F(ConfigFormESP, DefaultNickNameIsMarkedAndWritten) {
  auto d = Device();
  // The window does not keep this name but proposes "QZ-" plus the product name. The device
  // therefore counts as changed before the user has touched anything, and the proposal is written.
  d.NickName = "a0123456789";
  form.SetConfig(d);
  EXPECT_EQ(form.HostNameEdit->text(), "QZ-VRX2");
  EXPECT_TRUE(TConfigFormESP::IsMarked(form.HostNameEdit));
  EXPECT_FALSE(TConfigFormESP::IsMarked(form.NickNameEdit));
  EXPECT_TRUE(form.Changed());
  TQZ_FlashVariables c;
  form.GetConfig(c);
  EXPECT_EQ(c.NickName, "QZ-VRX2");
  EXPECT_EQ(c.ChangeMask, cm_NickName);
}

TEST_F(ConfigFormESP, SerialFeatureWithoutRateShowsTheDefaultRate) {
  auto d = Device();
  // Bit 3 is the serial feature. With it set and a rate of 0, the window proposes 115200.
  d.HardFeature = 0x08;
  d.HardFeature32 = 0x08;
  d.ReservedInt9 = 0;
  form.SetConfig(d);
  EXPECT_EQ(form.BaudRateEdit->text(), "115200");
  EXPECT_TRUE(TConfigFormESP::IsMarked(form.BaudRateEdit));
  EXPECT_TRUE(form.Changed());
  TQZ_FlashVariables c;
  form.GetConfig(c);
  // The rate is stored in units of 100 baud: 115200 / 100 = 1152.
  EXPECT_EQ(c.ReservedInt9, 1152);
  EXPECT_EQ(c.ChangeMask, cm_ReservedInt9);
}

TEST_F(ConfigFormESP, ExpertBuildShowsTheSerialGroupForEveryDevice) {
  auto d = Device();
  d.ReservedInt9 = 0;  // no serial feature
  form.SetConfig(d);
  EXPECT_FALSE(form.gbSerial->isHidden());
  EXPECT_EQ(form.BaudRateEdit->text(), "115200");
  EXPECT_TRUE(TConfigFormESP::IsMarked(form.BaudRateEdit));
  EXPECT_TRUE(form.Changed());
  EXPECT_EQ(Mask(), 0);  // the rate counts only while "Serial" is checked
}

TEST_F(ConfigFormESP, NameEditFollowsTheProcessor) {
  EXPECT_TRUE(form.HostNameEdit->isEnabled());
  EXPECT_TRUE(form.GbNickName->isHidden());
  EXPECT_EQ(form.HostNameEdit->maxLength(), 40);
  // The processor decides which edit supplies NickName: the host name edit for LAN, the separate
  // nickname edit for USB. Both end up in the same field and the same mask bit.
  form.UpdateCaption("VRX2", upp_USB);
  form.SetConfig(Device());
  EXPECT_FALSE(form.HostNameEdit->isEnabled());
  EXPECT_FALSE(form.GbNickName->isHidden());
  form.NickNameEdit->setText("usb-name");
  TQZ_FlashVariables c;
  form.GetConfig(c);
  EXPECT_EQ(c.NickName, "usb-name");
  EXPECT_EQ(c.ChangeMask, cm_NickName);
}

TEST_F(ConfigFormESP, KeyFilters) {
  form.SetConfig(Device());
  struct Case {
    QLineEdit* edit;
    char key;
    bool accepted;
  };
  const Case cases[] = {
      {form.CANRxIDEdit, 'G', false},  {form.CANRxIDEdit, 'a', true},
      {form.CustomerEdit, 'F', true},  {form.HostNameEdit, ',', false},
      {form.HostNameEdit, '-', true},  {form.BaudRateEdit, 'x', false},
      {form.PPIoffsetEdit, '7', true}, {form.IpAddressEdit, 'a', false},
      {form.IpAddressEdit, '.', true},
  };
  for (const auto& c : cases) {
    // Shown afresh in each round; otherwise an accepted key from an earlier round would leave
    // Changed true and spoil the check of a refused one.
    form.SetConfig(Device());
    c.edit->setFocus();
    // With the cursor at the end, an accepted key is appended, which the comparison below relies
    // on.
    c.edit->end(false);
    const QString before = c.edit->text();
    // The counter runs on through the whole test, so each round compares with its own starting
    // value.
    const int beeps = dialogs.beeps;
    Type(c.edit, c.key);
    EXPECT_EQ(c.edit->text(), c.accepted ? before + QChar(c.key) : before)
        << c.edit->objectName().toStdString() << " " << c.key;
    EXPECT_EQ(dialogs.beeps, beeps + (c.accepted ? 0 : 1)) << c.key;
    EXPECT_EQ(form.Changed(), c.accepted) << c.key;
    EXPECT_EQ(TConfigFormESP::IsMarked(c.edit), c.accepted) << c.key;
  }
  // "," in an address edit becomes ".".
  form.SetConfig(Device());
  form.GatewayEdit->setText("10");
  form.GatewayEdit->end(false);
  Type(form.GatewayEdit, ',');
  EXPECT_EQ(form.GatewayEdit->text(), "10.");
  EXPECT_TRUE(TConfigFormESP::IsMarked(form.GatewayEdit));
  // Ctrl+V passes the hexadecimal filter, not the name filter.
  const int beeps = dialogs.beeps;
  // 0x16 is the control character that Ctrl+V carries as its text, and this is what the filters
  // get to see.
  PressKey(form.CustomerEdit, Qt::Key_V, QString(QChar(0x16)), Qt::ControlModifier);
  EXPECT_EQ(dialogs.beeps, beeps);
  PressKey(form.HostNameEdit, Qt::Key_V, QString(QChar(0x16)), Qt::ControlModifier);
  EXPECT_EQ(dialogs.beeps, beeps + 1);
}

TEST_F(ConfigFormESP, EscRestoresTheDevicesValueAndKeepsTheChangedState) {
  form.SetConfig(Device());
  form.CANRxIDEdit->end(false);
  Type(form.CANRxIDEdit, '1');
  form.cbCANRxExtended->setChecked(false);
  EXPECT_TRUE(TConfigFormESP::IsMarked(form.CANRxIDEdit));
  // The number and the extended flag form one value, CANRxID, so Esc in the edit also restores the
  // check box.
  PressKey(form.CANRxIDEdit, Qt::Key_Escape);
  EXPECT_EQ(form.CANRxIDEdit->text(), "00000123");
  EXPECT_TRUE(form.cbCANRxExtended->isChecked());
  EXPECT_FALSE(TConfigFormESP::IsMarked(form.CANRxIDEdit));
  EXPECT_FALSE(TConfigFormESP::IsMarked(form.cbCANRxExtended));
  // Esc restores the field but does not reset the window's state. The buttons stay enabled
  // although nothing differs and the mask is 0.
  EXPECT_TRUE(form.Changed());
  EXPECT_TRUE(form.UndoConfigBtn->isEnabled());
  EXPECT_TRUE(form.WriteConfigBtn->isEnabled());
  EXPECT_EQ(Mask(), 0);
}

TEST_F(ConfigFormESP, StaticIPBoxAndRadioButtons) {
  form.SetConfig(Device());
  // Box 6 and the two radio buttons show the same setting. Changing either side updates the other,
  // and the address edits are enabled for a static address only.
  form.HardBoxes[6]->setChecked(false);
  EXPECT_TRUE(form.RbDynamicIP->isChecked());
  EXPECT_FALSE(form.IpAddressEdit->isEnabled());
  EXPECT_FALSE(form.GatewayEdit->isEnabled());
  EXPECT_TRUE(TConfigFormESP::IsMarked(form.HardBoxes[6]));
  EXPECT_TRUE(TConfigFormESP::IsMarked(form.RbDynamicIP));
  EXPECT_EQ(Mask(), cm_HardFeature);
  // Back to static through the radio button: nothing differs any more.
  form.RbStaticIP->setChecked(true);
  EXPECT_TRUE(form.HardBoxes[6]->isChecked());
  EXPECT_TRUE(form.IpAddressEdit->isEnabled());
  EXPECT_FALSE(TConfigFormESP::IsMarked(form.HardBoxes[6]));
  EXPECT_FALSE(TConfigFormESP::IsMarked(form.RbStaticIP));
  EXPECT_EQ(Mask(), 0);
}

TEST_F(ConfigFormESP, UserDefinedStartCondition) {
  form.SetConfig(Device());  // start byte 0: default
  EXPECT_TRUE(form.RbHardDefault->isChecked());
  EXPECT_FALSE(form.ComboHardMode->isEnabled());
  // The lists already have a choice while they are disabled, so switching to user-defined gives a
  // complete start condition at once.
  EXPECT_EQ(form.ComboHardMode->currentIndex(), 1);
  EXPECT_EQ(form.ComboHardIntervall->currentIndex(), 9);
  form.RbHardUser->setChecked(true);
  EXPECT_TRUE(form.ComboHardMode->isEnabled());
  EXPECT_TRUE(form.ComboHardIntervall->isEnabled());
  EXPECT_TRUE(TConfigFormESP::IsMarked(form.RbHardUser));
  TQZ_FlashVariables c;
  form.GetConfig(c);
  // The top byte was 0 for the default. With the lists at 1 and 9 it becomes 0x19, and the lower
  // bytes keep the device's features.
  EXPECT_EQ(c.HardFeature32, 0x19010041u);
}

TEST_F(ConfigFormESP, ClearConfigurationAndUndo) {
  form.SetConfig(Device());
  form.ClearBtn->click();
  EXPECT_EQ(form.LabelSerialNumber->text(), "00000000");
  EXPECT_TRUE(form.windowTitle().endsWith(" - #00000000"));
  EXPECT_TRUE(form.ClearAllPending());
  EXPECT_TRUE(TConfigFormESP::IsMarked(form.IpAddressEdit));
  EXPECT_TRUE(TConfigFormESP::IsMarked(form.HardBoxes[0]));
  form.CustomerEdit->setText("FF");  // edited after the clear: not written
  form.GatewayEdit->setText("1.2");  // nor checked
  std::string err;
  // The text "1.2" is no whole address, yet it gives no message, because a pending clear makes the
  // edits irrelevant.
  form.CheckInvalidInputs(err);
  EXPECT_EQ(err, "");
  form.GatewayEdit->setText("1.2.3.4");
  TQZ_FlashVariables c;
  form.GetConfig(c);
  EXPECT_TRUE(c.ClearAll);
  // Undo must drop the pending clear as well as restore the texts, or the next record would still
  // ask for ClearAll.
  form.UndoConfigBtn->click();
  EXPECT_FALSE(form.ClearAllPending());
  EXPECT_FALSE(form.Changed());
  EXPECT_EQ(form.LabelSerialNumber->text(), "00123456");
  EXPECT_FALSE(TConfigFormESP::IsMarked(form.IpAddressEdit));
}

TEST_F(ConfigFormESP, ForceMarksEverythingYetFindsNoChange) {
  form.SetConfig(Device());
  form.ForceBtn->click();
  // Asking about the window changes nothing: the forced state stays.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(form.Changed());
    bool none = false;
    // Forcing marks the controls without changing their values, so the comparison with the device
    // finds nothing. Three rounds would reveal a query that alters the state for the next one.
    EXPECT_EQ(BuildConfig(form.View(), form.Flash(), upp_LAN, false, -1, none).ChangeMask, 0);
  }
  EXPECT_TRUE(form.WriteConfigBtn->isEnabled());
  EXPECT_TRUE(form.UndoConfigBtn->isEnabled());
  // The list type is spelled out because the elements are pointers to different widget classes,
  // from which no common type can be deduced.
  for (QWidget* w : std::initializer_list<QWidget*>{
           form.PasswordEdit, form.IpAddressEdit, form.CANRxIDEdit, form.HostNameEdit,
           form.PPIoffsetEdit, form.HardBoxes[0], form.ComboRefClock, form.LabelSerialNumber}) {
    EXPECT_TRUE(TConfigFormESP::IsMarked(w)) << w->objectName().toStdString();
  }
}

TEST_F(ConfigFormESP, PPIGroupShowsItsCaptionsAndValuesWhole) {
  form.SetConfig(Device());
  // Geometry is final only after the window is shown and its pending layout events have run; the
  // sizes below depend on it.
  form.show();
  QApplication::processEvents();
  // Finds a caption by the control it is tied to, not by its text. A label without a buddy is not
  // found, and the assertions below stop the test before a null pointer is used.
  auto caption = [this](const QWidget* control) -> const QLabel* {
    for (const QLabel* l : form.GbPPI->findChildren<QLabel*>()) {
      if (l->buddy() == control) return l;
    }
    return nullptr;
  };
  const QLabel* interval = caption(form.comboPPIInterval);
  const QLabel* offset = caption(form.PPIoffsetEdit);
  ASSERT_NE(interval, nullptr);
  ASSERT_NE(offset, nullptr);
  EXPECT_EQ(interval->text(), "Interval");
  EXPECT_EQ(offset->text(), "Offset [ms]");
  // The caption has to be a label, because a placeholder disappears once the edit has text.
  EXPECT_TRUE(form.PPIoffsetEdit->placeholderText().isEmpty());
  // Nothing of the group is cut: its layout fits, every caption and the
  // largest offset show whole.
  const QSize need = form.GbPPI->minimumSizeHint();
  EXPECT_LE(need.width(), form.GbPPI->width());
  EXPECT_LE(need.height(), form.GbPPI->height());
  for (const QWidget* w : std::initializer_list<const QWidget*>{interval, offset, form.CbPPIuser,
                                                                form.comboPPIInterval}) {
    EXPECT_GE(w->width(), w->sizeHint().width()) << w->objectName().toStdString();
    // geometry() is relative to the parent, so this comparison holds while the controls are direct
    // children of the group.
    EXPECT_TRUE(form.GbPPI->contentsRect().contains(w->geometry()));
  }
  const QLineEdit* edit = form.PPIoffsetEdit;
  // The widest expected text in the edit's own font, plus 8 pixels to spare.
  EXPECT_GE(edit->width(), edit->fontMetrics().horizontalAdvance("19998") + 8);
  EXPECT_TRUE(form.GbPPI->contentsRect().contains(edit->geometry()));
}

TEST_F(ConfigFormESP, ClearFeatures) {
  auto d = Device();
  // The top byte 0x23 gives the device a start condition of its own, so finding the default button
  // checked afterwards is a real change.
  d.HardFeature32 = 0x23020041;
  form.SetConfig(d);
  form.ClearHWBtn->click();
  for (QCheckBox* b : form.HardBoxes) EXPECT_FALSE(b->isChecked());
  EXPECT_EQ(form.ComboRefClock->currentIndex(), 0);
  EXPECT_TRUE(form.RbHardDefault->isChecked());
  EXPECT_EQ(form.HardFeature32Edit->text(), "00000000");
  EXPECT_TRUE(TConfigFormESP::IsMarked(form.HardBoxes[0]));
  EXPECT_TRUE(form.Changed());
  TQZ_FlashVariables c;
  form.GetConfig(c);
  EXPECT_EQ(c.HardFeature32, 0u);
  // One mask bit covers the feature boxes and the start condition together.
  EXPECT_EQ(c.ChangeMask, cm_HardFeature);
}

TEST_F(ConfigFormESP, PositionIsStoredAndLoaded) {
  TAppSettings settings;
  settings.WriteInt("ConfigESP_Left", 120);
  settings.WriteInt("ConfigESP_Top", 60);
  // Left and Top are the stored values here, so loading must move the window without resizing it.
  const QSize size = form.size();
  form.LoadSettings(settings);
  EXPECT_EQ(form.pos(), QPoint(120, 60));
  EXPECT_EQ(form.size(), size);
  form.move(30, 40);
  form.SaveSettings(settings);
  EXPECT_EQ(settings.ReadInt("ConfigESP_Left", 0), 30);
  EXPECT_EQ(settings.ReadInt("ConfigESP_Top", 0), 40);
}

TEST_F(ConfigFormESP, FirmwareVersionGroups) {
  // The fixture starts at 114. Going down to 107 hides groups and going up to 113 must bring one
  // back, so the call has to show as well as hide. 113 has the clear button and the upper feature
  // group, but not yet PPI.
  form.SetFirmwareVersion(107);
  EXPECT_TRUE(form.GbHard24_31->isHidden());
  EXPECT_TRUE(form.GbPPI->isHidden());
  EXPECT_FALSE(form.ClearBtn->isEnabled());
  form.SetFirmwareVersion(113);
  EXPECT_FALSE(form.GbHard24_31->isHidden());
  EXPECT_TRUE(form.GbPPI->isHidden());
  EXPECT_TRUE(form.NVSIntLbl[0]->isHidden());
  EXPECT_TRUE(form.ClearBtn->isEnabled());
}

TEST_F(ConfigFormESP, ChecksFocusTheFirstBadEdit) {
  form.SetConfig(Device());
  // Two faults at once: the messages are joined with ", " and the focus goes to the first of them.
  form.PasswordEdit->clear();
  form.GatewayEdit->setText("1.2.3");
  std::string err;
  form.CheckInvalidInputs(err);
  EXPECT_EQ(err, "Missing input Password, Invalid input Standard gateway: 1.2.3");
  EXPECT_EQ(form.focusWidget(), form.PasswordEdit);
  // An unprogrammed PPI on firmware before 1.14 does not block the write.
  auto d = Device();
  d.PPI = -1;
  form.SetFirmwareVersion(113);
  form.SetConfig(d);
  // err still holds the two messages from above, so this also checks that the call empties it.
  form.CheckInvalidInputs(err);
  EXPECT_EQ(err, "");
}

TEST_F(ConfigFormESP, ConversionErrorEndsTheCommandWithAMessage) {
  form.SetConfig(Device());
  // setText bypasses the key filter, which would refuse these letters, so the text gets as far as
  // the conversion.
  form.CustomerEdit->setText("xyz");
  // The write button runs inside a slot: the error is shown, nothing escapes.
  form.ChooseIniFile = [](bool) { return std::string(); };
  form.WriteIniBtn->click();  // no file chosen: nothing happens
  EXPECT_TRUE(dialogs.errors.isEmpty());
  form.ChooseIniFile = [](bool) { return std::string("/nonexistent/dir/x.ini"); };
  form.WriteIniBtn->click();
  ASSERT_EQ(dialogs.errors.size(), 1);
  // The path cannot be written either, but the one message shown is about the text that does not
  // convert.
  EXPECT_TRUE(dialogs.errors[0].contains("xyz"));
}

TEST_F(ConfigFormESP, ChangeSerialThroughTheDialog) {
  form.SetConfig(Device());
  TSerialNumberRequest seen;
  // Replaces the dialog. It receives the current values as hexadecimal text, hands back numbers,
  // and returns true to accept them.
  form.SerialNumberDialog = [&seen](TSerialNumberRequest& r) {
    seen = r;
    r.NewSerialNumber = 0xABC;
    r.NewPassword = 0x1234;
    return true;
  };
  form.SetSerialBtn->click();
  EXPECT_EQ(seen.SerialNumber, "00123456");
  EXPECT_EQ(seen.Password, "CAFE0001");
  EXPECT_EQ(form.LabelSerialNumber->text(), "00000ABC");
  EXPECT_TRUE(TConfigFormESP::IsMarked(form.LabelSerialNumber));
  EXPECT_TRUE(TConfigFormESP::IsMarked(form.PasswordEdit));
  // Number and password change together, so both bits must be in the mask.
  EXPECT_EQ(Mask(), cm_SerialNumber | cm_Password);
  form.UndoConfigBtn->click();
  EXPECT_EQ(form.LabelSerialNumber->text(), "00123456");
}

TEST_F(ConfigFormESP, InvalidRecordEmptiesAndDisables) {
  form.SetConfig(Device());
  // Makes sure that the lists have a choice now, so that finding none later proves they were
  // emptied.
  ASSERT_NE(form.ComboHardMode->currentIndex(), kNoEntry);
  ASSERT_NE(form.ComboHardIntervall->currentIndex(), kNoEntry);
  // click() emits clicked as well as toggled, while setChecked would emit toggled alone.
  form.CbPPIuser->click();
  form.comboPPIInterval->setCurrentIndex(3);
  form.PPIoffsetEdit->setText("20");
  TQZ_FlashVariables none;
  // A zeroed record counts as invalid: the window empties its controls and disables the groups and
  // the write button.
  ZeroFlashVariables(none);
  form.SetConfig(none);
  EXPECT_EQ(form.IpAddressEdit->text(), "");
  EXPECT_FALSE(form.gbIP->isEnabled());
  EXPECT_FALSE(form.WriteConfigBtn->isEnabled());
  // No choice of the device shown before stays in view.
  EXPECT_EQ(form.ComboHardMode->currentIndex(), kNoEntry);
  EXPECT_EQ(form.ComboHardIntervall->currentIndex(), kNoEntry);
  EXPECT_FALSE(form.CbPPIuser->isChecked());
  EXPECT_EQ(form.comboPPIInterval->currentIndex(), kNoEntry);
  EXPECT_EQ(form.PPIoffsetEdit->text(), "");
}

// Uses a form of its own and not the fixture, whose SetUp switches expert mode on.
TEST(ConfigFormESPBuild, CustomerBuildDropsTheRightColumn) {
  TConfigFormESP form;
  form.SetExpertMode(false);
  // The left margin is repeated on the right: a group at x = 10 with a width of 300 gives a window
  // width of 320.
  EXPECT_EQ(form.width(), form.gbIP->x() + form.gbIP->width() + form.gbIP->x());
  // Every group shown keeps the window's margin on its right, its border whole.
  for (const QGroupBox* g : form.findChildren<QGroupBox*>()) {
    // The form is not shown, so isVisible() would be false throughout; isVisibleTo tells whether a
    // group would appear with it. Nested groups are skipped because their geometry is relative to
    // another parent.
    if (!g->isVisibleTo(&form) || g->parentWidget() != &form) continue;
    // QRect::right() is x + width - 1, the last pixel inside, hence the -1 on the other side. With
    // the numbers above, 309 + 10 = 319 just fits a width of 320.
    EXPECT_LE(g->geometry().right() + form.gbIP->x(), form.width() - 1)
        << g->objectName().toStdString();
  }
  EXPECT_TRUE(form.GbHardFeatureProfi->isHidden());
  EXPECT_TRUE(form.SetSerialBtn->isHidden());
}

}  // namespace
