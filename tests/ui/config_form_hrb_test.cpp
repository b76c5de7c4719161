/*
 * Drives the HRB, difference and ESP configuration forms as live widgets and checks both what they
 * display and what they would hand back for writing. A test loads the record from Device() with
 * SetConfig, acts through edits and button clicks, then reads the outcome with GetConfig, whose
 * ChangeMask tells by cm_ bits which fields differ from the device. TRecordedDialogs collects
 * beeps and error messages so they can be counted without a user. The ConfigIniFile fixture adds a
 * temporary directory and a preset file choice, which lets export and import run without a file
 * dialog.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QKeyEvent>
#include <filesystem>

#include "app_settings.h"
#include "config_form_diff.h"
#include "config_form_esp.h"
#include "config_form_hrb.h"
#include "ui_test_support.h"

namespace {

// Bit 31 of a CAN word is the extended flag, so 0x80000123 is ID 123 with the flag and 0x124 an ID
// without it. The low half of HardFeature32 repeats HardFeature; keep the two in step when
// changing either.
TQZ_FlashVariables Device() {
  TQZ_FlashVariables d;
  ClearFlashVariables(d);
  d.Valid = true;
  d.NickName = "hrb-1";
  d.SerialNumber = 0x00000042;
  d.IpAddress = "10.0.0.5";
  d.Subnetmask = "255.0.0.0";
  d.Gateway = "10.0.0.1";
  d.HardFeature = 0x0061;
  d.HardFeature32 = 0x23010061;
  d.CANRxID = 0x80000123;
  d.CANTxID = 0x124;
  d.Password = 0x1234;
  d.PasswordAccess = true;
  d.Customer = 3;
  d.ReservedInt9 = 9;
  d.ReservedString1 = "r";
  d.PPI = 0x0009800A;
  return d;
}

TEST(ConfigFormHRB, ShowsEditsAndUndoes) {
  TRecordedDialogs dialogs;
  TConfigFormHRB form;
  form.SetExpertMode(true);
  form.UpdateCaption("HRB", upp_USB);
  form.SetConfig(Device());
  EXPECT_FALSE(form.Changed());
  EXPECT_EQ(form.windowTitle(), "HRB Configuration: HRB - USB - #00000042");
  TQZ_FlashVariables c;
  form.GetConfig(c);
  EXPECT_EQ(c.ChangeMask, 0);

  form.NickNameEdit->end(false);
  // A comma is refused as it is typed: one beep, and neither the text nor the changed state moves.
  PressKey(form.NickNameEdit, Qt::Key_Comma, ",");
  EXPECT_EQ(dialogs.beeps, 1);
  EXPECT_FALSE(form.Changed());
  PressKey(form.NickNameEdit, Qt::Key_X, "x");
  EXPECT_EQ(form.NickNameEdit->text(), "hrb-1x");
  EXPECT_TRUE(form.Changed());
  EXPECT_TRUE(TConfigFormESP::IsMarked(form.NickNameEdit));
  // Escape restores the loaded name and takes the mark away, so the name adds no bit to the mask
  // checked further down.
  PressKey(form.NickNameEdit, Qt::Key_Escape, QString(QChar(27)));
  EXPECT_EQ(form.NickNameEdit->text(), "hrb-1");
  EXPECT_FALSE(TConfigFormESP::IsMarked(form.NickNameEdit));

  // Replaces the modal dialog, which would otherwise wait for a user. The request carries the
  // current number as text and takes the new one as an integer; returning true accepts it.
  form.SerialNumberDialog = [](TSerialNumberRequest& r) {
    EXPECT_EQ(r.SerialNumber, "00000042");
    r.NewSerialNumber = 0x43;
    return true;
  };
  form.SetSerialBtn->click();
  EXPECT_EQ(form.LabelSerialNumber->text(), "00000043");
  form.GetConfig(c);
  EXPECT_EQ(c.ChangeMask, cm_SerialNumber);
  EXPECT_EQ(c.SerialNumber, 0x43);
  // Device() grants password access, but the record this form builds does not carry it over.
  EXPECT_FALSE(c.PasswordAccess);
  form.UndoConfigBtn->click();
  EXPECT_EQ(form.LabelSerialNumber->text(), "00000042");
  EXPECT_FALSE(form.UndoConfigBtn->isEnabled());
  EXPECT_FALSE(form.WriteConfigBtn->isEnabled());
}

TEST(ConfigFormHRB, DefaultNameIsWrittenThroughEitherProcessor) {
  TRecordedDialogs dialogs;
  TConfigFormHRB form;
  form.UpdateCaption("HRB", upp_LAN);
  EXPECT_TRUE(form.GbNickName->isHidden());
  auto d = Device();
  d.NickName.clear();
  form.SetConfig(d);
  // An empty stored name is replaced by the default on loading. That counts as a change although
  // the name group is hidden for LAN, so the default still gets written.
  EXPECT_EQ(form.NickNameEdit->text(), "QZ-VRX2");
  EXPECT_TRUE(form.Changed());
  TQZ_FlashVariables c;
  form.GetConfig(c);
  EXPECT_EQ(c.NickName, "QZ-VRX2");
  EXPECT_EQ(c.ChangeMask, cm_NickName);
  std::string err;
  // The number is a label, not an edit, so the test plants the bad text directly to reach the
  // check.
  form.LabelSerialNumber->setText("zz");
  form.CheckInvalidInputs(err);
  EXPECT_EQ(err, "Invalid input Serial number: zz");
}

TEST(ConfigFormHRB, CustomerBuildIsShorter) {
  TConfigFormHRB expert;
  expert.SetExpertMode(true);
  TConfigFormHRB customer;
  customer.SetExpertMode(false);
  EXPECT_TRUE(customer.gbSerialNumberProfi->isHidden());
  EXPECT_LT(customer.height(), expert.height());
  EXPECT_EQ(customer.width(), 439);
}

TEST(ConfigFormDiff, RowsMaskAndHeight) {
  TConfigFormDiff form;
  const int height = form.height();
  auto me = Device();
  auto partner = me;
  partner.IpAddress = "10.0.0.6";
  // Only the address differs, and a single row leaves the form at its initial height.
  form.ShowDifferences(me, partner);
  EXPECT_EQ(form.DiffCount, 1);
  EXPECT_EQ(form.DiffMask, cm_IpAddress);
  EXPECT_EQ(form.ListView1->item(0, 0)->text(), "IPAddress");
  EXPECT_EQ(form.ListView1->item(0, 1)->text(), "10.0.0.5");
  EXPECT_EQ(form.ListView1->item(0, 2)->text(), "10.0.0.6");
  EXPECT_EQ(form.height(), height);

  partner.Password = 1;
  partner.Subnetmask = "x";
  partner.Gateway = "y";
  partner.Customer = 1;
  partner.FPGA = 1;
  partner.i13 = 1;
  partner.NickName = "z";
  form.ShowDifferences(me, partner);
  // Seven new differences plus the address still changed from above make eight rows.
  EXPECT_EQ(form.DiffCount, 8);
  EXPECT_EQ(form.ListView1->rowCount(), 8);
  EXPECT_EQ(form.ListView1->item(0, 0)->text(), "Password");
  // The two passwords differ, yet both cells show the same text, so the list reveals that there is
  // a difference but not the values.
  EXPECT_EQ(form.ListView1->item(0, 1)->text(), form.ListView1->item(0, 2)->text());
  EXPECT_EQ(form.height(), 164);

  partner = me;
  partner.i14 = 2;
  partner.PPI = 0;
  form.ShowDifferences(me, partner);
  EXPECT_EQ(form.DiffCount, 2);
  // Two rows would need less room, but the form keeps the height it grew to for eight.
  EXPECT_EQ(form.height(), 164);
  form.ShowDifferences(me, me);
  EXPECT_EQ(form.ListView1->rowCount(), 0);
  EXPECT_EQ(form.DiffMask, 0);
}

// Gives each test a LAN form with the device loaded and an INI path in its own directory. The
// member order matters: file is initialised from dir, so dir has to be declared first.
class ConfigIniFile : public testing::Test {
 protected:
  void SetUp() override {
    form.SetExpertMode(true);
    form.UpdateCaption("VRX2", upp_LAN);
    form.SetFirmwareVersion(114);
    form.SetConfig(Device());
    // The same path answers both the save and the open request, so a read finds what a write left.
    form.ChooseIniFile = [this](bool) { return file; };
  }
  TQZ_FlashVariables Config() {
    TQZ_FlashVariables c;
    form.GetConfig(c);
    return c;
  }
  TProgramDir dir;
  std::string file = dir.Path() + "DI_VA-Rodovove_Standard.ini";
  TRecordedDialogs dialogs;
  TConfigFormESP form;
};

TEST_F(ConfigIniFile, RoundTripLeavesTheEditorAsItWas) {
  form.CANTxIDEdit->setText("00000555");
  form.cbCANTxExtended->setChecked(true);
  form.HostNameEdit->clear();
  form.NVSString1Edit->clear();
  form.comboPPIInterval->setCurrentIndex(3);
  form.PPIoffsetEdit->setText("7");
  const TQZ_FlashVariables before = Config();
  form.WriteIniBtn->click();
  const std::string text = dir.Read("DI_VA-Rodovove_Standard.ini");
  EXPECT_EQ(text.find("NickName"), std::string::npos);
  EXPECT_EQ(text.find("ReservedString"), std::string::npos);
  // ID 555 with the extended box gives 0x80000555, written as unsigned decimal: 2147483648 + 1365
  // = 2147485013.
  EXPECT_NE(text.find("CANtx=2147485013\n"), std::string::npos);
  EXPECT_EQ(text.rfind("AutoSaveSettings=False\n", 0), 0u);

  // Going back to the device's values first makes sure that the edits seen below come from the
  // file.
  form.UndoConfigBtn->click();
  form.ReadIniBtn->click();
  ASSERT_TRUE(dialogs.errors.isEmpty());
  EXPECT_TRUE(form.Changed());
  // The address in the file equals the device's, and the import marks the edit all the same.
  EXPECT_TRUE(TConfigFormESP::IsMarked(form.IpAddressEdit));
  EXPECT_EQ(form.CANTxIDEdit->text(), "00000555");
  EXPECT_TRUE(form.cbCANTxExtended->isChecked());
  // The empty name was left out of the file, so its missing key has to clear the device's name.
  EXPECT_EQ(form.HostNameEdit->text(), "");
  const TQZ_FlashVariables after = Config();
  EXPECT_TRUE(FlashVariablesEqual(before, after));
  EXPECT_EQ(after.ChangeMask, before.ChangeMask);
  EXPECT_EQ(after.SerialNumber, Device().SerialNumber);  // not in the file
}

TEST_F(ConfigIniFile, MissingKeysTakeTheDefaults) {
  dir.Write("DI_VA-Rodovove_Standard.ini", "HardFeature=8\nReserved=96\n");
  form.ReadIniBtn->click();
  ASSERT_TRUE(dialogs.errors.isEmpty());
  EXPECT_EQ(form.IpAddressEdit->text(), "");
  // The default CAN word is all ones: bit 31 goes to the extended box, and the remaining 31 bits
  // show as 7FFFFFFF.
  EXPECT_EQ(form.CANRxIDEdit->text(), "7FFFFFFF");
  EXPECT_TRUE(form.cbCANRxExtended->isChecked());
  EXPECT_EQ(form.comboPPIInterval->currentIndex(), 9);
  EXPECT_EQ(form.PPIoffsetEdit->text(), "0");
  EXPECT_FALSE(form.CbPPIuser->isChecked());
  // HardFeature=8 sets bit 3, the serial box, and the reserved number holds the rate in hundreds:
  // 96 * 100 = 9600.
  EXPECT_EQ(form.BaudRateEdit->text(), "9600");
  EXPECT_TRUE(form.HardBoxes[3]->isChecked());
  EXPECT_EQ(form.LabelSerialNumber->text(), "00000042");
}

TEST_F(ConfigIniFile, BrokenValueChangesNothing) {
  dir.Write("DI_VA-Rodovove_Standard.ini", "IpAddress=1.1.1.1\nCANtx=12q\n");
  const TConfigESPView before = form.View();
  form.ReadIniBtn->click();
  ASSERT_EQ(dialogs.errors.size(), 1);
  EXPECT_EQ(dialogs.errors[0], "Invalid value in INI file: CANtx=12q");
  // The valid address stands before the broken line and is still not taken: an import applies all
  // values or none.
  EXPECT_EQ(form.IpAddressEdit->text(), "10.0.0.5");
  EXPECT_EQ(form.View().CANTxID, before.CANTxID);
  EXPECT_FALSE(form.Changed());
}

TEST_F(ConfigIniFile, MissingFileCreatesNothing) {
  form.ReadIniBtn->click();
  EXPECT_EQ(dialogs.errors.size(), 1);
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_FALSE(form.Changed());
}

TEST_F(ConfigIniFile, CancelledDialogDoesNothing) {
  // An empty path means the user cancelled, which is neither an error nor a reason to create a
  // file.
  form.ChooseIniFile = [](bool) { return std::string(); };
  form.WriteIniBtn->click();
  form.ReadIniBtn->click();
  EXPECT_TRUE(dialogs.errors.isEmpty());
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
