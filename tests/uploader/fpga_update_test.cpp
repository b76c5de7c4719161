/*
 * Tests the FPGA update from its small helpers up to whole runs against a simulated device over
 * loopback sockets. A run in FpgaLanTest has a fixed order: SetDevice chooses the firmware,
 * ReadDevice lets the uploader learn version and codes, DoFpga checks the file against them and
 * starts a worker, and Finish collects the result. The uploader, the simulator and the tests share
 * one manual clock, which moves in the waits' sleeps or when a test advances it. Requests,
 * commands and messages pile up during a test, so tests that loop compare against counts taken
 * beforehand.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "clock_hold.h"
#include "fpga_codes.h"
#include "image_file_test.h"
#include "image_makers.h"
#include "image_secrets_data.h"
#include "lan_device_sim.h"
#include "manual_clock.h"
#include "missing_disconnect_list.h"
#include "network_device.h"
#include "qz_exception.h"
#include "sim_firmware_road.h"
#include "sim_fpga.h"
#include "sim_work.h"
#include "wait_until.h"

namespace {

std::string FileBytes(const std::string& path) {
  // Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
  // string, which then shows as a mismatch in the comparing test.
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(FpgaCodes, StatusTexts) {
  // A status without a text of its own is shown in decimal and as two hex digits, so 7 becomes
  // "7=0x07".
  const std::pair<uint8_t, const char*> table[] = {
      {0, "Success"},
      {6, "ID Code error"},
      {8, "Erase error"},
      {11, "Verify error"},
      {100, "CRC mismatch"},
      {151, "Action not supported"},
      {152, "Code not enabled"},
      {180, "DAT access failure"},
      {99, "unknown: 99=0x63"},
      {7, "unknown: 7=0x07"},
      {255, "unknown: 255=0xFF"},
  };
  // The plus turns the byte into an int; otherwise the stream would print it as a character.
  for (const auto& [status, text] : table) EXPECT_EQ(FpgaResultText(status), text) << +status;
}

TEST(FpgaCodes, TypeOfDeviceCodeByItsManufacturerField) {
  // The low 12 bits decide: 1CF gives 3 and 0DD gives 2, whatever stands above them. 0x000012CF
  // ends in the same byte as the first rows but has 2CF there, so it gives 0.
  const std::pair<uint32_t, uint8_t> table[] = {
      {0x0F8141CF, 3}, {0xF00001CF, 3}, {0x020F30DD, 2}, {0x020F30DE, 0},
      {0x000012CF, 0}, {0, 0},          {0x00000FFF, 0},
  };
  for (const auto& [code, type] : table)
    EXPECT_EQ(FpgaTypeOfDeviceCode(code), type) << std::hex << code;
}

TEST(FpgaCodes, CommandBytes) {
  // The literal is split because F is a hex digit: written in one piece, the escape would run on
  // into it. The same holds for the D of the other commands.
  EXPECT_EQ(CmdReadFpgaCodes(), std::string("\x85"
                                            "F"));
  EXPECT_EQ(CmdReadFpgaDeviceCode(), std::string("\x85"
                                                 "D\x02"));
  EXPECT_EQ(CmdReadFpgaUserCode(), std::string("\x85"
                                               "D\x13"));
  EXPECT_EQ(CmdMicroSemiFpgaAction(fa_Erase), std::string("\x85"
                                                          "D\x03"));
  EXPECT_EQ(CmdMicroSemiFpgaAction(fa_Program), std::string("\x85"
                                                            "D\x05"));
  EXPECT_EQ(CmdMicroSemiFpgaAction(fa_Verify), std::string("\x85"
                                                           "D\x06"));
}

TEST(FpgaCodes, AnswerValuesAreLittleEndian) {
  const std::string answer("\x08\x31\x01\x01\x24\xCF\x41\x81\xFF", 9);
  // Bytes 31 01 01 24 from offset 1 on read as 0x24010131, lowest byte first.
  EXPECT_EQ(AnswerDWord(answer, 1), 0x24010131u);
  // A last byte of FF has to end up in the top of an unsigned value without disturbing the others.
  EXPECT_EQ(AnswerDWord(answer, 5), 0xFF8141CFu);
  // Offset 6 would need the bytes 6 to 9, but the answer ends at 8. A short answer is thus an
  // exception and not a value made of fewer bytes.
  EXPECT_THROW(AnswerDWord(answer, 6), std::out_of_range);
}

TEST(FpgaCodes, UserCodeTexts) {
  EXPECT_EQ(UserCodeText(0x24010131), "240101.31");
  // Small codes are filled up with zeros to eight digits, so the point keeps its place before the
  // last two.
  EXPECT_EQ(UserCodeText(0x0000000A), "000000.0A");
  // A text shorter than six digits gets the point at its end.
  EXPECT_EQ(UserCodeWithPoint("2401"), "2401.");
  const std::pair<const char*, uint32_t> good[] = {
      {"240101.31", 0x24010131}, {"24010131", 0x24010131}, {"ffffffff", 0xFFFFFFFF}, {"1", 1}};
  for (const auto& [text, value] : good) EXPECT_EQ(UserCodeFromText(text), value) << text;
  // Digits must remain once the point is gone, eight at most. Signs and leading blanks, which the
  // usual C number parsers accept, are refused as well.
  for (const char* bad : {"", ".", "24010G.31", "123456789", "-1", "+1", " 1"})
    EXPECT_THROW(UserCodeFromText(bad), EConvertError) << bad;
}

TEST(FpgaCodes, ActionsText) {
  // The words follow the order in which the device runs the actions, joined by commas without
  // blanks; no action gives an empty text.
  const std::tuple<bool, bool, bool, const char*> table[] = {
      {true, true, true, "erase,program,verify"},
      {false, true, true, "program,verify"},
      {true, false, true, "erase,verify"},
      {false, false, true, "verify"},
      {true, false, false, "erase"},
      {false, false, false, ""},
  };
  for (const auto& [e, p, v, text] : table)
    EXPECT_EQ(FpgaActionsText(FpgaActionsOf(e, p, v)), text);
}

TEST(FpgaCodes, BoardQuestion) {
  // An unknown device (0) raises the question even if the file is unknown too: equal kinds are not
  // enough there. For the known kinds 2 and 3 a file of kind 0 counts as a mismatch. A device of
  // kind 1 raises none.
  const std::tuple<int32_t, int32_t, const char*> table[] = {
      {0, 3, "Unknown device VRX2 board, FPGA file f.dat may not match"},
      {0, 0, "Unknown device VRX2 board, FPGA file f.dat may not match"},
      {2, 3, "FPGA file f.dat may not match device VRX board VRX2_2HE"},
      {2, 0, "FPGA file f.dat may not match device VRX board VRX2_2HE"},
      {3, 2, "FPGA file f.dat may not match device VRX board VRX2_3HE"},
      {2, 2, ""},
      {3, 3, ""},
      {1, 0, ""},
  };
  for (const auto& [device, file, text] : table)
    EXPECT_EQ(FpgaBoardQuestion(device, file, "f.dat"), text) << device << "/" << file;
}

TEST(FpgaCodes, ScrambledMarkerInTheBaseNameAfterItsFirstCharacter) {
  // Case is ignored and folders do not count. A base name that starts with the marker is not taken
  // as scrambled, as there is nothing in front of it.
  const std::pair<const char*, bool> table[] = {
      {"x_BLOW.dat", true},
      {"/data/fpga/vrx_blow_3he.dat", true},
      {"_blow.dat", false},
      {"/data/fpga/_blow.dat", false},
      {"/data/a_blow/plain.dat", false},
      {"plain.dat", false},
      {"", false},
  };
  for (const auto& [name, blowed] : table) EXPECT_EQ(IsBlowedFileName(name), blowed) << name;
  EXPECT_EQ(FileBaseName("/a/b/c.dat"), "c.dat");
  EXPECT_EQ(FileBaseName("c.dat"), "c.dat");
}

using FpgaResources = TImageFileTest;

TEST_F(FpgaResources, BuiltInImageAndItsUserCode) {
  std::string text;
  up_->GetResourceFpgaUserCode(text);
  // The development line of the test build.
  EXPECT_EQ(text, "240101.31");
  EXPECT_EQ(up_->ResourceFpgaUserCode(), 0x24010131u);
  // The reads above leave the image itself in the uploader, marked as coming from the resource and
  // still scrambled as it is in the file.
  ASSERT_NE(up_->FpgaStream(), nullptr);
  EXPECT_EQ(up_->FpgaStream()->Bytes(), FileBytes(QZ_TEST_FPGA_FILE));
  EXPECT_TRUE(up_->FpgaFromResource());
}

TEST_F(FpgaResources, FirmwareAndFpgaInformationLoadApart) {
  std::string version, code;
  up_->GetResourceFirmwareVersion(version);
  up_->GetResourceFpgaUserCode(code);
  // Two information texts read one after the other by the same uploader; neither call may leave
  // its line in the other's string.
  EXPECT_EQ(version, "Y6: 1.32  W6: 2.07");
  EXPECT_EQ(code, "240101.31");
}

TEST_F(FpgaResources, AFileChoiceReplacesTheBuiltInImageUntilItIsLoadedAgain) {
  up_->LoadFpgaResource();
  // A hundred letters are no DAT header. Choosing a file does not look into it, so this is
  // accepted here.
  const std::string file = WriteFile("design.dat", std::string(100, 'd'));
  up_->SetFpgaFileName(file);
  EXPECT_FALSE(up_->FpgaFromResource());
  EXPECT_EQ(up_->FpgaStream()->Bytes(), std::string(100, 'd'));
  // Moves the old stream's position to the middle, to show that the reloaded image starts at 0 and
  // not where the previous stream stood.
  up_->FpgaStream()->SetPosition(50);
  up_->LoadFpgaResource();
  EXPECT_TRUE(up_->FpgaFromResource());
  EXPECT_EQ(up_->FpgaStream()->Bytes(), FileBytes(QZ_TEST_FPGA_FILE));
  EXPECT_EQ(up_->FpgaStream()->GetPosition(), 0);
}

TEST_F(FpgaResources, YesNoQuestionAndAlteraPlayer) {
  // The answers are used up in order, yes for the first question and no for the second. They come
  // back as the Windows dialog results 6 and 7.
  window_.ScriptAnswers({true, false});
  EXPECT_EQ(up_->AskYesNo("Q\r\nDo you want to continue?", "FPGA update"), 6);
  EXPECT_EQ(up_->AskYesNo("Q2", "FPGA update"), 7);
  ASSERT_EQ(window_.Questions().size(), 2u);
  EXPECT_EQ(window_.Questions()[0].Caption, "FPGA update");
  EXPECT_EQ(window_.Questions()[0].Text, "Q\r\nDo you want to continue?");
  up_->SetWindow(nullptr);
  // Without a window nobody can agree, so the answer is no and a doubtful update does not start.
  EXPECT_EQ(up_->AskYesNo("Q3", "FPGA update"), 7);

  uint32_t code = 0x1234;
  EXPECT_EQ(up_->AlteraPlayerInit(), -22);
  EXPECT_EQ(up_->AlteraExecute(nullptr, 5), -22);
  EXPECT_EQ(up_->AlteraReadUserCode(nullptr, code), -22);
  // A failed read leaves the caller's variable as it was.
  EXPECT_EQ(code, 0x1234u);
  EXPECT_EQ(UpResultToStr(-22), "Operating system not supported");
}

// The uploader with the worker's result in reach.
class TFpgaUploader : public TQZ_Uploader {
 public:
  using TQZ_Uploader::TQZ_Uploader;
  // The worker pointers are read under the uploader's own lock. Without a worker the answer is
  // up_NoError, which looks like success, so the result has to be fetched while the worker still
  // exists; Finish takes care of that.
  TUp_Result WorkerResult(TUp_ProcessorType upp) {
    std::lock_guard<std::mutex> guard(FThreadLock);
    const auto& worker = upp == upp_USB ? FUsbThread : FLanThread;
    return worker ? worker->Result() : up_NoError;
  }
};

using qz_test::TSimFpga;
using TReply = TSimFpga::TReply;

// Written out as bytes and not built with the Cmd functions, so the runs below check what really
// arrives at the device.
const std::string kErase(
    "\x85"
    "D\x03");
const std::string kProgram(
    "\x85"
    "D\x05");
const std::string kVerify(
    "\x85"
    "D\x06");
const std::string kCodes(
    "\x85"
    "F");
const std::string kDeviceCode(
    "\x85"
    "D\x02");
const std::string kUserCode(
    "\x85"
    "D\x13");

// A MicroSemi design of the given user code, as a DAT file.
std::string DesignFile(uint32_t user_code) {
  TDatHeaderFields fields;
  // Its low 12 bits are those of the MicroSemi codes in the table above.
  fields.DeviceID = 0x0F8141CF;
  // The board check takes the file's kind from this field: 0x23050131 stands for a 3HE board.
  fields.SiliconSignature = user_code;
  return MakeDatFile(fields, std::string(3000, 'z'));
}

// The test clock with a little real time in each sleep: the waits' passes
// pause on the clock, and the answers that travel through real sockets need
// a moment of real time to arrive within the waits' times. A 10 s wait takes
// half a second; the clock moves on only while the simulated device has
// nothing in flight (sim_work.h).
class TScaledSleepClock : public ScopedManualClock {
 public:
  static constexpr uint64_t kScale = 20;
  void Sleep(uint64_t ms) override {
    // The waiting comes before the advance. If the clock moved first, a time-out could pass while
    // the device still had an answer under way.
    qz_test::TSimWork::WaitDone();
    Hold.Wait();
    Advance(ms);
    // Multiplies before dividing, so short sleeps do not vanish: 10 ms become 10 * 1000 / 20 = 500
    // microseconds, while 10 / 20 would be 0.
    std::this_thread::sleep_for(std::chrono::microseconds(ms * 1000 / kScale));
  }
  // Lets a test stop the clock until a condition of its own holds. The hold is looked at in Sleep;
  // a direct Advance is not kept back by it.
  TClockHold Hold;
};

// One FPGA update end to end over LAN: the simulated device on its own
// loopback address with its processor and FPGA, its data connection, its
// restart seen through stand-in pings.
class FpgaLanTest : public ::testing::Test {
 protected:
  // Each test's device on an address of its own, so the tests can run side
  // by side.
  static std::string TestIP() {
    static const char* const kTests[] = {"CodeReadsByFirmwareVersion",
                                         "ActionsAloneAndTogether",
                                         "BoardQuestionAnsweredNoThenYes",
                                         "FilesRefusedBeforeAnyWorker",
                                         "ScrambledFileGoesAsItIsWithTheMarker",
                                         "AFailedTransferRunsNoActionAndStillResets",
                                         "ACancelWhileTheDeviceProgramsIsRefused",
                                         "BuiltInImage",
                                         "AlteraFpgaIsNotSupportedHere",
                                         "ALostDataConnectionEndsTheActionWaitAtOnce",
                                         "ACodeReadTakesNoLateFeatureAnswer"};
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (size_t i = 0; i < std::size(kTests); ++i)
      if (name == kTests[i]) return "127.0.6." + std::to_string(1 + i);
    // Marks the test as failed but still returns an address, since the members built from it need
    // one.
    ADD_FAILURE() << "no address for " << name;
    return "127.0.6.250";
  }
  void SetUp() override {
    ASSERT_TRUE(sim_.Listening());
    qz_test::AttachFpgaToLan(sim_, fpga_);
    sim_.SetOpenDataConnection(true);
    // The device's time away after its reset is the scripted pings (the
    // engine waits on its test clock): its own restart is over at once.
    sim_.SetRestartTime(0);
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/qz_fpga_XXXXXX";
    dir_ = mkdtemp(pattern);
    up_ = std::make_unique<TFpgaUploader>(log_.Id());
    up_->SetWindow(&window_);
    up_->SetPassword(kTestPassword);
    // Built and configured here, then handed over: after SetNetDevice the uploader owns it, and
    // tests reach it through NetDevice().
    auto device = std::make_unique<TQZ_NetworkDevice>(log_.Id(), -1, nullptr, false, kIP, "");
    TLanTimeouts t;
    // Long enough for a loaded machine under a sanitizer.
    t.ConnectAnswerMs = 2000;
    t.AnswerMs = 2000;
    t.BlockAnswerMs = 2000;
    device->SetTimeouts(t);
    device->ServerIP("127.0.0.1");
    up_->SetNetDevice(std::move(device));
    TQZ_Uploader::TUp_ReturnLimits limits;
    // Limits for the wait after a reset. The usual script "yyny" stays inside both: two pings
    // still answered, one missed, then one answered again.
    limits.PingsUntilGone = 5;
    limits.PingsUntilBack = 4;
    up_->SetReturnLimits(limits);
  }
  void TearDown() override {
    // Gives a worker the chance to end before its uploader is destroyed. The count bounds the
    // loop, so a worker that hangs does not keep the test here forever.
    for (int i = 0; i < 100000 && up_->ThreadRunning(); ++i) std::this_thread::yield();
    fpga_->Stop();  // before the simulator it sends through
    up_.reset();
    // The list is reached through a function and not through the fixture, so it outlives the test
    // and is emptied for the next one.
    MissingDisconnectList().Clear();
    std::filesystem::remove_all(dir_);
  }

  void SetDevice(int major, int minor, const std::string& board = "W6") {
    // Changes a copy of the version and sets it back, which keeps the fields not named here. The
    // uploader learns of it with the next ReadDevice.
    auto v = fpga_->Processor().Version();
    v.Major = major;
    v.Minor = minor;
    v.Board = board;
    fpga_->Processor().SetVersion(v);
  }
  // The window's read of the device: version, then the FPGA codes.
  TUp_Result ReadDevice() {
    net_.Answer(kIP);  // the open pings the device first
    EXPECT_EQ(up_->OpenDevice(upp_LAN, true, true), up_NoError);
    // The version has to be known before the codes are read, since it selects the commands: one
    // read for both from 1.24, two separate reads at 1.23.
    EXPECT_EQ(up_->GetDeviceFirmwareVersion(upp_LAN), up_NoError);
    const TUp_Result r = up_->GetFpgaIDs(upp_LAN, device_id_, user_code_, fpga_type_);
    // Closes the device again, but the uploader keeps the version and codes it has read; DoFpga
    // bases its checks on them.
    up_->CloseDevice(upp_LAN, false);
    return r;
  }
  std::string WriteFile(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    // The stream is a temporary, so the file is written out and closed at the end of this
    // statement, before the path is used.
    std::ofstream(path, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  // Waits for the worker and answers its result once it is freed.
  TUp_Result Finish() {
    EXPECT_TRUE(
        WaitUntil([&] { return up_->WorkerFinished(upp_LAN); }, std::chrono::milliseconds(30000)));
    // The moment matters: the worker has finished, so the result is final, but it may be freed
    // soon after. Later WorkerResult could find no worker and answer up_NoError.
    const TUp_Result r = up_->WorkerResult(upp_LAN);
    EXPECT_TRUE(WaitUntil([&] { return !up_->ThreadRunning(); }));
    return r;
  }
  // The FPGA commands and resets the device got, in order.
  std::vector<std::string> DeviceCommands() const {
    // Collects from the start of the test and not from the last update, and contains the code
    // reads of ReadDevice too. Tests with several runs therefore look at the last entry or at
    // entries that must be absent.
    std::vector<std::string> cmds;
    for (const auto& r : sim_.Requests()) {
      if (r.Word != "CMD") continue;
      // The two resets, Q and P, then by prefix the commands that start with 0x85 and D, then the
      // combined code read. Block transfers carry another word and were skipped above.
      if (r.Cmd == "\x85Q" || r.Cmd == "\x85P" ||
          r.Cmd.rfind("\x85"
                      "D",
                      0) == 0 ||
          r.Cmd == kCodes)
        cmds.push_back(r.Cmd);
    }
    return cmds;
  }
  // Returns copies in order of arrival, from the whole test; a loop over cases has to remember the
  // size beforehand to see what its own case added.
  std::vector<TScriptedWindow::TMessage> MessagesOfKind(TUp_MessageKind kind) const {
    std::vector<TScriptedWindow::TMessage> out;
    for (const auto& m : window_.Messages())
      if (m.Kind == kind) out.push_back(m);
    return out;
  }

  // Declared first, so it exists before the simulator and uploader that run on it and is destroyed
  // after them.
  TScaledSleepClock clock_;
  qz_test::TSimRoadNet net_;
  TUploaderTestLog log_;
  TScriptedWindow window_;
  // Has to stay in front of sim_, which is constructed with it; members are initialised in the
  // order of their declaration.
  const std::string kIP = TestIP();
  TLanDeviceSim sim_{kIP};
  std::shared_ptr<TSimFpga> fpga_ =
      std::make_shared<TSimFpga>(std::make_shared<qz_test::TSimVrx2Processor>());
  std::unique_ptr<TFpgaUploader> up_;
  std::string dir_;
  // Filled by ReadDevice with the texts shown to the user, or "unknown" for what could not be
  // read.
  std::string device_id_, user_code_, fpga_type_;
};

TEST_F(FpgaLanTest, CodeReadsByFirmwareVersion) {
  struct Case {
    std::string label;
    int minor;  // of firmware 1.x
    std::vector<std::pair<std::string, TReply>> script;
    TUp_Result result;
    std::vector<std::string> commands;
    std::string device_id, user_code, type;
    std::string message;  // kind 5, empty: none
  };
  // What was read before a failure stays visible: a missing user code still leaves the device code
  // and type. In the case of 7 bytes the answer begins with 31 01 05 23, the user code 230501.31,
  // and breaks off before the last byte of the device code; then nothing of it is used. A device
  // code with a failure status is still shown, but the user code is no longer asked for.
  const std::vector<Case> cases = {
      {"1.24: one read of both",
       24,
       {},
       up_NoError,
       {kCodes},
       "0F8141CF",
       "230501.31",
       "MicroSemi",
       ""},
      {"1.23: device code, then user code",
       23,
       {},
       up_NoError,
       {kDeviceCode, kUserCode},
       "0F8141CF",
       "230501.31",
       "MicroSemi",
       ""},
      {"1.24: answer of 7 bytes",
       24,
       {{kCodes, TReply::Short(7)}},
       up_FpgaReadActionError,
       {kCodes},
       "unknown",
       "unknown",
       "unknown",
       "Read FPGA-IDs failed: invalid response=31010523CF4181"},
      {"1.23: device code with status 8",
       23,
       {{kDeviceCode, TReply::Fail(8)}},
       up_FpgaReadActionError,
       {kDeviceCode},
       "0F8141CF",
       "unknown",
       "MicroSemi",
       ""},
      {"1.23: user code missing",
       23,
       {{kUserCode, TReply::None()}},
       up_FpgaReadActionError,
       {kDeviceCode, kUserCode},
       "0F8141CF",
       "unknown",
       "MicroSemi",
       ""},
      {"1.24: no answer",
       24,
       {{kCodes, TReply::None()}},
       up_FpgaReadActionError,
       {kCodes},
       "unknown",
       "unknown",
       "unknown",
       "Read FPGA-IDs timeout after "},
  };
  for (const Case& c : cases) {
    SetDevice(1, c.minor);
    for (const auto& [cmd, reply] : c.script) fpga_->Script(cmd, {reply});
    // The simulated FPGA records its commands over all cases, so what follows this index belongs
    // to the present one.
    const size_t before = fpga_->Commands().size();
    const size_t messages = MessagesOfKind(mk_ErrorLog).size();
    EXPECT_EQ(ReadDevice(), c.result) << c.label;
    const auto all = fpga_->Commands();
    EXPECT_EQ(std::vector<std::string>(all.begin() + before, all.end()), c.commands) << c.label;
    EXPECT_EQ(device_id_, c.device_id) << c.label;
    EXPECT_EQ(user_code_, c.user_code) << c.label;
    EXPECT_EQ(fpga_type_, c.type) << c.label;
    const auto errors = MessagesOfKind(mk_ErrorLog);
    if (c.message.empty()) {
      EXPECT_EQ(errors.size(), messages) << c.label;
    } else {
      ASSERT_EQ(errors.size(), messages + 1) << c.label;
      // Compares the beginning only, because the time-out message goes on with the time it took.
      EXPECT_EQ(errors.back().Text.rfind(c.message, 0), 0u)
          << c.label << ": " << errors.back().Text;
    }
    const TUp_Progress row = up_->GetProgressRow(ProgressRow(upp_LAN, st_ReadIDs));
    EXPECT_EQ(row.State, c.result == up_NoError ? ps_Done : ps_Failed) << c.label;
  }
}

// A late answer to the open's feature query (NVS integer 5, it names its
// item) that comes in front of the FPGA codes is no piece of them.
TEST_F(FpgaLanTest, ACodeReadTakesNoLateFeatureAnswer) {
  SetDevice(1, 24);
  // Set as the reply to the code read, so this report is met just where the uploader expects the
  // codes. The length 4 is given because the value holds zero bytes.
  sim_.AnswerCommand(kCodes, qz_test::EspReportBuilder(0x78)
                                 .Nvs('i', 5)
                                 .LengthPrefixed(std::string("\x05\x03\x00\x00", 4))
                                 .Build());
  EXPECT_EQ(ReadDevice(), up_NoError);
  EXPECT_EQ(device_id_, "0F8141CF");
  EXPECT_EQ(user_code_, "230501.31");
  EXPECT_TRUE(MessagesOfKind(mk_ErrorLog).empty());
}

TEST_F(FpgaLanTest, ActionsAloneAndTogether) {
  struct Case {
    std::string label;
    int minor;
    std::string board;
    bool erase, program, verify;
    std::vector<std::pair<std::string, TReply>> script;
    uint64_t advance_ms;  // the clock moves once the last action came (0: it does not)
    TUp_Result result;
    std::vector<std::string> commands;  // actions and the reset
    std::string failure;                // kind 5, empty: none
  };
  // The two reset commands. The cases expect Q with firmware 1.24 on a W6 board, and P with
  // firmware 1.13 or on a W5 board.
  const std::string q("\x85Q"), p("\x85P");
  // An update that was to erase or program ends with a reset, even if an action failed, while
  // verify alone leaves the device running. A failed action stops those after it: in the erase
  // case neither program nor verify may appear in the commands.
  const std::vector<Case> cases = {
      {"all three",
       24,
       "W6",
       true,
       true,
       true,
       {},
       0,
       up_NoError,
       {kErase, kProgram, kVerify, q},
       ""},
      {"program alone", 24, "W6", false, true, false, {}, 0, up_NoError, {kProgram, q}, ""},
      {"erase and verify",
       24,
       "W6",
       true,
       false,
       true,
       {},
       0,
       up_NoError,
       {kErase, kVerify, q},
       ""},
      {"verify alone: no reset", 24, "W6", false, false, true, {}, 0, up_NoError, {kVerify}, ""},
      {"firmware 1.13 resets with P",
       13,
       "W6",
       false,
       true,
       false,
       {},
       0,
       up_NoError,
       {kProgram, p},
       ""},
      {"a W5 board resets with P",
       24,
       "W5",
       false,
       true,
       false,
       {},
       0,
       up_NoError,
       {kProgram, p},
       ""},
      {"a failed erase skips the rest and still resets",
       24,
       "W6",
       true,
       true,
       true,
       {{kErase, TReply::Fail(8)}},
       0,
       up_FpgaReadActionError,
       {kErase, q},
       "Erase failed: Erase error"},
      {"a short answer to program",
       24,
       "W6",
       false,
       true,
       true,
       {{kProgram, TReply::Short(3)}},
       0,
       up_FpgaReadActionError,
       {kProgram, q},
       "Program failed: FPGA read action error"},
      {"program answered after 80 s",
       24,
       "W6",
       false,
       true,
       false,
       {{kProgram, TReply::Ok(80000)}},
       80000,
       up_NoError,
       {kProgram, q},
       ""},
      {"verify never answered",
       24,
       "W6",
       false,
       false,
       true,
       {{kVerify, TReply::None()}},
       TQZ_Uploader::kFpgaActionTimeoutMs + 1,
       up_Timeout,
       {kVerify},
       "Verify failed: Response to verify command missing"},
  };
  // Matches the simulated device's own user code, 230501.31, in its board kind, so no question
  // comes up in any case.
  const std::string file = WriteFile("vrx2_3he.dat", DesignFile(0x23050131));
  for (const Case& c : cases) {
    SetDevice(1, c.minor, c.board);
    ASSERT_EQ(ReadDevice(), up_NoError) << c.label;
    for (const auto& [cmd, reply] : c.script) fpga_->Script(cmd, {reply});
    net_.Script(kIP, "yyny");  // goes away after the reset and comes back
    // Marks where this case begins in the lists that grow from case to case.
    const size_t requests = sim_.Requests().size();
    const size_t fpga_commands = fpga_->Commands().size();
    const size_t failures = MessagesOfKind(mk_ErrorLog).size();
    ASSERT_EQ(up_->DoFpga(upp_LAN, file, c.erase, c.program, c.verify), up_ThreadRunning)
        << c.label;
    if (c.advance_ms) {
      // The last action's answer is due later (or never): the clock moves.
      const size_t actions = c.erase + c.program + c.verify;
      // The three flags add up to the number of actions. A case that is to fail stops at its first
      // one, so just one more command is waited for.
      ASSERT_TRUE(fpga_->WaitForCommands(fpga_commands + (c.failure.empty() ? actions : 1)));
      ASSERT_TRUE(WaitUntil([&] { return up_->Uninterruptible(); })) << c.label;
      // The wait's own passes move the clock as well, so a move by a fixed
      // amount would land anywhere: a delayed answer gets the clock moved to
      // the moment it is due, a missing one the whole time-out past the
      // wait's start (its first empty pass shows it has taken its mark).
      if (const auto due = fpga_->NextDue()) {
        const uint64_t now = GetTicks();
        // The check against now avoids a wrap of the unsigned difference if the passes have
        // already reached the due time. If they took 300 ms of an 80000 ms delay, the clock is
        // moved by the remaining 79700.
        clock_.Advance(*due > now ? *due - now : 0);
      } else {
        ASSERT_TRUE(WaitUntil([&] {
          return up_->GetProgressRow(ProgressRow(upp_LAN, st_Program)).Position >= 1;
        })) << c.label;
        clock_.Advance(c.advance_ms);
      }
    }
    EXPECT_EQ(Finish(), c.result) << c.label;
    // The design went out whole as one block, without the scrambled marker.
    const auto all = sim_.Requests();
    std::vector<std::string> commands;
    bool sent = false;
    for (size_t i = requests; i < all.size(); ++i) {
      // Assigned anew for each block, so the last transfer counts. The design is sent for verify
      // alone too, as the device compares against it.
      if (all[i].Word == "BLK") sent = all[i].BlockData == DesignFile(0x23050131);
      if (all[i].Word != "CMD") continue;
      const std::string& cmd = all[i].Cmd;
      if (cmd == q || cmd == p ||
          cmd.rfind("\x85"
                    "D",
                    0) == 0)
        commands.push_back(cmd);
    }
    EXPECT_TRUE(sent) << c.label;
    EXPECT_EQ(commands, c.commands) << c.label;
    const auto errors = MessagesOfKind(mk_ErrorLog);
    if (c.failure.empty()) {
      EXPECT_EQ(errors.size(), failures) << c.label;
    } else {
      ASSERT_EQ(errors.size(), failures + 1) << c.label;
      EXPECT_EQ(errors.back().Text, c.failure) << c.label;
    }
    // The row of the program stage stands for the whole group of actions; it also reports an erase
    // or verify that failed.
    const TUp_Progress row = up_->GetProgressRow(ProgressRow(upp_LAN, st_Program));
    EXPECT_EQ(row.State, c.result == up_NoError ? ps_Done : ps_Failed) << c.label;
    // Whatever the outcome, the run must leave nothing behind: the connection is closed,
    // cancelling is possible again and the stream of the chosen file is released. The next case
    // starts from there.
    EXPECT_FALSE(up_->NetDevice()->IsConnected()) << c.label;
    EXPECT_FALSE(up_->Uninterruptible()) << c.label;
    EXPECT_EQ(up_->FpgaStream(), nullptr) << c.label;
  }
  EXPECT_TRUE(window_.HasMessage("Update FPGA(erase,program,verify): " + file, mk_Info));
  for (const char* note : {"FPGA erasing...", "FPGA programming...", "FPGA verifying..."})
    EXPECT_TRUE(window_.HasMessage(note, mk_Info)) << note;
  EXPECT_TRUE(window_.Questions().empty());
}

TEST_F(FpgaLanTest, BoardQuestionAnsweredNoThenYes) {
  fpga_->SetCodes(0x3F8141CF, 0x22070121);  // the device's design is for a 2HE board
  SetDevice(1, 24);
  ASSERT_EQ(ReadDevice(), up_NoError);
  const std::string file = WriteFile("vrx2_3he.dat", DesignFile(0x23050131));
  window_.ScriptAnswers({false, true});
  // The no is given on the caller's thread before a worker exists, so nothing has been sent and
  // there is nothing to wait for.
  EXPECT_EQ(up_->DoFpga(upp_LAN, file, false, true, false), up_InvalidParameter);
  EXPECT_FALSE(up_->ThreadRunning());
  EXPECT_EQ(sim_.Count("BLK"), 0u);
  // Set after the refused attempt, which ends before the reset that these pings belong to.
  net_.Script(kIP, "yyny");
  EXPECT_EQ(up_->DoFpga(upp_LAN, file, false, true, false), up_ThreadRunning);
  EXPECT_EQ(Finish(), up_NoError);
  EXPECT_EQ(sim_.Count("BLK"), 1u);
  const auto questions = window_.Questions();
  // The question came up both times: an answer holds for one attempt and is not remembered for the
  // same file.
  ASSERT_EQ(questions.size(), 2u);
  for (const auto& q : questions) {
    EXPECT_EQ(q.Caption, "FPGA update");
    EXPECT_EQ(q.Text,
              "FPGA file vrx2_3he.dat may not match device VRX board VRX2_2HE\r\n"
              "Do you want to continue?");
  }
}

TEST_F(FpgaLanTest, FilesRefusedBeforeAnyWorker) {
  SetDevice(1, 24);
  ASSERT_EQ(ReadDevice(), up_NoError);
  // The device was read as MicroSemi, so an Altera file is turned down with a message, before the
  // board check could raise a question.
  EXPECT_EQ(up_->DoFpga(upp_LAN, WriteFile("design.jbc", "jam"), true, true, true),
            up_InvalidParameter);
  EXPECT_TRUE(window_.HasMessage("Incorrect FPGA file: MicroSemi needed found Altera", mk_Error));
  // The second refusal is told in the log alone; the number of window messages has to stay the
  // same.
  const size_t messages = window_.Messages().size();
  EXPECT_EQ(up_->DoFpga(upp_LAN, WriteFile("DESIGN.DAT", DesignFile(0x23050131)), true, true, true),
            up_InvalidParameter);
  EXPECT_EQ(window_.Messages().size(), messages);
  EXPECT_FALSE(up_->ThreadRunning());
  EXPECT_EQ(sim_.Count("BLK"), 0u);
  EXPECT_NE(log_.Text().find("TQZ_Uploader.DoFpga failed"), std::string::npos);
}

TEST_F(FpgaLanTest, ScrambledFileGoesAsItIsWithTheMarker) {
  SetDevice(1, 24);
  ASSERT_EQ(ReadDevice(), up_NoError);
  TUnscrambleTables tables;
  tables.Tables = kUnscrambleTables;
  tables.Xor = kUnscrambleXor;
  // No added bytes, because a plain .dat has no header to tell the device or the uploader how many
  // to cut.
  const std::string scrambled = Scramble(tables, DesignFile(0x23050131), 0);
  // The marker in the name is what makes the uploader treat the file as scrambled; the bytes are
  // not examined for it.
  const std::string file = WriteFile("vrx2_3he_BLOW.dat", scrambled);
  net_.Script(kIP, "yyny");
  ASSERT_EQ(up_->DoFpga(upp_LAN, file, false, true, false), up_ThreadRunning);
  EXPECT_EQ(Finish(), up_NoError);
  // The board check read the user code of the unscrambled header, so no
  // question was needed; the device got the file's own bytes to unscramble.
  EXPECT_TRUE(window_.Questions().empty());
  ASSERT_EQ(sim_.Count("BLO"), 1u);
  for (const auto& r : sim_.Requests()) {
    if (r.Word == "BLO") {
      EXPECT_EQ(r.BlockData, scrambled);
    }
    EXPECT_NE(r.Word, "BLK") << "sent without the scrambled marker";
  }
}

TEST_F(FpgaLanTest, AFailedTransferRunsNoActionAndStillResets) {
  SetDevice(1, 24);
  ASSERT_EQ(ReadDevice(), up_NoError);
  const std::string file = WriteFile("vrx2_3he.dat", DesignFile(0x23050131));
  // The device refuses the block, which ends the run with up_WriteError before an action is due.
  sim_.Script("BLK", {TLanDeviceSim::TReply::Answer("no")});
  net_.Script(kIP, "yyny");
  ASSERT_EQ(up_->DoFpga(upp_LAN, file, true, true, true), up_ThreadRunning);
  EXPECT_EQ(Finish(), up_WriteError);
  // The single command is the code read of ReadDevice, so none of the three actions reached the
  // FPGA.
  EXPECT_TRUE(fpga_->Commands().size() == 1 && fpga_->Commands()[0] == kCodes);
  // Not failed but untouched: the stage was not entered.
  EXPECT_EQ(up_->GetProgressRow(ProgressRow(upp_LAN, st_Program)).State, ps_None);
  EXPECT_EQ(DeviceCommands().back(), "\x85Q");
}

TEST_F(FpgaLanTest, ACancelWhileTheDeviceProgramsIsRefused) {
  SetDevice(1, 24);
  ASSERT_EQ(ReadDevice(), up_NoError);
  // The delay keeps the action open on the clock, so the cancel below meets a wait that is still
  // running.
  fpga_->Script(kProgram, {TReply::Ok(5000)});
  net_.Script(kIP, "yyny");
  ASSERT_EQ(
      up_->DoFpga(upp_LAN, WriteFile("vrx2_3he.dat", DesignFile(0x23050131)), false, true, false),
      up_ThreadRunning);
  ASSERT_TRUE(WaitUntil([&] { return up_->Uninterruptible(); }));
  up_->SetCancelUpdate();
  EXPECT_TRUE(window_.HasMessage("Running operation cannot be interrupted", mk_Note));
  // The request is dropped and not kept for later; otherwise it would end the run as soon as the
  // action is over.
  EXPECT_FALSE(up_->GetCancel());
  // Moves by the full delay. The passes may have moved the clock already, so the answer is due in
  // either case.
  clock_.Advance(5000);
  EXPECT_EQ(Finish(), up_NoError);
}

// The device drops its data connection as it takes the erase command: no
// answer can come back, and the wait, which refuses a cancel, ends at once
// with the lost connection; the reset still follows. The device answers the
// command at once, or late, so that the loss is seen before the wait begins.
TEST_F(FpgaLanTest, ALostDataConnectionEndsTheActionWaitAtOnce) {
  SetDevice(1, 24);
  for (const int answer_after_ms : {0, 400}) {
    SCOPED_TRACE(answer_after_ms);
    ASSERT_EQ(ReadDevice(), up_NoError);
    sim_.DropDataOnCommand(kErase, TLanDeviceSim::TDrop::Close, answer_after_ms);
    net_.Script(kIP, "yyny");
    // Both counts are taken per round, since the second round finds the requests and messages of
    // the first still in the lists.
    const size_t requests = sim_.Requests().size();
    const size_t messages = window_.Messages().size();
    // The clock waits for the loss to be seen: the test is of the wait's end
    // by the loss, not of how quickly a loaded machine sees a closed socket.
    const TQZ_NetworkDevice& device = *up_->NetDevice();
    // The first condition says that the erase command of this round has arrived, which is when the
    // device drops the connection; the second that the session has noticed it. Between the two the
    // clock stands still, so the action wait cannot reach its time-out first.
    clock_.Hold.Set(TClockHold::FromDropToNotice(
        [&] {
          const auto all = sim_.Requests();
          return std::any_of(all.begin() + static_cast<std::ptrdiff_t>(requests), all.end(),
                             [](const auto& r) { return r.Cmd == kErase; });
        },
        [&] { return !device.FSession.PortIsOpened.load(); }));
    const uint64_t start = clock_.Ticks();
    ASSERT_EQ(
        up_->DoFpga(upp_LAN, WriteFile("vrx2_3he.dat", DesignFile(0x23050131)), true, true, false),
        up_ThreadRunning);
    // The loss ended it (its result says so), before its time-out.
    EXPECT_EQ(Finish(), up_NoConnection);
    // The conditions refer to variables of this round, so they have to be removed before the round
    // ends.
    clock_.Hold.Clear();
    // The whole run, reset included, takes less time on the clock than the action wait alone would
    // need to time out.
    EXPECT_LT(clock_.Ticks() - start, TQZ_Uploader::kFpgaActionTimeoutMs);
    std::vector<TScriptedWindow::TMessage> failures;
    const auto all = window_.Messages();
    for (size_t i = messages; i < all.size(); ++i)
      if (all[i].Kind == mk_ErrorLog) failures.push_back(all[i]);
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_EQ(failures[0].Text, "Erase failed: No connection");
    EXPECT_EQ(up_->GetProgressRow(ProgressRow(upp_LAN, st_Program)).State, ps_Failed);
    const std::vector<std::string> commands = DeviceCommands();
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.back(), "\x85Q");
    // Counted over both rounds: the failed erase must keep program from being sent.
    EXPECT_EQ(std::count(commands.begin(), commands.end(), kProgram), 0);
  }
}

TEST_F(FpgaLanTest, BuiltInImage) {
  struct Case {
    std::string label;
    uint32_t device_user_code;
    TUp_Result result;
    std::string message;
    TUp_MessageKind kind;
  };
  // The built-in image has the code 24010131, a 3HE design. The same code in the device makes the
  // update pointless and gives a warning. A 2HE device is rejected outright, where a chosen file
  // would lead to a question. 0x23050131 has the same board kind but another code, so the worker
  // starts.
  const std::vector<Case> cases = {
      {"already in the device", 0x24010131, up_InvalidParameter, "FPGA 24010131 already loaded",
       mk_Warning},
      {"for another board", 0x22070121, up_InvalidParameter,
       "FPGA upload rejected\r\nFPGA UserCode 24010131 does not match device FPGA user code "
       "22070121\r\nPlease contact Q+Z Meravant",
       mk_Error},
      {"same board, older design", 0x23050131, up_ThreadRunning,
       "Update FPGA (program,verify) from resource", mk_Info},
  };
  SetDevice(1, 24);
  for (const Case& c : cases) {
    fpga_->SetCodes(0x3F8141CF, c.device_user_code);
    ASSERT_EQ(ReadDevice(), up_NoError) << c.label;
    net_.Script(kIP, "yyny");
    EXPECT_EQ(up_->DoFpgaStream(upp_LAN, ft_MicroSemi, false, true, true), c.result) << c.label;
    EXPECT_TRUE(window_.HasMessage(c.message, c.kind)) << c.label;
    // The refused cases have no worker whose end could be awaited.
    if (c.result == up_ThreadRunning) {
      EXPECT_EQ(Finish(), up_NoError) << c.label;
    }
  }
  // The built-in image went out with the scrambled marker, and stays for
  // the next update.
  ASSERT_EQ(sim_.Count("BLO"), 1u);
  for (const auto& r : sim_.Requests()) {
    if (r.Word == "BLO") {
      EXPECT_EQ(r.BlockData, FileBytes(QZ_TEST_FPGA_FILE));
    }
  }
  // Unlike the stream of a chosen file, which is released after the update, this one is kept.
  ASSERT_NE(up_->FpgaStream(), nullptr);
  EXPECT_TRUE(up_->FpgaFromResource());
}

TEST(FpgaActionWait, AReaderThatReturnsAtOncePacesTheWait) {
  // A device that is gone: its reader returns at once, every pass. The wait
  // must still take its time on the clock in short pauses, not spin.
  ScopedManualClock clock;
  TUploaderTestLog log;
  TQZ_Uploader up(log.Id());
  TQZ_NetworkDevice device(log.Id(), -1, nullptr, false, "127.0.6.251", "");
  // Makes the reader return at once, so the time has to come from the pauses of the wait itself.
  device.SetReadTimeoutMs(0);
  TQZ_ReportDevice reports(&device);
  const uint64_t start = clock.Ticks();
  std::string error;
  // Starts at 1 to show that the wait sets it to 0 when no answer comes.
  uint32_t value = 1;
  EXPECT_EQ(up.ReadFPGA_Response(reports, ProgressRow(upp_LAN, st_Program), error, value),
            up_Timeout);
  EXPECT_EQ(value, 0u);
  const uint64_t took = clock.Ticks() - start;
  EXPECT_GT(took, TQZ_Uploader::kFpgaActionTimeoutMs);
  // The wait may overshoot its limit by one pause at most.
  EXPECT_LE(took, TQZ_Uploader::kFpgaActionTimeoutMs + TQZ_Uploader::kFpgaActionMinPassMs);
  const std::string text = log.Text();
  size_t passes = 0;
  for (size_t at = text.find(".ReadFPGA_Response report="); at != std::string::npos;
       at = text.find(".ReadFPGA_Response report=", at + 1))
    ++passes;
  // One pass per 10 ms until more than 90 s have passed.
  EXPECT_EQ(passes, 9002u);
  EXPECT_NE(text.find("ERROR: TQZ_Uploader.ReadFPGA_Response timeout"), std::string::npos);
}

TEST_F(FpgaLanTest, AlteraFpgaIsNotSupportedHere) {
  // The low 12 bits are 0DD, which makes the type Altera.
  fpga_->SetCodes(0x020F30DD, 0);
  // With 1.23 the device code is read on its own, so the type is already known when the user code
  // is due; that read then needs a design file and is refused.
  SetDevice(1, 23);
  EXPECT_EQ(ReadDevice(), up_InvalidParameter);
  EXPECT_TRUE(
      window_.HasMessage("Reading user code from Altera FPGA needs Altera FPGA file", mk_Error));
  EXPECT_EQ(fpga_type_, "Altera");
  EXPECT_EQ(up_->GetProgressRow(ProgressRow(upp_LAN, st_ReadIDs)).State, ps_Failed);
  // An Altera design goes to the player, which this platform does not have;
  // the device is reset all the same.
  window_.ScriptAnswers({true});
  net_.Script(kIP, "yyny");
  // The file type fits this device, so the same kind of file that a MicroSemi device turns down
  // goes on to a worker.
  ASSERT_EQ(up_->DoFpga(upp_LAN, WriteFile("design.jbc", "jam"), false, true, false),
            up_ThreadRunning);
  EXPECT_EQ(Finish(), up_OsNotSupported);
  EXPECT_TRUE(window_.HasMessage("Altera FPGA support for WIN32 only", mk_Error));
  // The design stays on this side: the player would work through it, so no block is sent to the
  // device.
  EXPECT_EQ(sim_.Count("BLK"), 0u);
  EXPECT_EQ(DeviceCommands().back(), "\x85Q");
  // No user code was read: the device counts as a 3HE board, and the file
  // has no user code to match it.
  ASSERT_EQ(window_.Questions().size(), 1u);
  EXPECT_EQ(window_.Questions()[0].Text,
            "FPGA file design.jbc may not match device VRX board VRX2_3HE\r\n"
            "Do you want to continue?");
  EXPECT_EQ(up_->GetProgressRow(ProgressRow(upp_LAN, st_Program)).State, ps_Failed);
}

}  // namespace
