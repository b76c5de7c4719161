// The Coldfire block reader of the USB thread against the simulated Coldfire
// device: text frames in blocks of one or several packets reach their users,
// new users register by their first block, the header's flags, the tools
// data, the too-many-users answer, malformed and short blocks followed by the
// frames-lost report, the orphan check, the silence limit (also in the middle
// of a block), and the worker serving an opened device.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cdc_block_builder.h"
#include "manual_clock.h"
#include "report_device.h"
#include "text_frame_builder.h"
#include "usb_thread_fixture.h"
#include "usb_thread_list.h"
#include "wait_until.h"

using namespace qz_test;
using TCf = TSimColdfireCdcModel;

namespace {

class UsbColdfireReaderTest : public TUsbThreadFixture {
 protected:
  UsbColdfireReaderTest() {
    coldfire_ = true;
    read_timeout_ms_ = 10;
  }

  void Send(const std::string& bytes) { TCf::Send(*device_, bytes); }
  // Bytes of a transfer that the device has not ended yet.
  void SendPart(const std::string& bytes) { device_->SendIn(kSimCdcBulkIn, bytes, false); }
  std::string Block(int user, const std::string& payload, uint32_t flags = 0) {
    return coldfire_model_->UserBlock(user, payload, flags);
  }
  static std::string Frame(uint16_t id, const std::string& data) {
    return EncodeTextFrame(TextReport(id, data));
  }
  static std::string LostFrame() { return Frame(0x7F21, "Read error on USB. USB frames lost"); }
};

TEST_F(UsbColdfireReaderTest, BlocksOfOneOrSeveralPacketsReachTheirUsers) {
  Start(2);
  TQZ_UsbDevice* u1 = users_[0].get();
  TQZ_UsbDevice* u2 = users_[1].get();
  const std::string a = Frame(0x7001, "VRX2 Coldfire 2.01");
  std::string b;
  for (int i = 0; i < 8; ++i) b += Frame(0x7101, std::string(12, static_cast<char>('a' + i)));
  // A header of Size 32 in a 64-byte packet: the block comes with the header.
  Send(Block(1, a));
  EXPECT_EQ(thread_->ReadCDCBlock(), 64u);
  // Size 256: the header's packet and four more reads.
  ASSERT_EQ(TCf::BlockSizeFor(b.size()), 256u);
  Send(Block(2, b));
  EXPECT_EQ(thread_->ReadCDCBlock(), 32u + 256u);
  EXPECT_EQ(Received(u1), a);
  EXPECT_EQ(Received(u2), b);
  EXPECT_EQ(device_->PendingIn(kSimCdcBulkIn), 0u);
  EXPECT_EQ(thread_->TimeoutCount(), 0);
}

TEST_F(UsbColdfireReaderTest, NewUsersRegisterByTheirFirstBlock) {
  register_users_ = false;
  Start(2);
  TQZ_UsbDevice* owner = users_[0].get();  // asked for slot 1
  TQZ_UsbDevice* any = users_[1].get();
  any->SetUp().UserID = 255;  // any slot
  Send(Block(3, Frame(0x7001, "three")));
  thread_->ReadCDCBlock();
  EXPECT_EQ(any->FSession.CFUserID, 3);
  EXPECT_EQ(Received(any), Frame(0x7001, "three"));
  Send(Block(1, Frame(0x7001, "one")));
  thread_->ReadCDCBlock();
  EXPECT_EQ(owner->FSession.CFUserID, 1);
  EXPECT_EQ(Received(owner), Frame(0x7001, "one"));
  // Nobody waits for slot 4: the block is dropped.
  Send(Block(4, Frame(0x7001, "four")));
  thread_->ReadCDCBlock();
  EXPECT_EQ(Received(owner), Frame(0x7001, "one"));
  EXPECT_EQ(Received(any), Frame(0x7001, "three"));
  EXPECT_NE(
      log_.Written().find("TQZ_UsbThread.ReadCDCBlock FDevices[4]=nil, aber FNewDevices NICHT "
                          "gefunden"),
      std::string::npos);
}

TEST_F(UsbColdfireReaderTest, MalformedBlocksAreRefusedAndReportedBeforeTheNextGoodOne) {
  struct Case {
    const char* name;
    std::string sent;
  };
  CdcBlockFields bad_magic;
  bad_magic.magic = 0xBFBFBF00;
  CdcBlockFields too_big;  // beyond the bound set below
  too_big.size = 512;
  CdcBlockFields odd_size;
  odd_size.size = 48;
  CdcBlockFields payload_outside;
  payload_outside.size = 32;
  payload_outside.offset = 16;
  payload_outside.has_byte_count_override = true;
  payload_outside.byte_count_override = 20;
  // Size 64 announced, 96 block bytes sent (the whole of two packets).
  CdcBlockFields longer;
  longer.size = 64;
  longer.write_ptr = 0x10;
  const std::string too_long = CdcHeader(longer, 4) + std::string(96, '\x11');
  const Case cases[] = {
      {"bad magic", CdcBlock("x", bad_magic)},
      {"size beyond the bound", CdcHeader(too_big, 1) + std::string(32, '\0')},
      {"size not a power of two", CdcHeader(odd_size, 1) + std::string(32, '\0')},
      {"payload outside the block", CdcBlock("", payload_outside)},
      {"a packet shorter than a header", std::string(20, '\xBF')},
      {"more bytes than announced", too_long},
  };
  Start(1);
  thread_->MaxCDCBlockSize = 256;
  TQZ_UsbDevice* u1 = users_[0].get();
  for (const Case& c : cases) {
    u1->ReceiveBuffer->Clear();
    u1->ReceiveBuffer->CheckBufferCleared();
    Send(c.sent);
    for (int i = 0; i < 3 && device_->PendingIn(kSimCdcBulkIn) > 0; ++i) thread_->ReadCDCBlock();
    EXPECT_EQ(device_->PendingIn(kSimCdcBulkIn), 0u) << c.name;
    EXPECT_EQ(thread_->ErrorCode(), 74) << c.name;
    EXPECT_EQ(Received(u1), "") << c.name;
    const std::string good = Frame(0x7001, "good");
    Send(Block(1, good));
    thread_->ReadCDCBlock();
    EXPECT_EQ(Received(u1), LostFrame() + good) << c.name;
    EXPECT_EQ(thread_->ErrorCode(), 0) << c.name;
    EXPECT_FALSE(thread_->Terminated()) << c.name;
  }
  const std::string text = log_.Written();
  EXPECT_NE(text.find("ReadCDCBlock: CDC-Header-Block has bad format, BlockData="),
            std::string::npos);
  EXPECT_NE(text.find("ReadCDCBlock: not enough bytes! requested=64, received=96"),
            std::string::npos);
}

TEST_F(UsbColdfireReaderTest, ACutBlockCostsOnlyItselfWhereverItIsCut) {
  // Blocks of Size 64, 128 and 256 cut at every packet boundary (the device
  // ends the transfer with a zero-length packet there) and by short packets,
  // each followed by two good blocks. A cut block would have added a channel
  // report and taken over a repeat address.
  struct Case {
    size_t payload;
    size_t cut;  // bytes sent, header included
  };
  std::vector<Case> cases;
  for (size_t payload : {40u, 100u, 200u}) {
    const size_t whole = 32u + TCf::BlockSizeFor(payload);
    for (size_t cut = 64; cut < whole; cut += 64) cases.push_back({payload, cut});
    cases.push_back({payload, 40});          // a short header packet
    cases.push_back({payload, whole - 20});  // a short packet near the end
  }
  cases.push_back({100, 64 + 20});
  Start(1);
  TQZ_UsbDevice* u1 = users_[0].get();
  for (const Case& c : cases) {
    SCOPED_TRACE("payload " + std::to_string(c.payload) + ", cut after " + std::to_string(c.cut));
    u1->ReceiveBuffer->Clear();
    u1->ReceiveBuffer->CheckBufferCleared();
    const std::string whole = Block(1, std::string(c.payload, 'c'),
                                    TCf::kChannelSelection | TCf::kRepeatAddress | 0x00AB0000);
    ASSERT_LT(c.cut, whole.size());
    Send(whole.substr(0, c.cut));
    const std::string a = Frame(0x7001, "after the cut");
    const std::string b = Frame(0x7001, "and the next");
    Send(Block(1, a));
    Send(Block(1, b));
    for (int i = 0; i < 12 && device_->PendingIn(kSimCdcBulkIn) > 0; ++i) thread_->ReadCDCBlock();
    EXPECT_EQ(device_->PendingIn(kSimCdcBulkIn), 0u);
    EXPECT_EQ(Received(u1), LostFrame() + a + b);
    EXPECT_EQ(u1->Session()->RepeatAddress, 0u);
    EXPECT_EQ(thread_->ErrorCode(), 0);
    ASSERT_FALSE(thread_->Terminated());
  }
  const std::string text = log_.Written();
  EXPECT_NE(text.find("ReadCDCBlock: not enough bytes! requested=128, received=52"),
            std::string::npos);
  EXPECT_NE(text.find("ReadCDCBlock: not enough bytes! requested=256, received=160"),
            std::string::npos);
}

TEST_F(UsbColdfireReaderTest, HeaderFlagsApplyToTheTarget) {
  Start(1);
  TQZ_UsbDevice* u1 = users_[0].get();
  // Bit 2: a channel selection report ahead of the block's frames.
  Send(Block(1, Frame(0x7001, "a"), TCf::kChannelSelection | 0x12345600));
  thread_->ReadCDCBlock();
  EXPECT_EQ(Received(u1), Frame(0x7021, "\x12\x34\x56") + Frame(0x7001, "a"));
  // What the device still holds of the user is its buffer's fill level.
  coldfire_model_->SetBacklog(1, 0x1234);
  Send(Block(1, Frame(0x7001, "held")));
  thread_->ReadCDCBlock();
  EXPECT_EQ(u1->GetDeviceBufferAmount(), 0x1234u);
  coldfire_model_->SetBacklog(1, 0);
  u1->ReceiveBuffer->Clear();
  u1->ReceiveBuffer->CheckBufferCleared();
  // Bits 3 and 5: the repeat address is taken over, the device is shared.
  Send(Block(1, Frame(0x7001, "b"), TCf::kRepeatAddress | TCf::kMultiUSB));
  thread_->ReadCDCBlock();
  EXPECT_EQ(u1->Session()->RepeatAddress, coldfire_model_->Pointer(1));
  EXPECT_TRUE(u1->MultiUSB);
  // Bit 0: the device cleared its buffer; readers see the cut first.
  thread_->IgnoreDataUntilStreamInterrupted[1] = true;
  Send(Block(1, Frame(0x7001, "c"), TCf::kBufferCleared));
  thread_->ReadCDCBlock();
  EXPECT_FALSE(thread_->IgnoreDataUntilStreamInterrupted[1]);
  EXPECT_TRUE(u1->ReceiveBuffer->CheckBufferCleared());
  EXPECT_EQ(Received(u1), Frame(0x7001, "c"));
  // After a reconnect the stream must go on where it stopped.
  thread_->IsReconnected = true;
  u1->Session()->RepeatAddress = 0x10;
  Send(Block(1, Frame(0x7001, "e"), TCf::kRepeatAddress));
  thread_->ReadCDCBlock();
  EXPECT_EQ(u1->FResult.LastResult, QZ_Err_Reconnected);
  EXPECT_EQ(u1->FResult.ErrorText.Get(), "Data lost! Data transfer restarted");
  thread_->IsReconnected = false;
  u1->ClearError();
  u1->ReceiveBuffer->CheckBufferCleared();
  // While the user's data are to be ignored, its payloads are dropped.
  thread_->IgnoreDataUntilStreamInterrupted[1] = true;
  Send(Block(1, Frame(0x7001, "d")));
  thread_->ReadCDCBlock();
  EXPECT_TRUE(u1->ReceiveBuffer->CheckBufferCleared());
  EXPECT_EQ(Received(u1), Frame(0x7001, "c") + Frame(0x7001, "e"));
}

// A reconnect whose stream did not go on where it stopped: the reader is
// told of the loss once, before the transmission's recovery that the same
// block reported, even when the device is reopened before the reader reads.
struct ReconnectLossCase {
  const char* Name;
  bool UserReconnected;  // the recovery marked the user; else only the thread
  bool Reopen;           // the device is opened again before the reader reads
  std::vector<std::pair<QZ_Result, std::string>> Told;
};

TEST_F(UsbColdfireReaderTest, AReconnectsDataLossIsToldOnceWhateverFollows) {
  const std::pair<QZ_Result, std::string> loss{QZ_Err_Reconnected,
                                               "Data lost! Data transfer restarted"};
  const std::pair<QZ_Result, std::string> back{QZ_No_Err_Recovered, "Data transmission recovered"};
  const ReconnectLossCase cases[] = {
      {"RecoveredOnTheSameBlock", true, false, {loss, back}},
      {"Reopened", false, true, {loss}},
      {"RecoveredThenReopened", true, true, {loss, back}},
  };
  for (const ReconnectLossCase& c : cases) {
    SCOPED_TRACE(c.Name);
    reconnected_ = !c.UserReconnected;
    Start(1);
    TQZ_UsbDevice* u1 = users_[0].get();
    u1->Session()->IsReconnected = c.UserReconnected;
    u1->Session()->RepeatAddress = 0x10;  // the device's stream is elsewhere
    const std::string after = Frame(0x7001, "after");
    Send(Block(1, after, TCf::kRepeatAddress));
    thread_->ReadCDCBlock();
    if (c.Reopen) {
      thread_.reset();
      thread_ = std::make_unique<TQZ_UsbThread>(u1, true, true);
      ASSERT_FALSE(thread_->Terminated());
    }
    std::vector<std::pair<QZ_Result, std::string>> told;
    {
      TQZ_ReportDevice reader(u1);
      for (int i = 0; i < 6; ++i) {
        std::string report;
        const QZ_Result r = reader.FGetReport(report);
        if (r != QZ_No_Err) told.emplace_back(r, report);
      }
    }
    EXPECT_EQ(told, c.Told);
    EXPECT_EQ(u1->FResult.LastResult.load(), QZ_No_Err);
    thread_.reset();
    users_.clear();
  }
}

TEST_F(UsbColdfireReaderTest, ToolsDataAndTheConnectedUsersAnswer) {
  Start(2);
  TQZ_UsbDevice* u1 = users_[0].get();
  TQZ_UsbDevice* u2 = users_[1].get();
  u1->MultiUSB = true;  // a shared device: commands go behind user switches
  // No tools command recorded: the owner gets them.
  Send(TCf::NoUserBlock("tools!", TCf::kToolsData));
  thread_->ReadCDCBlock();
  EXPECT_EQ(Tools(u1), "tools!");
  // The user that asked for the connected users gets the table as a $7030 report.
  thread_->AddCommand(Cmd({0x85, 0x42, 0x01}), u2);
  SendAll();
  ASSERT_EQ(thread_->ToolsDataTarget(), u2);
  const std::string table("\x01\x02\x00\x00\x05\x06\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01", 16);
  Send(TCf::NoUserBlock(table, TCf::kToolsData));
  thread_->ReadCDCBlock();
  EXPECT_EQ(Tools(u2), table);
  EXPECT_EQ(Received(u2), Frame(0x7030, table));
  EXPECT_EQ(thread_->ToolsDataTarget(), nullptr);
}

TEST_F(UsbColdfireReaderTest, TooManyUsersMarksTheUserAndKeepsTheFrame) {
  register_users_ = false;
  Start(2);
  TQZ_UsbDevice* second = users_[1].get();
  second->SetUp().UserID = 255;
  // The device's answer to a fifth user: a 21-byte $7FFA frame and its table.
  const std::string answer = EncodeTextFrame(TextReport(0x7FFA, "Too Many Users."));
  ASSERT_EQ(answer.size(), 21u);
  const std::string table(16, '\x01');
  Send(TCf::NoUserBlock(answer + table));
  thread_->ReadCDCBlock();
  // The first waiting user that is not refused yet: the owner.
  TQZ_UsbDevice* owner = users_[0].get();
  EXPECT_TRUE(owner->Session()->TooManyUsers);
  EXPECT_EQ(owner->FReported.UserConnected.Get().rfind("Connected: 1.1.1.1", 0), 0u);
  EXPECT_EQ(Received(owner), answer);
  // The next refusal goes to the next waiting user.
  Send(TCf::NoUserBlock(answer));
  thread_->ReadCDCBlock();
  EXPECT_TRUE(second->Session()->TooManyUsers);
  EXPECT_EQ(Received(second), answer);
}

TEST_F(UsbColdfireReaderTest, TheOrphanCheckRecordsEachUserOnce) {
  Start(1);
  thread_->checkMissingDisconnects = true;
  for (int i = 0; i < 3; ++i) {
    Send(Block(2, Frame(0x7001, "orphan")));
    thread_->ReadCDCBlock();
  }
  EXPECT_EQ(thread_->GetMissingDisconnects(), std::vector<std::string>{"UserID=2"});
  EXPECT_EQ(Received(users_[0].get()), "");
  thread_->checkMissingDisconnects = false;
}

TEST_F(UsbColdfireReaderTest, SilenceEndsTheThreadAlsoInTheMiddleOfABlock) {
  for (bool mid_block : {false, true}) {
    SCOPED_TRACE(mid_block ? "in the middle of a block" : "between blocks");
    tools_mode_ = false;  // the normal limit of 5 empty reads
    create_suspended_ = true;
    thread_.reset();
    users_.clear();
    Start(1);
    ASSERT_EQ(thread_->FTimeoutCountLimit, 5);
    if (mid_block) {
      // The header's packet of a 256-byte block, and then nothing.
      SendPart(Block(1, std::string(200, 'x')).substr(0, 64));
      EXPECT_EQ(thread_->ReadCDCBlock(), 32u);
    } else {
      for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(thread_->ReadCDCBlock(), 0u);
        ASSERT_FALSE(thread_->Terminated()) << i;
      }
      EXPECT_EQ(thread_->ReadCDCBlock(), 0u);
    }
    EXPECT_TRUE(thread_->Terminated());
    EXPECT_EQ(thread_->ErrorCode(), 110);
    EXPECT_EQ(thread_->ErrorText(), "ReadCDCBlock: nothing received, terminate Thread");
  }
}

TEST_F(UsbColdfireReaderTest, TheWorkerServesAnOpenedDevice) {
  tools_mode_ = false;
  read_timeout_ms_ = 200;  // the device's default: a second of silence ends the worker
  TQZ_UsbDevice* user = User(1);
  std::string error;
  ASSERT_TRUE(user->OpenPort(error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return !coldfire_model_->UserCommands().empty(); }));
  // It asks for any slot, as the program's users do.
  EXPECT_EQ(coldfire_model_->UserCommands()[0].Command, Bytes({0xBE}));
  std::string expected;
  for (int i = 0; i < 20; ++i) {
    const std::string frame = Frame(0x7101, std::string(static_cast<size_t>(i + 1), 'v'));
    expected += frame;
    Send(Block(1, frame));
  }
  ASSERT_TRUE(WaitUntil([&] { return user->ReceiveBuffer->Count() >= expected.size(); }));
  EXPECT_EQ(Received(user), expected);
  EXPECT_TRUE(user->ClosePort());
  // The worker writes the stop before it ends (however long the close waited for it).
  EXPECT_TRUE(WaitUntil([&] {
    return coldfire_model_->UserCommands().back().Command == Bytes({0x85, 0x60});
  }));
}

}  // namespace

namespace {

TEST_F(UsbColdfireReaderTest, TheRestartCommandFollowsTheFirmwareAndTheUser) {
  struct Case {
    int32_t firmware;
    uint8_t cf_user;
    int command;
  };
  const Case cases[] = {{63, 1, 0x73}, {64, 1, 0x74}, {64, 2, 0x75},
                        {64, 3, 0x76}, {64, 4, 0x77}, {64, 255, 0x74}};
  for (const Case& c : cases) {
    SCOPED_TRACE("firmware " + std::to_string(c.firmware) + ", CF user " +
                 std::to_string(c.cf_user));
    users_.clear();
    TQZ_UsbDevice* user = User(1);  // tools mode: the test thread sends
    std::string error;
    ASSERT_TRUE(user->OpenPort(error)) << error;
    user->FReported.FirmwareVersionNumber = c.firmware;
    user->FSession.CFUserID = c.cf_user;
    user->Session()->RepeatAddress = 0x2A5;
    user->RecoverFromUSBError();
    ASSERT_NE(user->UsbThread.load(), nullptr);
    EXPECT_EQ(coldfire_model_->UserCommands().back().Command,
              Bytes({0x85, c.command, 0x00, 0x00, 0x02, 0xA5}));
  }
}

// What overflows: the payload, the frames-lost report owed by a malformed
// block, or what the block brings behind that report. The reset must not
// take the report with it: it is the reader's only word of the lost frames.
TEST_F(UsbColdfireReaderTest, AFullReceiveBufferIsResetAndKeepsTheNewestData) {
  Start(1);
  TQZ_UsbDevice* u1 = users_[0].get();
  const std::string frame = Frame(0x7101, std::string(100, 'n'));
  const std::string channels = Frame(0x7021, "\x12\x34\x56");
  const uint32_t lost = static_cast<uint32_t>(LostFrame().size());
  struct Case {
    const char* name;
    uint32_t room;  // free bytes when the good block comes
    bool boundary;  // the held bytes end with a whole frame
    bool owed_report;
    uint32_t flags;
    std::string expected;
  };
  const Case cases[] = {
      {"the payload", 16, false, false, 0, frame},
      {"the frames-lost report", 16, false, true, 0, LostFrame() + frame},
      {"the payload behind the frames-lost report", lost + 8, true, true, 0, LostFrame() + frame},
      {"the channel report behind the frames-lost report", lost + 2, true, true,
       TCf::kChannelSelection | 0x12345600, LostFrame() + channels + frame},
      // Still waiting for a boundary when the reset drops it.
      {"the payload behind a frames-lost report waiting for a boundary", lost + 8, false, true, 0,
       LostFrame() + frame},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    u1->ReceiveBuffer->Reset();
    const uint32_t held = TQZ_BaseDevice::kReceiveBufferSize - c.room;
    const std::string filler =
        c.boundary ? std::string(held - 1, 'f') + '\xBF' : std::string(held, 'f');
    ASSERT_TRUE(u1->ReceiveBuffer->WriteAnsi(filler));
    if (c.owed_report) {
      Send(CdcBlock("x", [] {
        CdcBlockFields bad;
        bad.magic = 0;
        return bad;
      }()));
      thread_->ReadCDCBlock();
      thread_->ReadCDCBlock();
      ASSERT_EQ(thread_->ErrorCode(), 74);
    }
    Send(Block(1, frame, c.flags));
    thread_->ReadCDCBlock();
    EXPECT_TRUE(u1->ReceiveBuffer->CheckBufferCleared());  // readers see the cut first
    EXPECT_EQ(Received(u1), c.expected);
    EXPECT_TRUE(u1->Session()->BufferOverflow);
    // The next look at the device reports it once.
    u1->CDCCheckThreadEnd();
    EXPECT_EQ(u1->FResult.LastResult, QZ_Err_ReceiveBufferOverflow);
    EXPECT_EQ(u1->FResult.ErrorText.Get(), "UsbDevice: Receive buffer overflow, buffer cleared");
    EXPECT_FALSE(u1->Session()->BufferOverflow);
    u1->ClearError();
  }
}

TEST_F(UsbColdfireReaderTest, AReadThatFailsInTheMiddleOfABlockEndsTheThread) {
  struct Case {
    const char* name;
    std::function<void()> fault;
    int32_t code;
  };
  const Case cases[] = {
      {"the pipe stalls", [&] { device_->StallNext(kSimCdcBulkIn); }, 9},
      {"the device leaves", [&] { bed_.Remove(device_); }, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    thread_.reset();
    users_.clear();
    Start(1);
    const size_t logged = log_.Written().size();  // this case's lines only
    // The header's packet of a 256-byte block; the fault comes while the
    // reader waits for the rest.
    SendPart(Block(1, std::string(200, 'x')).substr(0, 64));
    uint32_t read = 0;
    std::thread reader([&] { read = thread_->ReadCDCBlock(); });
    ASSERT_TRUE(WaitUntil([&] {
      return device_->PendingIn(kSimCdcBulkIn) == 0 && device_->PendingUrbs(kSimCdcBulkIn) == 1;
    }));
    c.fault();
    reader.join();
    EXPECT_EQ(read, 32u);
    EXPECT_TRUE(thread_->Terminated());
    EXPECT_EQ(thread_->ErrorCode(), c.code);
    EXPECT_EQ(users_[0]->FResult.ErrorText.Get().rfind("Reading CDC-Block failed", 0), 0u);
    EXPECT_EQ(Received(users_[0].get()), "");
    EXPECT_NE(log_.Written().find("### BytesToRead=64, BytesRead=32 ###", logged),
              std::string::npos);
  }
}

// A user that leaves while the reader waits for the rest of a block waits
// for one packet read at most, not for the block: the device may take up to
// five read time-outs to send it, or never do. The block then reaches its
// user if that one stays, and nobody if it was the one that left.
TEST_F(UsbColdfireReaderTest, AUserLeavingDuringABlockWaitsOneReadAtMost) {
  for (int block_user : {1, 2}) {
    SCOPED_TRACE("a block of user " + std::to_string(block_user));
    tools_mode_ = false;  // the normal limit of 5 empty reads
    create_suspended_ = true;
    read_timeout_ms_ = 1000;
    thread_.reset();
    users_.clear();
    Start(2);
    TQZ_UsbDevice* u1 = users_[0].get();
    const std::string frame = Frame(0x7101, std::string(150, 'r'));
    const std::string block = Block(block_user, frame);
    ASSERT_EQ(block.size(), 32u + 256u);
    // The transfer goes on: no zero-length packet ends it after the first.
    SendPart(block.substr(0, 64));
    std::atomic<bool> done{false};
    uint32_t read = 0;
    std::thread reader([&] {
      read = thread_->ReadCDCBlock();
      done = true;
    });
    ASSERT_TRUE(WaitUntil([&] {
      return device_->PendingIn(kSimCdcBulkIn) == 0 && device_->PendingUrbs(kSimCdcBulkIn) == 1;
    }));
    EXPECT_EQ(thread_->RemoveDevice(users_[1].get()), 1);
    // Back while the reader still waits for the block (five seconds of it).
    EXPECT_FALSE(done);
    users_[1].reset();
    Send(block.substr(64));
    reader.join();
    EXPECT_EQ(read, 32u + 256u);
    EXPECT_FALSE(thread_->Terminated());
    EXPECT_EQ(Received(u1), block_user == 1 ? frame : "");
  }
}

TEST_F(UsbColdfireReaderTest, AFailedReconnectEndsTheOldThreadBeforeItOpensANewOne) {
  ScopedManualClock clock;
  tools_mode_ = false;
  read_timeout_ms_ = 50;
  TQZ_UsbDevice* user = User(1);
  user->FReported.ReferenceClockError = true;  // silence alone never ends the worker here
  user->SetRecoverMode(1);
  std::string error;
  ASSERT_TRUE(user->OpenPort(error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return !coldfire_model_->UserCommands().empty(); }));
  Send(Block(1, Frame(0x7001, "first")));
  // Delivered: its header has been applied (the heartbeat among it).
  ASSERT_TRUE(WaitUntil([&] { return user->ReceiveBuffer->Count() > 0; }));
  EXPECT_EQ(user->FSession.CFUserID, 1);
  const size_t commands = coldfire_model_->UserCommands().size();
  // Reopened after an interruption, and the data never came back.
  user->Session()->IsReconnected = true;
  user->Session()->ReconnectStart = GetTicks();
  clock.Advance(TQZ_UsbDevice::kReconnectTimeoutMs + 1);
  EXPECT_TRUE(user->CheckThreadEnd());
  EXPECT_EQ(user->FResult.LastResult, QZ_Err_Reconnected);
  // One thread serves the device, on the one handle that holds its interface.
  ASSERT_NE(user->UsbThread.load(), nullptr);
  EXPECT_FALSE(user->UsbThread.load()->Terminated());
  EXPECT_EQ(TQZ_UsbThreadList::Count(), 1);
  EXPECT_TRUE(device_->Claimed(1));
  // It registers anew and reads what the device sends.
  ASSERT_TRUE(WaitUntil([&] {
    const auto sent = coldfire_model_->UserCommands();
    return sent.size() > commands && sent.back().Command == Bytes({0xBE, 0x00});
  }));
  const std::string frame = Frame(0x7001, "back");
  Send(Block(1, frame));
  EXPECT_TRUE(WaitUntil([&] {
    user->ReceiveBuffer->CheckBufferCleared();  // the restart cleared it
    return Received(user) == frame;
  }));
  EXPECT_TRUE(user->ClosePort());
}

// A reconnect that failed stops the old stream before the user registers
// anew, alone on the device or beside a user that stays: otherwise the
// device keeps the old slot taken and hands the new registration another.
TEST_F(UsbColdfireReaderTest, AFailedReconnectStopsTheOldStreamBeforeItRegistersAnew) {
  tools_mode_ = false;
  read_timeout_ms_ = 200;  // the worker waits in a read when the stop is queued
  enum class TLeaving { alone, second, first };
  for (TLeaving who : {TLeaving::alone, TLeaving::second, TLeaving::first}) {
    const bool beside = who != TLeaving::alone;
    SCOPED_TRACE(who == TLeaving::alone    ? "alone"
                 : who == TLeaving::second ? "beside a user that stays"
                                           : "the first user, while the channel is at the second");
    users_.clear();
    const size_t before = coldfire_model_->UserCommands().size();
    auto logins = [&](int slot) {
      const auto sent = coldfire_model_->UserCommands();
      const std::string login = Bytes({0xBE, slot - 1});
      return std::count_if(sent.begin() + static_cast<ptrdiff_t>(before), sent.end(),
                           [&](const TSimUserCommand& c) { return c.Command == login; });
    };
    TQZ_UsbDevice* u1 = User(1);
    u1->SetUp().UserID = 1;                    // each asks for its own slot
    u1->FReported.ReferenceClockError = true;  // silence alone never ends the worker here
    std::string error;
    ASSERT_TRUE(u1->OpenPort(error)) << error;
    // The registration goes out once the worker's orphan check has ended.
    ASSERT_TRUE(WaitUntil([&] { return logins(1) == 1; }));
    Send(Block(1, Frame(0x7001, "first"), TCf::kMultiUSB));
    // Delivered: the worker has handled the whole block (its header would
    // end the reconnect that the test sets up below).
    ASSERT_TRUE(WaitUntil([&] { return u1->ReceiveBuffer->Count() > 0; }));
    ASSERT_EQ(u1->FSession.CFUserID, 1);
    TQZ_UsbDevice* leaving = u1;
    int slot = 1;
    if (beside) {
      TQZ_UsbDevice* u2 = User(2);
      u2->SetUp().UserID = 2;
      u2->FReported.ReferenceClockError = true;
      ASSERT_TRUE(u2->OpenPort(error)) << error;
      ASSERT_EQ(u2->UsbThread.load(), u1->UsbThread.load());
      ASSERT_TRUE(WaitUntil([&] { return logins(2) == 1; }));
      Send(Block(2, Frame(0x7001, "second"), TCf::kMultiUSB));
      ASSERT_TRUE(WaitUntil([&] { return u2->ReceiveBuffer->Count() > 0; }));
      ASSERT_EQ(u2->FSession.CFUserID, 2);
      leaving = u2;
      slot = 2;
      if (who == TLeaving::first) {
        // The second user's command moves the channel to it; the first
        // user's stop is held (the device's next-command delay, which is the
        // owner's) until it has left, and goes out for its user id 1.
        const size_t sent = coldfire_model_->UserCommands().size();
        ASSERT_TRUE(u2->DeviceWrite(Bytes({0x70, 0x32})));
        ASSERT_TRUE(WaitUntil([&] { return coldfire_model_->UserCommands().size() > sent; }));
        ASSERT_EQ(coldfire_model_->UserCommands().back(),
                  (TSimUserCommand{2, Bytes({0x70, 0x32})}));
        u1->SetDelayNextCmdMs(10000);
        leaving = u1;
        slot = 1;
      }
    }
    const std::string login = Bytes({0xBE, slot - 1});
    // Reopened after an interruption, and the data never came back.
    leaving->Session()->IsReconnected = true;
    leaving->RecoverFromUSBError();
    EXPECT_EQ(leaving->FResult.LastResult, QZ_Err_Reconnected);
    ASSERT_TRUE(WaitUntil([&] { return logins(slot) == 2; }));
    const auto sent = coldfire_model_->UserCommands();
    const auto first = std::find_if(sent.begin() + static_cast<ptrdiff_t>(before), sent.end(),
                                    [&](const TSimUserCommand& c) { return c.Command == login; });
    const auto again = std::find_if(first + 1, sent.end(),
                                    [&](const TSimUserCommand& c) { return c.Command == login; });
    const auto stop = std::find_if(first, again, [](const TSimUserCommand& c) {
      return c.Command == Bytes({0x85, 0x60});
    });
    ASSERT_NE(stop, again) << "no stop between the two registrations";
    if (beside) {
      EXPECT_EQ(stop->User, slot);  // written for the user that left
    }
  }
}

TEST_F(UsbColdfireReaderTest, ADeviceGoneInAReadEndsTheThreadWithCode6) {
  Start(1);
  bed_.Remove(device_);
  EXPECT_EQ(thread_->ReadCDCBlock(), 0u);
  EXPECT_TRUE(thread_->Terminated());
  EXPECT_EQ(thread_->ErrorCode(), 6);
  EXPECT_EQ(users_[0]->FResult.ErrorText.Get().rfind("Reading from USB failed", 0), 0u);
}

}  // namespace

namespace {

TEST_F(UsbColdfireReaderTest, AUserLeavesWhileTheWorkerDeliversItsBlocks) {
  tools_mode_ = false;
  reconnected_ = true;  // straight to the main loop
  read_timeout_ms_ = 200;
  Start(2);
  TQZ_UsbDevice* u1 = users_[0].get();
  constexpr int kBlocks = 40;
  std::string expected;
  std::thread device([&] {
    for (int i = 0; i < kBlocks; ++i) {
      const std::string frame = Frame(0x7101, std::string(static_cast<size_t>(i % 7 + 1), 'w'));
      Send(Block(1, frame));
      Send(Block(2, frame));
    }
  });
  for (int i = 0; i < kBlocks; ++i) {
    expected += Frame(0x7101, std::string(static_cast<size_t>(i % 7 + 1), 'w'));
  }
  ASSERT_TRUE(WaitUntil([&] { return u1->ReceiveBuffer->Count() > 0; }));
  // The second user goes while its blocks keep coming: they are dropped, and
  // nothing touches the freed user.
  EXPECT_EQ(thread_->RemoveDevice(users_[1].get()), 1);
  users_[1].reset();
  device.join();
  ASSERT_TRUE(WaitUntil([&] { return u1->ReceiveBuffer->Count() >= expected.size(); }));
  EXPECT_EQ(Received(u1), expected);
}

}  // namespace

namespace {

TEST_F(UsbColdfireReaderTest, ToolsModeReadsABlockOnTheCallersThread) {
  TQZ_UsbDevice* user = User(1);
  std::string error;
  ASSERT_TRUE(user->OpenPort(error)) << error;
  EXPECT_EQ(coldfire_model_->UserCommands()[0].Command, Bytes({0x85, 0x10}));
  // A peek that finds nothing buffered runs one read step itself.
  const std::string frame = Frame(0x7001, "VRX2 Coldfire 2.01");
  Send(Block(1, frame));
  std::string got;
  user->DevicePeek(got, static_cast<int32_t>(frame.size()));
  EXPECT_EQ(got, frame);
  Send(TCf::NoUserBlock("answer", TCf::kToolsData));
  user->ToolsRead(got, 6);
  EXPECT_EQ(got, "answer");
  EXPECT_TRUE(user->ClosePort());
  EXPECT_EQ(user->UsbThread.load(), nullptr);
}

// A second session starts from nothing, whatever the first one was: one
// that received data (a repeat address), one that sent a reset, one that
// recovered, one the device refused. The second session's first block, whose
// repeat address does not follow the first session's, is plain data: no
// reconnect check, no "Data lost".
TEST_F(UsbColdfireReaderTest, ASecondSessionInheritsNothingOfTheFirst) {
  struct Case {
    const char* name;
    std::function<void(TQZ_UsbDevice*)> first;
  };
  const std::string frame = Frame(0x7001, "first");
  // One read step on the test's thread brings the block; what the user's
  // receive buffer then holds (the open's clear mark taken first).
  auto read_block = [&](TQZ_UsbDevice* user, const std::string& block, size_t n) {
    Send(block);
    std::string got;
    user->DevicePeek(got, static_cast<int32_t>(n));
    user->ReceiveBuffer->CheckBufferCleared();
    return Received(user);
  };
  const Case cases[] = {
      {"data received",
       [&](TQZ_UsbDevice* u) {
         EXPECT_EQ(read_block(u, Block(1, frame, TCf::kRepeatAddress), frame.size()), frame);
         ASSERT_NE(u->Session()->RepeatAddress, 0u);
       }},
      {"reset sent",
       [&](TQZ_UsbDevice* u) {
         ASSERT_TRUE(u->DeviceWrite(Bytes({0x85, 0x50})));
         ASSERT_TRUE(u->Session()->ResetCmdSent);
       }},
      {"recovered",
       [&](TQZ_UsbDevice* u) {
         EXPECT_EQ(read_block(u, Block(1, frame, TCf::kRepeatAddress), frame.size()), frame);
         u->RecoverFromUSBError();
         ASSERT_TRUE(u->Session()->IsReconnected);
       }},
      {"refused",
       [&](TQZ_UsbDevice* u) {
         const std::string answer = EncodeTextFrame(TextReport(0x7FFA, "Too Many Users."));
         read_block(u, TCf::NoUserBlock(answer), answer.size());
         ASSERT_TRUE(u->Session()->TooManyUsers);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    users_.clear();
    TQZ_UsbDevice* user = User(1);  // tools mode: the test thread drives it
    std::string error;
    ASSERT_TRUE(user->OpenPort(error)) << error;
    c.first(user);
    EXPECT_TRUE(user->ClosePort());
    user->ClearError();

    ASSERT_TRUE(user->OpenPort(error)) << error;
    ASSERT_NE(user->UsbThread.load(), nullptr);
    EXPECT_FALSE(user->UsbThread.load()->IsReconnected);
    EXPECT_EQ(user->Session()->RepeatAddress, 0u);
    EXPECT_FALSE(user->Session()->ResetCmdSent);
    EXPECT_FALSE(user->Session()->IsReconnected);
    EXPECT_FALSE(user->Session()->TooManyUsers);
    EXPECT_EQ(user->Session()->InterruptCount, 0);
    // The device restarted in between: its stream starts at its beginning.
    const std::string second = Frame(0x7001, "second");
    CdcBlockFields restarted;
    restarted.size = TCf::BlockSizeFor(second.size());
    restarted.flags = TCf::kRepeatAddress;
    restarted.write_ptr = restarted.read_ptr = second.size();
    EXPECT_EQ(read_block(user, CdcBlock(second, restarted), second.size()), second);
    EXPECT_EQ(user->FResult.LastResult, QZ_No_Err) << user->FResult.ErrorText.Get();
    EXPECT_TRUE(user->ClosePort());
  }
}

// The flash block (76 bytes from 0x7F000, the serial number at byte 48)
// comes as tools data; the read step that brings it ends the flash read, so
// it never reaches the caller as an answer of its own.
TEST_F(UsbColdfireReaderTest, ADeviceThatAnswersLogsUsersInRefusesAHeldSlotAndReadsItsFlash) {
  coldfire_model_->SetAnswerCommands(true, "VRX2 Coldfire 2.01");
  std::string flash(76, '\x5A');
  flash.replace(48, 4, std::string("\x00\x04\xA3\xF7", 4));
  coldfire_model_->SetFlash(0x7F000, flash);
  tools_mode_ = false;
  read_timeout_ms_ = 200;
  TQZ_UsbDevice* first = User(1);
  TQZ_UsbDevice* second = User(1);
  second->SetUp().UserID = 1;  // asks for the slot the first holds
  std::string error;
  ASSERT_TRUE(first->OpenPort(error)) << error;
  ASSERT_TRUE(WaitUntil([&] { return first->FSession.CFUserID == 1; }));
  const std::string version = Frame(0x7001, "VRX2 Coldfire 2.01");
  ASSERT_TRUE(WaitUntil([&] {
    first->ReceiveBuffer->CheckBufferCleared();  // readers take the login's cut first
    return Received(first) == version;
  }));
  ASSERT_TRUE(second->OpenPort(error)) << error;
  EXPECT_EQ(second->UsbThread.load(), first->UsbThread.load());
  ASSERT_TRUE(WaitUntil([&] { return second->Session()->TooManyUsers.load(); }));
  EXPECT_FALSE(first->Session()->TooManyUsers);
  // The refusal carries the device's users table: slot 1 is a USB user.
  // Its 21-byte frame is delivered last.
  const std::string refusal = EncodeTextFrame(TextReport(0x7FFA, "Too Many Users."));
  EXPECT_TRUE(WaitUntil([&] { return Received(second) == refusal; })) << Received(second);
  EXPECT_EQ(second->FReported.UserConnected.Get(), "Connected: USB     ---     ---     ---     ");
  EXPECT_TRUE(second->ClosePort());
  EXPECT_TRUE(first->ClosePort());

  // Tools mode: the flash read is answered with the device's own flash.
  tools_mode_ = true;
  TQZ_UsbDevice* tools = User(1);
  ASSERT_TRUE(tools->OpenPort(error)) << error;
  tools->FReported.FirmwareVersionNumber = 64;
  tools->ReadFlash();
  std::string got;
  ASSERT_TRUE(WaitUntil([&] {
    tools->ToolsRead(got, 76);
    return tools->FSession.FlashReadState == 3;
  }));
  EXPECT_TRUE(tools->FReported.SerialNumberKnown);
  EXPECT_EQ(tools->FReported.SerialNumberValue, 0x0004A3F7);
  EXPECT_EQ(tools->FSession.FlashData.Get(), flash);
  EXPECT_TRUE(tools->ClosePort());
}

TEST_F(UsbColdfireReaderTest, ToolsModeReadStepEndsAWaitingFlashRead) {
  TQZ_UsbDevice* user = User(1);
  std::string error;
  ASSERT_TRUE(user->OpenPort(error)) << error;
  user->FReported.FirmwareVersionNumber = 64;
  user->ReadFlash();
  EXPECT_EQ(coldfire_model_->UserCommands().back().Command,
            Bytes({0x85, 0x40, 0x00, 0x07, 0xF0, 0x00, 0x4C}));
  ASSERT_EQ(user->FSession.FlashReadState, 1);
  std::string flash(76, '\x5A');
  flash.replace(48, 4, std::string("\x00\x04\xA3\xF7", 4));
  Send(TCf::NoUserBlock(flash, TCf::kToolsData));
  std::string got;
  user->ToolsRead(got, 76);
  EXPECT_EQ(got, "");
  EXPECT_EQ(user->FSession.FlashReadState, 3);
  EXPECT_TRUE(user->FReported.SerialNumberKnown);
  EXPECT_EQ(user->FReported.SerialNumberValue, 0x0004A3F7);
  EXPECT_EQ(user->FSession.FlashData.Get(), flash);
  EXPECT_TRUE(user->ClosePort());
}

// The reader continues a flash read only while one waits for its data; the
// user's thread may end it at any moment (1 -> 0), and the reader must then
// not start a new one: that would write 85 40 under the read step.
TEST_F(UsbColdfireReaderTest, TheReaderNeverStartsAFlashReadThatTheUserEnded) {
  Start(1);
  TQZ_UsbDevice* u1 = users_[0].get();
  u1->FReported.FirmwareVersionNumber = 64;
  std::atomic<bool> stop{false};
  std::thread user([&] {
    while (!stop) {
      u1->FSession.FlashReadState = 1;
      u1->FSession.FlashReadState = 0;
    }
  });
  const std::string flash(76, '\x5A');
  for (int i = 0; i < 300; ++i) {
    Send(TCf::NoUserBlock(flash, TCf::kToolsData));
    thread_->ReadCDCBlock();
  }
  stop = true;
  user.join();
  const std::string text = log_.Written();
  EXPECT_EQ(text.find("TQZ_BaseDevice.ReadFlash status=0"), std::string::npos);
  EXPECT_EQ(text.find("ReadFlash Block1 failed"), std::string::npos);
}

}  // namespace
