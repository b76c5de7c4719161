// The ESP report reader of the USB thread against the simulated ESP device:
// users logging in and registering, reports routed per user into the receive
// and tools buffers, hardware features, the connected-users answer, the
// resynchronisation on the magic, repeat addresses around a reconnect, and
// the worker ending on data loss and on silence.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <thread>
#include <vector>

#include "esp_report_builder.h"
#include "manual_clock.h"
#include "usb_thread_fixture.h"
#include "wait_until.h"

using namespace qz_test;

namespace {

class UsbEspReaderTest : public TUsbThreadFixture {
 protected:
  UsbEspReaderTest() { read_timeout_ms_ = 20; }

  void Send(int user, EspReportBuilder report) { model_->SendReport(*device_, user, report); }

  static EspReportBuilder Measurement() { return EspReportBuilder(0x01).Value(42); }
  static std::string Le32(uint32_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += static_cast<char>(v >> (8 * i));
    return s;
  }
  static EspReportBuilder NvsInt(uint8_t index, uint32_t value) {
    return EspReportBuilder(0x78).Nvs('i', index).LengthPrefixed(Le32(value));
  }
  static std::string Message(uint16_t id, const std::string& text) {
    TTransmitReport r;
    if (id == 0x7030) r.SetMessage7030(text);
    if (id == 0x7F21) r.SetMessage7F21(text);
    return r.ToBinString();
  }
};

TEST_F(UsbEspReaderTest, AUserRegistersFromItsLoginReports) {
  register_users_ = false;
  Start(1);
  TQZ_UsbDevice* owner = users_[0].get();
  owner->FSession.CFUserID = 255;
  Send(1, TSimEspCdcModel::ClearedBuffer());
  const std::string version = model_->NextReport(1, TSimEspCdcModel::Version("VRX2 1.09"));
  device_->SendIn(kSimCdcBulkIn, version);

  // The cleared buffer only advances the login; the user is not known yet.
  EXPECT_FALSE(thread_->ReadESPOneReport());
  EXPECT_EQ(owner->Session()->LoginState, waitVersion);
  EXPECT_EQ(thread_->GetMissingDisconnects(), std::vector<std::string>{"UserID=1"});
  // The version registers it in slot 1 and reaches its receive buffer.
  EXPECT_TRUE(thread_->ReadESPOneReport());
  EXPECT_EQ(owner->Session()->LoginState, registered);
  EXPECT_EQ(owner->FSession.CFUserID, 1);
  EXPECT_TRUE(thread_->GetMissingDisconnects().empty());
  EXPECT_EQ(Received(owner), version);
  EXPECT_NE(log_.Written().find("TQZ_UsbThread.ReadESPCheckNewTarget FDevices[1]="),
            std::string::npos);
}

TEST_F(UsbEspReaderTest, ReportsReachTheirOwnUsers) {
  Start(2);
  TQZ_UsbDevice* u1 = users_[0].get();
  TQZ_UsbDevice* u2 = users_[1].get();
  const std::string m1 = model_->NextReport(1, Measurement());
  const std::string m2 = model_->NextReport(2, Measurement());
  device_->SendIn(kSimCdcBulkIn, m1);
  device_->SendIn(kSimCdcBulkIn, m2);
  Send(2, NvsInt(3, 77));  // an NVS answer: the tools buffer
  Send(3, NvsInt(4, 99));  // user 3 is nobody: redirected to the lowest user
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(thread_->ReadESPOneReport()) << i;
  EXPECT_EQ(Received(u1), m1);
  EXPECT_EQ(Received(u2), m2);
  EXPECT_EQ(Tools(u2), Le32(77));
  EXPECT_EQ(Tools(u1), Le32(99));
  EXPECT_NE(log_.Written().find("NVS userId(3) umbiegen auf FDevices[1]="), std::string::npos);
}

TEST_F(UsbEspReaderTest, TooManyUsersMarksTheWaitingUsersInTurn) {
  register_users_ = false;
  Start(2);
  const auto too_many = [] { return EspReportBuilder(0x73).Word(0xFE); };
  for (int i = 0; i < 3; ++i) Send(1, too_many());
  EXPECT_TRUE(thread_->ReadESPOneReport());
  EXPECT_TRUE(users_[0]->Session()->TooManyUsers);
  EXPECT_FALSE(users_[1]->Session()->TooManyUsers);
  EXPECT_TRUE(thread_->ReadESPOneReport());
  EXPECT_TRUE(users_[1]->Session()->TooManyUsers);
  EXPECT_FALSE(thread_->ReadESPOneReport());
  EXPECT_NE(log_.Written().find("aber in FNewDevices NICHT gefunden -> ignore"), std::string::npos);
}

TEST_F(UsbEspReaderTest, HardwareFeaturesByFirmware) {
  Start(2);
  TQZ_UsbDevice* u1 = users_[0].get();
  // Firmware 108 answers with a tools string: every user gets it, no tools data.
  u1->FReported.FirmwareVersionNumber = 108;
  thread_->FHardFeaturePending = true;
  Send(1, EspReportBuilder(0x71).LengthPrefixed(Le32(0x01007019)));
  EXPECT_TRUE(thread_->ReadESPOneReport());
  EXPECT_EQ(users_[0]->FReported.HardFeature32, 0x01007019u);
  EXPECT_EQ(users_[1]->FReported.HardFeature32, 0x01007019u);
  EXPECT_FALSE(thread_->FHardFeaturePending);
  EXPECT_EQ(u1->ToolsBuffer->Count(), 0u);
  // Firmware 109 answers with NVS integer 5, delivered only with Opt7019.
  u1->FReported.FirmwareVersionNumber = 109;
  thread_->FHardFeaturePending = true;
  Send(1, NvsInt(5, 0x22));
  EXPECT_TRUE(thread_->ReadESPOneReport());
  EXPECT_EQ(users_[1]->FReported.HardFeature32, 0x22u);
  EXPECT_EQ(u1->ReceiveBuffer->Count(), 0u);
  u1->SetUp().Opt7019 = true;
  thread_->FHardFeaturePending = true;
  const std::string answer = model_->NextReport(1, NvsInt(5, 0x33));
  device_->SendIn(kSimCdcBulkIn, answer);
  EXPECT_TRUE(thread_->ReadESPOneReport());
  EXPECT_EQ(Received(u1), answer);
}

TEST_F(UsbEspReaderTest, ConnectedUsersGoToBothBuffers) {
  Start(1);
  TQZ_UsbDevice* u1 = users_[0].get();
  const std::string table("\x01\0\0\0\x02\0\0\0\0\0\0\0\0\0\0\0", 16);
  thread_->ReadConnectedUsers = true;
  Send(1, EspReportBuilder(0x71).LengthPrefixed(table));
  EXPECT_TRUE(thread_->ReadESPOneReport());
  EXPECT_EQ(Tools(u1), table);
  EXPECT_EQ(Received(u1), Message(0x7030, table));
  EXPECT_FALSE(thread_->ReadConnectedUsers);
}

// A connected-users query that does not go out (its user holds no slot, or
// the switch to it fails) awaits nothing: 16 bytes of tools data that come
// later stay tools data and make no users report.
TEST_F(UsbEspReaderTest, AConnectedUsersQueryThatDidNotGoOutTakesNoLaterToolsData) {
  ScopedManualClock clock;
  Start(2);
  TQZ_UsbDevice* u1 = users_[0].get();
  TQZ_UsbDevice* u2 = users_[1].get();
  u2->Session()->TooManyUsers = true;  // the device gave it no slot
  thread_->AddCommand(Cmd({0x85, 0x42, 0x01}), u2);
  SendAll();
  EXPECT_TRUE(model_->Wire().empty());
  const std::string table("\x01\0\0\0\x02\0\0\0\0\0\0\0\0\0\0\0", 16);
  Send(1, EspReportBuilder(0x71).LengthPrefixed(table));
  EXPECT_TRUE(thread_->ReadESPOneReport());
  EXPECT_EQ(Tools(u1), table);
  EXPECT_EQ(Received(u1), "");
}

TEST_F(UsbEspReaderTest, ClearedBufferEmptiesTheReceiveBuffer) {
  Start(1);
  TQZ_UsbDevice* u1 = users_[0].get();
  Send(1, Measurement());
  Send(1, TSimEspCdcModel::ClearedBuffer());
  EXPECT_TRUE(thread_->ReadESPOneReport());
  EXPECT_GT(u1->ReceiveBuffer->Count(), 0u);
  EXPECT_TRUE(thread_->ReadESPOneReport());
  EXPECT_EQ(u1->ReceiveBuffer->Count(), 0u);
  EXPECT_TRUE(u1->ReceiveBuffer->GetBufferCleared());
}

TEST_F(UsbEspReaderTest, BytesBeforeTheFirstMagicAreDroppedSilently) {
  Start(1);
  const std::string m = model_->NextReport(1, Measurement());
  device_->SendIn(kSimCdcBulkIn, "xyz" + m.substr(0, 13));  // the rest comes later
  device_->SendIn(kSimCdcBulkIn, m.substr(13));
  EXPECT_FALSE(thread_->ReadESPOneReport());
  EXPECT_TRUE(thread_->ReadESPOneReport());
  EXPECT_EQ(Received(users_[0].get()), m);
  EXPECT_EQ(thread_->ErrorCode(), 0);
}

TEST_F(UsbEspReaderTest, ALossLaterIsDeliveredAsTextBeforeTheNextReport) {
  Start(1);
  TQZ_UsbDevice* u1 = users_[0].get();
  Send(1, Measurement());
  EXPECT_TRUE(thread_->ReadESPOneReport());
  u1->ReceiveBuffer->Clear();
  u1->ReceiveBuffer->CheckBufferCleared();  // the reader takes the mark
  device_->SendIn(kSimCdcBulkIn, std::string(16, 'j'));
  EXPECT_FALSE(thread_->ReadESPOneReport());
  EXPECT_EQ(thread_->ErrorCode(), 74);
  const std::string next = model_->NextReport(1, Measurement());
  device_->SendIn(kSimCdcBulkIn, next);
  EXPECT_TRUE(thread_->ReadESPOneReport());
  EXPECT_EQ(Received(u1), Message(0x7F21, "Read error on USB. Data lost!") + next);
  EXPECT_EQ(thread_->ErrorCode(), 0);
}

TEST_F(UsbEspReaderTest, ARefusedReportKeepsTheBytesThatFollowIt) {
  Start(1);
  // Two reports in one transfer: the first belongs to nobody.
  const std::string orphan = model_->NextReport(4, Measurement());
  const std::string mine = model_->NextReport(1, Measurement());
  device_->SendIn(kSimCdcBulkIn, orphan + mine.substr(0, 8), false);
  device_->SendIn(kSimCdcBulkIn, mine.substr(8));
  EXPECT_FALSE(thread_->ReadESPOneReport());
  EXPECT_TRUE(thread_->ReadESPOneReport());
  EXPECT_EQ(Received(users_[0].get()), mine);
}

TEST_F(UsbEspReaderTest, RepeatAddressesAroundAReconnect) {
  ScopedManualClock clock;
  Start(1);
  TQZ_UsbDevice* u1 = users_[0].get();
  Send(1, Measurement());  // at 0: sets the expectation
  EXPECT_TRUE(thread_->ReadESPOneReport());
  const uint32_t expected = model_->BufferPtr();
  // The device resumes at the expected address and then repeats it.
  thread_->IsReconnected = true;
  Send(1, Measurement());
  EXPECT_TRUE(thread_->ReadESPOneReport());
  EXPECT_FALSE(thread_->IsReconnected);
  model_->SetBufferPtr(expected);
  Send(1, Measurement());
  EXPECT_FALSE(thread_->ReadESPOneReport());
  EXPECT_NE(log_.Written().find("ignore repeated report"), std::string::npos);
  Send(1, Measurement());
  EXPECT_TRUE(thread_->ReadESPOneReport());

  // During a reconnect wrong addresses are dropped; 1000 ms after the
  // repeat-address command the next one reports the reconnect as failed.
  u1->Session()->IsReconnected = true;
  thread_->FRepeatAddrTicks = clock.Ticks();
  model_->SetBufferPtr(0x100);
  Send(1, Measurement());
  EXPECT_FALSE(thread_->ReadESPOneReport());
  EXPECT_EQ(u1->FResult.LastResult, QZ_No_Err);
  clock.Advance(1001);
  Send(1, Measurement());
  EXPECT_FALSE(thread_->ReadESPOneReport());
  EXPECT_EQ(u1->FResult.LastResult, QZ_Err_Reconnected);
  EXPECT_EQ(u1->FResult.ErrorText.Get(), "Data lost! Data transfer restarted");
  // At the expected address the transfer runs again.
  model_->SetBufferPtr(u1->Session()->RepeatAddress);
  Send(1, Measurement());
  EXPECT_TRUE(thread_->ReadESPOneReport());
  EXPECT_FALSE(u1->Session()->IsReconnected);
  // The loss stays until its reader takes it; the recovery is told after it.
  EXPECT_EQ(u1->FResult.LastResult, QZ_Err_Reconnected);
  u1->ClearError();
  EXPECT_EQ(u1->FResult.LastResult, QZ_No_Err_Recovered);
  EXPECT_EQ(u1->FResult.ErrorText.Get(), "Data transmission recovered");
}

TEST_F(UsbEspReaderTest, AnIdleReadCountsOneEmptyRead) {
  Start(1);
  EXPECT_FALSE(thread_->ReadESPOneReport());
  EXPECT_EQ(thread_->TimeoutCount(), 1);
  EXPECT_FALSE(thread_->Terminated());
}

TEST_F(UsbEspReaderTest, TheWorkerEndsOnADataLoss) {
  tools_mode_ = false;
  reconnected_ = true;  // no orphan check: the reports belong to user 1
  Start(1);
  TQZ_UsbDevice* u1 = users_[0].get();
  Send(1, Measurement());
  ASSERT_TRUE(WaitUntil([&] { return u1->ReceiveBuffer->Count() > 0; }));
  device_->SendIn(kSimCdcBulkIn, "junk" + model_->NextReport(1, Measurement()));
  ASSERT_TRUE(WaitUntil([&] { return thread_->Terminated(); }));
  EXPECT_EQ(thread_->ErrorCode(), 74);
  EXPECT_TRUE(u1->Session()->DataLoss);
  EXPECT_NE(log_.Written().find("TQZ_UsbThread.ReadESP data loss repeat addr=00000006"),
            std::string::npos);
}

TEST_F(UsbEspReaderTest, TheWorkerEndsAfterTheSilenceLimit) {
  tools_mode_ = false;
  read_timeout_ms_ = 2;
  Start(1);
  ASSERT_TRUE(WaitUntil([&] { return thread_->Terminated(); }));
  EXPECT_EQ(thread_->ErrorCode(), 110);
  EXPECT_EQ(thread_->ErrorText(),
            "TQZ_UsbThread.ReadESPNoReceive timeout count (30) expired: terminate Thread");
}

TEST_F(UsbEspReaderTest, OrphansOfTheCheckPhaseAreLoggedOff) {
  tools_mode_ = false;
  // Reports of user 3 wait on the device, sent after the open's reset,
  // before the thread starts.
  create_suspended_ = true;
  Start(1);
  std::string reports;
  for (int i = 0; i < 3; ++i) reports += model_->NextReport(3, Measurement());
  device_->SendIn(kSimCdcBulkIn, reports);
  thread_->Start();
  ASSERT_TRUE(WaitUntil([&] { return model_->Wire().size() >= 2; }));
  EXPECT_EQ(model_->Wire()[0], Bytes({0x85, 0x2A}));
  EXPECT_EQ(model_->Wire()[1], Bytes({0x85, 0x60}));
  EXPECT_EQ(model_->Wire().size(), 2u);  // once, however many reports came
}

TEST_F(UsbEspReaderTest, UserIdsWithoutASlotNeverComposeACommand) {
  tools_mode_ = false;
  // User 11 has no slot (a log-off would write 85 32, the partition switch);
  // user 3 is a real orphan.
  create_suspended_ = true;
  Start(1);
  std::string reports;
  for (int i = 0; i < 3; ++i) reports += model_->NextReport(11, Measurement());
  reports += model_->NextReport(3, Measurement());
  device_->SendIn(kSimCdcBulkIn, reports);
  thread_->Start();
  ASSERT_TRUE(WaitUntil([&] { return model_->Wire().size() >= 2; }));
  ASSERT_TRUE(WaitUntil([&] { return !thread_->checkMissingDisconnects; }));
  EXPECT_EQ(model_->Wire(), (std::vector<std::string>{Bytes({0x85, 0x2A}), Bytes({0x85, 0x60})}));
  const std::string text = log_.Written();
  const std::string line = "no user slot for userId=11";
  const size_t first = text.find(line);
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(text.find(line, first + 1), std::string::npos);  // once
}

TEST_F(UsbEspReaderTest, TheLogOffOfOrphansStopsAtTheLastSlot) {
  tools_mode_ = false;
  // Reports of user 3, then of user 4 (the last slot) or 5 (none) wait on
  // the device, sent after the open's reset; the wire is read once the
  // log-off of user 3 is out and nothing is queued any more, so a log-off of
  // user 5 would have shown.
  create_suspended_ = true;
  struct Case {
    int user;
    std::vector<std::string> wire;
  };
  const std::vector<std::string> off3{Bytes({0x85, 0x2A}), Bytes({0x85, 0x60})};
  const Case cases[] = {
      {4, {Bytes({0x85, 0x2B}), Bytes({0x85, 0x60}), off3[0], off3[1]}},
      {5, off3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("user " + std::to_string(c.user));
    thread_.reset();
    users_.clear();
    const size_t before = model_->Wire().size();
    // The orphans are logged off from the last found to the first: a log-off
    // of user 5 would go out before the one of user 3.
    Start(1);
    std::string reports = model_->NextReport(3, Measurement());
    for (int i = 0; i < 2; ++i) reports += model_->NextReport(c.user, Measurement());
    device_->SendIn(kSimCdcBulkIn, reports);
    thread_->Start();
    auto sent = [&] {
      const auto wire = model_->Wire();
      return std::vector<std::string>(wire.begin() + static_cast<std::ptrdiff_t>(before),
                                      wire.end());
    };
    // The log-offs are queued when the first phase ends, and an entry leaves
    // the queue once written.
    ASSERT_TRUE(WaitUntil([&] {
      const auto wire = sent();
      const auto stops = std::count(wire.begin(), wire.end(), off3[1]);
      return !thread_->checkMissingDisconnects && thread_->GetCommandCount() == 0 &&
             std::search(wire.begin(), wire.end(), off3.begin(), off3.end()) != wire.end() &&
             stops * 2 == static_cast<std::ptrdiff_t>(wire.size());
    }));
    auto wire = sent();
    auto expected = c.wire;
    std::sort(wire.begin(), wire.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(wire, expected);
  }
}

TEST_F(UsbEspReaderTest, MeasurementReportsAnswerTheWaitingCommands) {
  struct Case {
    const char* name;
    TCmdResponseType waiting;
    uint8_t command;
    uint16_t old_header;
    uint8_t type;       // the report's type: mode in the high, interval in the low nibble
    uint8_t scrambler;  // header bits 4 and 5
    TCmdResponseType after;
  };
  const Case cases[] = {
      {"interval ok", crt_interval, 0x23, 0xFFFF, 0x03, 0, crt_none},
      {"interval not yet", crt_interval, 0x23, 0xFFFF, 0x02, 0, crt_interval},
      {"mode ok", crt_mode, 0x41, 0xFFFF, 0x12, 0, crt_none},
      {"mode not yet", crt_mode, 0x42, 0xFFFF, 0x12, 0, crt_mode},
      {"scrambler ok", crt_scrambler, 0x5E, 0xFFFF, 0x01, 1, crt_none},
      {"scrambler not yet", crt_scrambler, 0x5E, 0xFFFF, 0x01, 0, crt_scrambler},
      {"scrambler changed", crt_scrambler, 0x5F, 0x0100, 0x01, 1, crt_none},
      {"same scrambler", crt_scrambler, 0x5F, 0x0120, 0x01, 2, crt_none},
      {"same, not the one asked", crt_scrambler, 0x5F, 0x0110, 0x01, 1, crt_scrambler},
      {"channel", crt_channel, 0x30, 0xFFFF, 0x01, 0, crt_none},
      {"phase reset", crt_phaseReset, 0x0A, 0xFFFF, 0x01, 0, crt_none},
  };
  Start(1);
  TQZ_UsbDevice* u1 = users_[0].get();
  u1->FReported.FlagVersion = 1;  // the scrambler comes in the flags dword
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    u1->SetLastCommand(std::string(1, static_cast<char>(c.command)));
    u1->SetVRXReportHeader(c.old_header);
    u1->SetCmdResponse(c.waiting);
    Send(1, EspReportBuilder(c.type).FlagBits(c.scrambler, 0).Value(1));
    ASSERT_TRUE(thread_->ReadESPOneReport());
    EXPECT_EQ(u1->FSession.CmdResponse, c.after);
    EXPECT_EQ(u1->FReported.VRXReportHeader, c.type * 256 + c.scrambler * 16);
  }
}

TEST_F(UsbEspReaderTest, AnUnansweredLoginEndsTheThreadAfter5000Ms) {
  ScopedManualClock clock;
  Start(1);
  TQZ_UsbDevice* u1 = users_[0].get();
  u1->SetCmdResponse(crt_login);
  thread_->AddCommand(Cmd({0x70, 0x01}), u1);  // held behind the login
  EXPECT_FALSE(thread_->ReadESPOneReport());   // starts the wait
  clock.Advance(5000);
  EXPECT_FALSE(thread_->ReadESPOneReport());
  EXPECT_FALSE(thread_->Terminated());
  clock.Advance(1);
  EXPECT_FALSE(thread_->ReadESPOneReport());
  EXPECT_TRUE(thread_->Terminated());
  EXPECT_EQ(thread_->ErrorCode(), 110);
  EXPECT_EQ(thread_->ErrorText(),
            "TQZ_UsbThread.ReadESPNoReceive wait login expired: terminate Thread");
  EXPECT_EQ(thread_->TimeoutCount(), 0);  // waiting commands are no silence
}

TEST_F(UsbEspReaderTest, AFullReceiveBufferIsEmptiedAndFlagged) {
  Start(1);
  TQZ_UsbDevice* u1 = users_[0].get();
  const uint32_t size = u1->ReceiveBuffer->GetSize();
  ASSERT_TRUE(u1->ReceiveBuffer->WriteAnsi(std::string(size - 16, 'x')));
  const std::string m = model_->NextReport(1, Measurement());
  device_->SendIn(kSimCdcBulkIn, m);
  EXPECT_TRUE(thread_->ReadESPOneReport());
  EXPECT_TRUE(u1->Session()->BufferOverflow);
  // Emptied and marked cleared (its reader learns of the loss), then the
  // newest report alone.
  EXPECT_TRUE(u1->ReceiveBuffer->CheckBufferCleared());
  EXPECT_EQ(Received(u1), m);
}

// The data-lost report owed by a broken header fits, the report behind it
// does not: the reset keeps the loss report, the reader's only word of it.
TEST_F(UsbEspReaderTest, AFullReceiveBufferKeepsTheLossReportOfTheSameReport) {
  Start(1);
  TQZ_UsbDevice* u1 = users_[0].get();
  Send(1, Measurement());
  EXPECT_TRUE(thread_->ReadESPOneReport());
  device_->SendIn(kSimCdcBulkIn, std::string(16, 'j'));
  EXPECT_FALSE(thread_->ReadESPOneReport());
  ASSERT_EQ(thread_->ErrorCode(), 74);
  const std::string loss = Message(0x7F21, "Read error on USB. Data lost!");
  u1->ReceiveBuffer->Reset();
  const uint32_t size = u1->ReceiveBuffer->GetSize();
  ASSERT_TRUE(u1->ReceiveBuffer->WriteAnsi(std::string(size - loss.size() - 8, 'x')));
  const std::string next = model_->NextReport(1, Measurement());
  device_->SendIn(kSimCdcBulkIn, next);
  EXPECT_TRUE(thread_->ReadESPOneReport());
  EXPECT_TRUE(u1->Session()->BufferOverflow);
  EXPECT_TRUE(u1->ReceiveBuffer->CheckBufferCleared());
  EXPECT_EQ(Received(u1), loss + next);
  EXPECT_EQ(thread_->ErrorCode(), 0);
}

TEST_F(UsbEspReaderTest, ACutReportCostsOnlyItselfWhenItsSuccessorStandsInItsValues) {
  Start(1);
  TQZ_UsbDevice* u1 = users_[0].get();
  const std::string first = model_->NextReport(1, Measurement());
  device_->SendIn(kSimCdcBulkIn, first);
  EXPECT_TRUE(thread_->ReadESPOneReport());
  // A report of four values breaks off after its first; the next report
  // follows at once and fills the values the cut one announced.
  EspReportBuilder cut(0x01);
  for (int i = 0; i < 4; ++i) cut.Value(0x1111 * (i + 1));
  const std::string cut_bytes = model_->NextReport(1, cut).substr(0, 16 + 8);
  const std::string next = model_->NextReport(1, EspReportBuilder(0x01).Value(7));
  ASSERT_EQ(cut_bytes.size() + next.size(), 16u + 4 * 8);
  device_->SendIn(kSimCdcBulkIn, cut_bytes + next);
  EXPECT_FALSE(thread_->ReadESPOneReport());
  EXPECT_EQ(thread_->ErrorCode(), 74);
  EXPECT_TRUE(thread_->ReadESPOneReport());
  EXPECT_EQ(Received(u1), first + Message(0x7F21, "Read error on USB. Data lost!") + next);
}

}  // namespace
