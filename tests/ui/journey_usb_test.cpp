// Journeys of a user through the main window with the real engine and the
// real libusb, against a simulated USB processor on the USB test bed
// (umockdev's preload), with its LAN partner on 127.0.0.193-194 where a
// journey takes both processors: every dialog is answered by the script, the
// long waits run with shortened limits, and each journey ends with no worker,
// no USB device node and no socket left open.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCursor>
#include <QGuiApplication>
#include <QTimer>
#include <algorithm>
#include <fstream>
#include <memory>

#include "about_form.h"
#include "config_form_diff.h"
#include "config_form_esp.h"
#include "image_makers.h"
#include "journey_support.h"
#include "lan_device_sim.h"
#include "main_form.h"
#include "messages_form.h"
#include "number_forms.h"
#include "operation_state.h"
#include "qt_uploader_window.h"
#include "sim_firmware_road.h"
#include "sim_fpga.h"
#include "sim_vrx2_processor.h"
#include "ui_test_support.h"
#include "uploader.h"
#include "usb_device_models.h"
#include "usb_test_bed.h"

using namespace qz_test;

namespace {

const char kCustomer[] = "Q+Z VRX2 Uploader";
const char kExpert[] = "Q+Z VRX2 Uploader Profi";
const char kFpgaOnly[] = "Q+Z VRX2 FPGA Uploader";
const char kIni[] = "QZ_VRX2_FirmwareUploader.ini";
// Must agree with what MakeDevice gives the processor: serial 0x1A2B written as eight hex digits,
// an underscore, then string 0, "Lab Rack". The list box shows the part after the underscore.
const std::string kSerial = "00001A2B_Lab Rack";
// Two bytes, 0x85 and 'Q'. The hex escape ends by itself here because Q is no hex digit.
const std::string kResetQ("\x85Q");

// Order matters: AddDevice or MakeDevice comes first, since AddLanProcessor and AddFpga
// dereference processor_ or road_. Open comes next, as it creates form_, login_ and esp_, which
// the later steps use. Passing upp_USB makes Row(step) read the USB rows; the LAN rows need the
// two-argument form.
class UsbJourney : public journey::TJourneyTest {
 protected:
  UsbJourney() : TJourneyTest(upp_USB) {}

  // The device's USB processor on the bed, with its part of the road.
  void AddDevice(int minor = 20) {
    MakeDevice(minor);
    AttachDevice();
  }
  // The device's USB processor and its part of the road, not yet plugged in.
  void MakeDevice(int minor = 20) {
    processor_ = std::make_shared<TSimVrx2Processor>();
    TSimVrx2Processor::TVersion v;
    v.Serial = 0x1A2B;
    v.Board = "Y6";
    v.Minor = minor;
    processor_->SetVersion(v);
    // Clears all 16 integers first so that a journey starts from known configuration values. The
    // serial is set after the loop, or it would be zeroed again.
    for (uint8_t n = 0; n < 16; ++n) processor_->SetInteger(n, 0);
    processor_->SetInteger(0, v.Serial);
    processor_->SetString(0, "Lab Rack");
    processor_->SetUsers({TSimVrx2Processor::FreeUser(), TSimVrx2Processor::FreeUser(),
                          TSimVrx2Processor::FreeUser(), TSimVrx2Processor::FreeUser()});
    road_ = std::make_unique<TSimFirmwareRoad>(processor_);
  }
  // Plugs it in; returns once libusb lists it.
  void AttachDevice() {
    const TSimUsbSpec spec = EspCdcSpec(kSerial);
    road_->AttachUsb(spec);
  }
  // Its LAN processor at `ip`, the partner of the USB one.
  void AddLanProcessor(const std::string& ip) {
    // The partner carries the same serial and name as the USB processor, so that the window takes
    // the two as one device and asks no question about them.
    lan_processor_ = std::make_shared<TSimVrx2Processor>();
    TSimVrx2Processor::TVersion v;
    v.Serial = 0x1A2B;
    v.Board = "W6";
    v.Minor = 20;
    v.IP = ip;
    lan_processor_->SetVersion(v);
    for (uint8_t n = 0; n < 16; ++n) lan_processor_->SetInteger(n, 0);
    lan_processor_->SetInteger(0, v.Serial);
    // The same value as the "0000BEEF" that the login script in Open types and that the mixed-file
    // journey puts into its settings file. Change all three together.
    lan_processor_->SetInteger(1, 0x0000BEEF);
    lan_processor_->SetString(0, "Lab Rack");
    lan_processor_->SetUsers({TSimVrx2Processor::FreeUser(), TSimVrx2Processor::FreeUser(),
                              TSimVrx2Processor::FreeUser(), TSimVrx2Processor::FreeUser()});
    lan_sim_ = std::make_unique<TLanDeviceSim>(ip);
    lan_sim_->SetOpenDataConnection(true);
    lan_road_ = std::make_unique<TSimFirmwareRoad>(lan_processor_);
    lan_road_->AttachLan(*lan_sim_, net_);
    // Each processor gets the other as a plain pointer, so ownership stays with the shared
    // pointers of the fixture.
    lan_processor_->SetPartner(processor_.get());
    processor_->SetPartner(lan_processor_.get());
    // Changes only the address and keeps the serial, board and minor version that MakeDevice set,
    // so the USB processor reports where its LAN partner is found.
    TSimVrx2Processor::TVersion u = processor_->Version();
    u.IP = ip;
    processor_->SetVersion(u);
  }
  // The device's FPGA behind its USB processor.
  void AddFpga() {
    fpga_ = std::make_shared<TSimFpga>(processor_);
    // The first value is the device ID and the second the signature that a design file is held
    // against; see the fields built in FpgaUpdateFromAFileInTheExpertBuild.
    fpga_->SetCodes(0x3F8141CF, 0x23050131);
    AttachFpgaToRoad(*road_, fpga_);
  }
  // The FPGA was told to program and to verify.
  void ExpectProgramAndVerifySent() const {
    // The literals are split because D is a hex digit: written in one piece, "\x85D" would be read
    // as a single escape that does not fit a char. Each command is three bytes, 0x85, 'D' and 0x05
    // or 0x06.
    const std::string program(
        "\x85"
        "D\x05"),
        verify(
            "\x85"
            "D\x06");
    const std::vector<std::string> commands = fpga_->Commands();
    // Looks for each command anywhere in the record, so other commands may surround them and their
    // order is not checked.
    EXPECT_NE(std::find(commands.begin(), commands.end(), program), commands.end());
    EXPECT_NE(std::find(commands.begin(), commands.end(), verify), commands.end());
  }
  // Plug in beforehand whatever the window should find at its start. The settings passed in `ini`
  // must end with a newline, because the Function line is appended directly behind them.
  void Open(const char* title, uint8_t function, const std::string& ini = "SubFunction=2\n") {
    dir_.Write(kIni, ini + "Function=" + std::to_string(function) + "\n");
    CreateForm(title);
    TSideWindows side;
    // The side windows get the main form as parent and the fixture never deletes them. login_ and
    // esp_ are plain pointers into this set, not to be used once CloseForm has run.
    side.Messages = new TMessagesForm(form_.get());
    side.About = new TFormAbout(form_.get());
    side.ConfigESP = esp_ = new TConfigFormESP(form_.get());
    side.ConfigDiff = new TConfigFormDiff(form_.get());
    side.Login = login_ = new TFormLogin(form_.get());
    form_->SetSideWindows(side);
    // The login dialog is the only modal one: it gets the device's password.
    UiDialogs().ShowModal = [this](QDialog& d) {
      // Counting lets a journey state how often the password was asked for. The script is in place
      // before LosGehts, so a login asked for during the start is answered too.
      ++logins_asked_;
      EXPECT_EQ(&d, login_);
      return AnswerLoginDialog(*login_, "0000BEEF");
    };
    TQZ_Uploader& u = form_->Updater();
    TQZ_Uploader::TUp_ReturnLimits limits;
    // Works together with the pass length set below: 1000 steps of 2 ms make the 2 s. Raising
    // either value lengthens the time a journey takes to fail when the device does not come back.
    limits.UsbWaitSteps = 1000;  // 2 s of real time at most
    limits.UsbFailPauseMs = 10;
    limits.ProgramPasses = 5;
    u.SetReturnLimits(limits);
    u.SetWaitEventPassMs(2);
    form_->show();
    // The journeys check the list box and the edit fields directly after Open, without waiting, so
    // listing and reading the attached device has to be finished when this returns.
    form_->LosGehts();
  }
  void TearDown() override {
    // The window goes first: CloseForm waits for the worker threads, which may still be talking to
    // the simulated devices destroyed below. This also runs after a failed ASSERT, so any of the
    // members may still be null.
    CloseForm();
    if (fpga_) fpga_->Stop();  // before the road it sends through
    road_.reset();
    lan_sim_.reset();  // its processor hook refers to the road
    lan_road_.reset();
    bed_.RemoveAll();
  }
  // Needs the form, so call it before the window is closed. It looks at the USB side only;
  // journeys with a LAN processor check its connection and sockets themselves. No chosen device is
  // fine, as after a refresh.
  void ExpectNothingLeft() {
    TQZ_Uploader& u = form_->Updater();
    EXPECT_FALSE(u.ThreadRunning());
    if (TQZ_BaseDevice* d = u.GetDevice(upp_USB)) {
      EXPECT_FALSE(d->IsConnected());
    }
    // A failure to read the descriptor directory gives -1 and so fails here as well, instead of
    // passing as "none open".
    EXPECT_EQ(journey::OpenUsbNodes(), 0);
  }

  // One bed serves the whole test process, which is why TearDown removes all devices: one left
  // behind would show up in the next journey's list.
  TUsbTestBed& bed_ = TUsbTestBed::Instance();
  TSimRoadNet net_;  // ping and nslookup stand-ins
  std::shared_ptr<TSimVrx2Processor> processor_;
  std::unique_ptr<TSimFirmwareRoad> road_;
  std::shared_ptr<TSimVrx2Processor> lan_processor_;
  std::unique_ptr<TLanDeviceSim> lan_sim_;
  std::unique_ptr<TSimFirmwareRoad> lan_road_;
  std::shared_ptr<TSimFpga> fpga_;
};

TEST_F(UsbJourney, ConfigurationWriteResetsAndListsTheDeviceUnderItsNewName) {
  AddDevice();
  // The serial text the device shows when it comes back from its reset. It has to carry the name
  // typed below, or the window could not find the device again under its new name.
  road_->SetReturnSerial("00001A2B_LabRack9");
  Open(kExpert, ft_config);
  ASSERT_EQ(form_->ComboUsb->currentText().toStdString(), "Lab Rack");
  ASSERT_EQ(esp_->NickNameEdit->text(), "Lab Rack");
  RetypeText(esp_->NickNameEdit, "LabRack9");
  // Start must be enabled before it is pressed: Qt ignores a click on a disabled button, and
  // StartAndFollow would then return false.
  ASSERT_TRUE(ProcessEventsUntil([this] { return form_->BtnStart->isEnabled(); }));
  ASSERT_TRUE(StartAndFollow()) << AllLines();
  EXPECT_EQ(form_->LastReadAgain(), ra_NewConfig);
  EXPECT_EQ(processor_->Text(0), "LabRack9");
  EXPECT_TRUE(road_->SawCommand(kResetQ));
  EXPECT_EQ(Row(st_WriteConfig), ps_Done);
  // Listed again under the name its new configuration gave it, and read.
  EXPECT_EQ(form_->ComboUsb->currentText().toStdString(), "LabRack9");
  EXPECT_EQ(esp_->NickNameEdit->text(), "LabRack9");
  EXPECT_TRUE(Lines(mk_Error).isEmpty()) << Lines(mk_Error).join("|").toStdString();
  EXPECT_TRUE(dialogs_.errors.isEmpty()) << dialogs_.errors.join("|").toStdString();
  ExpectNothingLeft();
}

// After the write the window looks the device's new name up on its own
// thread: while it waits for the name server it holds input back, and shows
// it: its controls disabled, the busy cursor.
TEST_F(UsbJourney, TheWindowShowsItselfBusyWhileTheWrittenNameIsLookedUp) {
  AddDevice();
  road_->SetReturnSerial("00001A2B_LabRack9");
  const std::string answered = dir_.Path() + "answered";
  // The look-up of this name stays unanswered until the file exists, which holds the window in its
  // wait for as long as the watcher below needs.
  net_.SetLookupUntil("LabRack9", answered);
  Open(kExpert, ft_config);
  RetypeText(esp_->NickNameEdit, "LabRack9");
  ASSERT_TRUE(ProcessEventsUntil([this] { return form_->BtnStart->isEnabled(); }));
  // What the window shows at a wait of the look-up; then the name server
  // answers.
  bool looked_up = false, busy_cursor = false;
  QStringList enabled;
  QTimer watch;
  // An interval of zero fires on each pass of the event loop, including the passes the window
  // makes inside its own wait, where the code after StartAndFollow's click could not look.
  watch.setInterval(0);
  QObject::connect(&watch, &QTimer::timeout, [&] {
    // Takes the picture once, and only during a wait for the new name. The empty test must stand
    // before back(), which is undefined on an empty container.
    if (looked_up || !WindowWaitRunning() || net_.LookedUp().empty() ||
        net_.LookedUp().back() != "LabRack9") {
      return;
    }
    looked_up = true;
    const QCursor* cursor = QGuiApplication::overrideCursor();
    busy_cursor = cursor != nullptr && cursor->shape() == Qt::WaitCursor;
    const std::pair<const char*, QWidget*> controls[] = {
        {"function", form_->RbFirmware}, {"transport", form_->RbLAN},
        {"USB list", form_->ComboUsb},   {"Refresh", form_->BtnRefreshUsb},
        {"Reopen", form_->BtnReopenUsb}, {"Start", form_->BtnStart},
        {"Write", esp_->WriteConfigBtn}, {"nick name", esp_->NickNameEdit}};
    // isEnabled is also false when a parent widget is disabled, so a window that disables a whole
    // group passes as well.
    for (const auto& [name, w] : controls) {
      if (w->isEnabled()) enabled << name;
    }
    // Creates the empty file and closes it at once, which releases the look-up. It has to come
    // last, after the state has been recorded.
    std::ofstream{answered};
  });
  watch.start();
  ASSERT_TRUE(StartAndFollow()) << AllLines();
  // Without this check the list of enabled controls would also be empty if the watcher had never
  // seen the wait.
  EXPECT_TRUE(looked_up);
  EXPECT_TRUE(busy_cursor);
  EXPECT_TRUE(enabled.isEmpty()) << enabled.join(", ").toStdString();
  // Listed again under its new name and read; the window is ready again.
  EXPECT_EQ(form_->ComboUsb->currentText().toStdString(), "LabRack9");
  EXPECT_EQ(esp_->NickNameEdit->text(), "LabRack9");
  EXPECT_TRUE(form_->GbFunction->isEnabled());
  EXPECT_TRUE(esp_->NickNameEdit->isEnabled());
  ExpectNothingLeft();
}

TEST_F(UsbJourney, FirmwareUpdateFromAFileInTheExpertBuild) {
  AddDevice();
  // 38405 bytes, so 5 are left over after the last full 128. In the pattern, i * 7 alone repeats
  // every 256 bytes; i / 300 shifts it, so byte 0 is 0 but byte 512 is 1, and a lost or swapped
  // piece shows.
  std::string image(128 * 300 + 5, '\0');
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 7 + i / 300) & 0xFF);
  dir_.Write("Y6_1.21.bin", image);
  Open(kExpert, ft_firmware);
  Browse("Y6_1.21.bin");
  ASSERT_TRUE(form_->BtnStart->isEnabled());
  ASSERT_TRUE(StartAndFollow()) << AllLines();
  EXPECT_EQ(form_->LastReadAgain(), ra_Versions);
  EXPECT_TRUE(ListHolds(QString::fromStdString("Update USB: " + dir_.Path() + "Y6_1.21.bin")));
  EXPECT_EQ(road_->UsbCode(), image);
  EXPECT_EQ(Row(st_TransmitCode), ps_Done);
  EXPECT_TRUE(Lines(mk_Error).isEmpty()) << Lines(mk_Error).join("|").toStdString();
  EXPECT_NE(form_->LblUsbFirmwareVersion->text(), "-");
  ExpectNothingLeft();
}

TEST_F(UsbJourney, CustomerBuildUpdatesBothProcessorsFromTheBuiltInImage) {
  AddDevice(10);
  AddLanProcessor("127.0.0.193");
  // No password in these settings, so the login dialog has to come up, once for the whole journey.
  // Compare the mixed-file journey, which supplies one and expects no login.
  Open(kCustomer, ft_firmware, "SubFunction=0\nIPCount=1\nIP_0=127.0.0.193\nIP=127.0.0.193\n");
  ASSERT_NE(form_->Updater().GetDevice(upp_USB), nullptr);
  ASSERT_NE(form_->Updater().GetDevice(upp_LAN), nullptr);
  // One device: no question whether the two sides belong together.
  EXPECT_TRUE(dialogs_.questions.isEmpty()) << dialogs_.questions.join("|").toStdString();
  ASSERT_TRUE(form_->BtnStart->isEnabled());
  ASSERT_TRUE(StartAndFollow()) << AllLines();
  EXPECT_EQ(logins_asked_, 1);
  EXPECT_EQ(form_->LastReadAgain(), ra_Versions);
  EXPECT_TRUE(ListHolds("Update Firmware from resource"));
  for (TUp_ProcessorType upp : {upp_USB, upp_LAN}) {
    SCOPED_TRACE(ProcessorTypeToStr(upp));
    EXPECT_EQ(Row(st_TransmitCode, upp), ps_Done);
    EXPECT_EQ(Row(st_Program, upp), ps_Done);
  }
  EXPECT_TRUE(road_->SawCommand(std::string("\x85\x32", 2)));
  EXPECT_TRUE(lan_road_->SawCommand(std::string("\x85\x32", 2)));
  // The journey has no copy of the built-in image to compare with, so it only checks that code
  // arrived.
  EXPECT_FALSE(road_->UsbCode().empty());
  EXPECT_TRUE(Lines(mk_Error).isEmpty()) << AllLines();
  ExpectNothingLeft();
  EXPECT_FALSE(form_->Updater().GetDevice(upp_LAN)->IsConnected());
  // Polled, since the kernel's table may show the socket open a little longer than the program
  // does. The -1 of a bad address never equals 0 and would fail.
  EXPECT_TRUE(ProcessEventsUntil([] { return journey::OpenSocketsTo("127.0.0.193") == 0; }));
}

TEST_F(UsbJourney, FpgaOnlyBuildProgramsTheBuiltInImage) {
  AddDevice(32);  // FPGA access from 1.32 on
  AddFpga();
  Open(kFpgaOnly, ft_fpga);
  ASSERT_TRUE(form_->BtnStart->isEnabled());
  ASSERT_TRUE(StartAndFollow()) << AllLines();
  EXPECT_EQ(form_->LastReadAgain(), ra_Devices);
  EXPECT_TRUE(ListHolds("Update FPGA (program,verify) from resource")) << AllLines();
  ExpectProgramAndVerifySent();
  EXPECT_EQ(Row(st_Program), ps_Done);
  EXPECT_EQ(Row(st_Reset), ps_Done);
  EXPECT_EQ(road_->Restarts(), 1);
  EXPECT_TRUE(Lines(mk_Error).isEmpty()) << AllLines();
  ExpectNothingLeft();
}

TEST_F(UsbJourney, FpgaOnlyBuildOffersNoStartForAFirmwareBelow132) {
  AddDevice(20);
  AddFpga();
  Open(kFpgaOnly, ft_fpga);
  ASSERT_TRUE(ListHolds("Firmware version 1.32 needed for FPGA access")) << AllLines();
  // As the window has said: no Start, and pressing it starts nothing.
  EXPECT_FALSE(form_->BtnStart->isEnabled());
  // Qt drops a click on a disabled button; the checks below make sure that neither a worker nor an
  // FPGA command came of it.
  form_->BtnStart->click();
  EXPECT_FALSE(form_->Updater().ThreadRunning());
  EXPECT_EQ(form_->Busy(), bsIdle);
  EXPECT_TRUE(fpga_->Commands().empty());
  EXPECT_FALSE(ListHolds("Update FPGA (program,verify) from resource")) << AllLines();
  ExpectNothingLeft();
}

TEST_F(UsbJourney, FpgaCodesOfADeviceGoWithItsDrop) {
  AddDevice(32);
  AddFpga();
  Open(kFpgaOnly, ft_fpga);
  // The real values must be there first, or the placeholders expected after the refresh would
  // prove nothing.
  ASSERT_NE(form_->LblFpgaType->text(), "unknown") << AllLines();
  ASSERT_NE(form_->LblFpgaDeviceId->text(), "unknown");
  ASSERT_NE(form_->LblFpgaUserCode->text(), "-");
  ASSERT_NE(form_->LblFpgaSerialNumber->text(), "-");
  // Listed again, the devices are new: none is chosen, nothing shown.
  form_->BtnRefreshUsb->click();
  ASSERT_EQ(form_->Updater().GetDevice(upp_USB), nullptr);
  EXPECT_EQ(form_->LblFpgaType->text(), "unknown");
  EXPECT_EQ(form_->LblFpgaDeviceId->text(), "unknown");
  EXPECT_EQ(form_->LblFpgaUserCode->text(), "-");
  EXPECT_EQ(form_->LblFpgaSerialNumber->text(), "-");
  EXPECT_EQ(form_->LblFpgaFirmwareVersion->text(), "-");
  EXPECT_EQ(form_->LblFpgaHW->text(), "-");
  ExpectNothingLeft();
}

TEST_F(UsbJourney, FpgaUpdateFromAFileInTheExpertBuild) {
  AddDevice(32);
  AddFpga();
  TDatHeaderFields fields;
  // Differs from the simulated 0x3F8141CF in the top four bits only, and the update is expected to
  // go through all the same. The signature is equal to the simulated one.
  fields.DeviceID = 0x0F8141CF;
  fields.SiliconSignature = 0x23050131;
  const std::string design = MakeDatFile(fields, std::string(3000, 'z'));
  dir_.Write("vrx2_3he.dat", design);
  Open(kExpert, ft_fpga);
  Browse("vrx2_3he.dat");
  ASSERT_TRUE(form_->BtnStart->isEnabled()) << AllLines();
  ASSERT_TRUE(StartAndFollow()) << AllLines();
  EXPECT_EQ(form_->LastReadAgain(), ra_Devices);
  ExpectProgramAndVerifySent();
  // The device receives the whole file, header included, not just the 3000 bytes of design data.
  EXPECT_EQ(road_->UsbCode(), design);
  EXPECT_EQ(Row(st_TransmitCode), ps_Done);
  EXPECT_EQ(Row(st_Program), ps_Done);
  EXPECT_EQ(road_->Restarts(), 1);
  EXPECT_TRUE(Lines(mk_Error).isEmpty()) << AllLines();
  ExpectNothingLeft();
}

TEST_F(UsbJourney, ExpertBuildUpdatesBothProcessorsFromAMixedFile) {
  AddDevice();
  AddLanProcessor("127.0.0.194");
  // 2883 and 641 bytes, with patterns that start at 0 and at 1, so parts sent to the wrong
  // processor differ in both length and content. Neither length is a multiple of its 1440 or 128.
  std::string lan(1440 * 2 + 3, '\0'), usb(128 * 5 + 1, '\0');
  for (size_t i = 0; i < lan.size(); ++i) lan[i] = static_cast<char>(i * 3);
  for (size_t i = 0; i < usb.size(); ++i) usb[i] = static_cast<char>(i * 5 + 1);
  dir_.Write("W6_Y6_1.21.bin", MakeMixedImage(lan, usb));
  Open(kExpert, ft_firmware,
       "SubFunction=0\nIPCount=1\nIP_0=127.0.0.194\nIP=127.0.0.194\n"
       "Login_DefaultPassword=0000BEEF\n");
  Browse("W6_Y6_1.21.bin");
  ASSERT_TRUE(form_->BtnStart->isEnabled()) << AllLines();
  ASSERT_TRUE(StartAndFollow()) << AllLines();
  EXPECT_EQ(logins_asked_, 0);
  EXPECT_TRUE(
      ListHolds(QString::fromStdString("Update USB, LAN: " + dir_.Path() + "W6_Y6_1.21.bin")));
  EXPECT_EQ(road_->UsbCode(), usb);
  std::string lan_block;
  // Keeps the data of the last BLK request, which must hold the complete LAN part by itself.
  for (const auto& r : lan_sim_->Requests()) {
    if (r.Word == "BLK") lan_block = r.BlockData;
  }
  EXPECT_EQ(lan_block, lan);
  for (TUp_ProcessorType upp : {upp_USB, upp_LAN}) {
    SCOPED_TRACE(ProcessorTypeToStr(upp));
    EXPECT_EQ(Row(st_TransmitCode, upp), ps_Done);
  }
  EXPECT_TRUE(Lines(mk_Error).isEmpty()) << AllLines();
  ExpectNothingLeft();
  EXPECT_TRUE(ProcessEventsUntil([] { return journey::OpenSocketsTo("127.0.0.194") == 0; }));
}

TEST_F(UsbJourney, DeviceAttachedWhileRunningIsListedReadAndGoneAfterItsRemoval) {
  MakeDevice();
  processor_->SetInteger(6, 0x00000321);
  // The top bit marks an extended identifier: 0x80000654 is shown as 00000654 with the extended
  // box checked.
  processor_->SetInteger(7, 0x80000654);
  processor_->SetInteger(8, 0x0BADF00D);
  processor_->SetString(1, "bench");
  Open(kExpert, ft_config);
  EXPECT_EQ(form_->ComboUsb->count(), 0);
  EXPECT_EQ(form_->Updater().GetDevice(upp_USB), nullptr);
  EXPECT_EQ(form_->LblUsbSerialNumber->text(), "-");
  EXPECT_FALSE(form_->BtnStart->isEnabled());

  // Plugged in: the list follows when the user refreshes it.
  AttachDevice();
  EXPECT_EQ(form_->ComboUsb->count(), 0);
  form_->BtnRefreshUsb->click();
  EXPECT_TRUE(ListHolds("Enumerate VRX2 USB devices")) << AllLines();
  ASSERT_EQ(form_->ComboUsb->count(), 1);
  EXPECT_EQ(form_->ComboUsb->itemText(0).toStdString(), "Lab Rack");
  // A refresh chooses nothing by itself. Starting from -1 also makes setCurrentIndex(0) below a
  // real change, which Qt signals to the window.
  EXPECT_EQ(form_->ComboUsb->currentIndex(), -1);
  EXPECT_EQ(form_->Updater().GetDevice(upp_USB), nullptr);
  // Chosen, and read through the engine: the window shows what the device holds.
  form_->ComboUsb->setCurrentIndex(0);
  ASSERT_NE(form_->Updater().GetDevice(upp_USB), nullptr);
  EXPECT_TRUE(
      ListHolds("USB: Firmware version: VRX / # 00001A2B User 1 / Y6-1.20 240115 / HW: "
                "240101.01"))
      << AllLines();
  EXPECT_EQ(form_->LblUsbSerialNumber->text(), "00001A2B");
  EXPECT_EQ(form_->LblUsbHW->text(), "VRX");
  EXPECT_EQ(form_->LblUsbFirmwareVersion->text(), "Y6-1.20 240115");
  EXPECT_EQ(form_->LblUsbFPGA->text(), "240101.01");
  EXPECT_EQ(esp_->LabelSerialNumber->text(), "00001A2B");
  EXPECT_EQ(esp_->NickNameEdit->text(), "Lab Rack");
  EXPECT_EQ(esp_->CANTxIDEdit->text(), "00000321");
  EXPECT_EQ(esp_->CANRxIDEdit->text(), "00000654");
  EXPECT_TRUE(esp_->cbCANRxExtended->isChecked());
  EXPECT_EQ(esp_->CustomerEdit->text(), "0BADF00D");
  // The field keeps its full 40 characters, 5 of text and 35 zeros. Compared as std::string, which
  // counts the zeros, where a plain C string would end at the first.
  EXPECT_EQ(esp_->NVSString1Edit->text().toStdString(), "bench" + std::string(35, '\0'));
  EXPECT_EQ(form_->Busy(), bsIdle);
  EXPECT_FALSE(form_->Updater().GetDevice(upp_USB)->IsConnected());
  EXPECT_EQ(journey::OpenUsbNodes(), 0);

  // Unplugged: gone from the list at the next refresh, nothing held.
  bed_.Remove(road_->UsbDevice());
  form_->BtnRefreshUsb->click();
  EXPECT_EQ(form_->ComboUsb->count(), 0);
  EXPECT_EQ(form_->Updater().GetDevice(upp_USB), nullptr);
  // value(0) gives an empty string if there is no note at all, so the check fails cleanly instead
  // of reading past the list.
  EXPECT_EQ(journey::LinesOfKind(*form_->ListBox, mk_Note).value(0), "no VRX2 USB devices found");
  EXPECT_FALSE(form_->Updater().WorkerExists(upp_USB));
  EXPECT_TRUE(Lines(mk_Error).isEmpty()) << AllLines();
  EXPECT_TRUE(dialogs_.errors.isEmpty()) << dialogs_.errors.join("|").toStdString();
  ExpectNothingLeft();
}

}  // namespace
