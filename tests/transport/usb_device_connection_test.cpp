// Opening and closing a USB device against the simulated ESP device: the
// first commands, tools mode (the test thread sends and reads), several users
// on one thread, the thread list, and the recovery when the device vanishes
// and comes back.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <tuple>
#include <vector>

#include "esp_report_builder.h"
#include "manual_clock.h"
#include "usb_thread_fixture.h"
#include "usb_thread_list.h"
#include "wait_hook_steps.h"
#include "wait_until.h"

using namespace qz_test;

namespace {

class UsbDeviceConnectionTest : public TUsbThreadFixture {
 protected:
  UsbDeviceConnectionTest() { read_timeout_ms_ = 20; }
  void TearDown() override {
    users_.clear();  // closes them: their threads end with them
    EXPECT_EQ(TQZ_UsbThreadList::Count(), 0);
    TUsbThreadFixture::TearDown();
  }
  bool Open(TQZ_UsbDevice* user) {
    std::string error;
    const bool ok = user->OpenPort(error);
    if (!ok) ADD_FAILURE() << error;
    return ok;
  }
  // The user of Slot, its hardware features known (its open asks for none),
  // opened and seated: its login answered and its slot given.
  void SeatUser(TQZ_UsbDevice*& user, int Slot) {
    user = User(Slot);
    user->FReported.HardFeature32 = 0x1;
    ASSERT_TRUE(Open(user));
    ASSERT_TRUE(WaitUntil(
        [&] { return user->FSession.CFUserID == Slot && user->FSession.CmdResponse == crt_none; }));
  }
  void SeatTwoUsers(TQZ_UsbDevice*& u1, TQZ_UsbDevice*& u2) {
    ASSERT_NO_FATAL_FAILURE(SeatUser(u1, 1));
    ASSERT_NO_FATAL_FAILURE(SeatUser(u2, 2));
  }
  // Two users: the first seated, the second made but not opened.
  void FirstOfTwoOpened(TQZ_UsbDevice*& u1, TQZ_UsbDevice*& u2) {
    ASSERT_NO_FATAL_FAILURE(SeatUser(u1, 1));
    u2 = User(2);
    u2->FReported.HardFeature32 = 0x1;
  }
};

TEST_F(UsbDeviceConnectionTest, ToolsModeSendsAndReadsOnTheCallersThread) {
  ScopedManualClock clock;
  TQZ_UsbDevice* user = User(1);
  user->SetUp().UserID = 255;
  ASSERT_TRUE(Open(user));
  EXPECT_EQ(model_->Wire(), (std::vector<std::string>{Bytes({0xBE}), Bytes({0x85, 0x10})}));
  EXPECT_EQ(user->Session()->LoginState, registered);
  // The first version request of a fresh ESP object is dropped, the next sent.
  EXPECT_TRUE(user->DeviceWrite(Bytes({0x01})));
  EXPECT_TRUE(user->DeviceWrite(Bytes({0x01})));
  EXPECT_EQ(model_->Wire().back(), Bytes({0x01}));
  EXPECT_EQ(model_->Wire().size(), 3u);

  // A read finds nothing buffered and runs one read step itself.
  const std::string version = model_->NextReport(1, TSimEspCdcModel::Version("VRX2 1.09"));
  device_->SendIn(kSimCdcBulkIn, version);
  std::string got;
  user->DevicePeek(got, static_cast<int32_t>(version.size()));
  EXPECT_EQ(got, version);

  // A second connection is refused while tools mode holds the device.
  TQZ_UsbDevice* other = User(2);
  std::string error;
  EXPECT_FALSE(other->OpenPort(error));
  EXPECT_EQ(error, "No other USB connection allowed");

  EXPECT_TRUE(user->ClosePort());
  const auto wire = model_->Wire();
  // Tools mode off, then the stop behind the user's switch.
  EXPECT_EQ(
      std::vector<std::string>(wire.end() - 3, wire.end()),
      (std::vector<std::string>{Bytes({0x85, 0x11}), Bytes({0x85, 0x28}), Bytes({0x85, 0x60})}));
  EXPECT_EQ(user->UsbThread.load(), nullptr);
  EXPECT_EQ(TQZ_UsbThreadList::Count(), 0);
}

TEST_F(UsbDeviceConnectionTest, TwoUsersShareOneThreadAndLogIn) {
  tools_mode_ = false;
  model_->SetAnswerLogin(true);
  TQZ_UsbDevice* u1 = User(1);
  TQZ_UsbDevice* u2 = User(2);
  u1->FReported.HardFeature32 = 0x1;  // known: no hardware-feature request
  // The open leaves the login's answer awaited until the device gives it.
  model_->HoldLoginAnswers(true);
  ASSERT_TRUE(Open(u1));
  EXPECT_EQ(u1->FSession.CmdResponse, crt_login);
  ASSERT_TRUE(WaitUntil([&] { return model_->HeldLogins() == 1; }));
  EXPECT_EQ(u1->FSession.CmdResponse, crt_login);
  model_->ReleaseLoginAnswers(*device_);
  ASSERT_TRUE(WaitUntil([&] { return u1->FSession.CmdResponse == crt_none; }));
  EXPECT_EQ(u1->Session()->LoginState, registered);
  EXPECT_EQ(u1->FSession.CFUserID, 1);

  ASSERT_TRUE(Open(u2));
  EXPECT_EQ(u2->UsbThread.load(), u1->UsbThread.load());
  EXPECT_EQ(TQZ_UsbThreadList::Count(), 1);
  ASSERT_TRUE(WaitUntil([&] { return u2->FSession.CFUserID == 2; }));  // set last at registration
  EXPECT_EQ(u2->Session()->LoginState, registered);
  // Each user's version report reaches its own receive buffer; the worker
  // delivers it after the registration.
  EXPECT_TRUE(WaitUntil([&] { return u1->ReceiveBuffer->Count() > 0; }));
  EXPECT_TRUE(WaitUntil([&] { return u2->ReceiveBuffer->Count() > 0; }));

  // The first to leave sends its stop behind its switch; the thread stays.
  EXPECT_TRUE(u1->ClosePort());
  EXPECT_EQ(u1->UsbThread.load(), nullptr);
  EXPECT_EQ(TQZ_UsbThreadList::Count(), 1);
  EXPECT_EQ(u2->GetThreadOwner(), u2);
  EXPECT_TRUE(u2->ClosePort());
  EXPECT_EQ(TQZ_UsbThreadList::Count(), 0);
  const auto commands = model_->UserCommands();
  EXPECT_NE(std::find(commands.begin(), commands.end(),
                      TSimEspCdcModel::TUserCommand{1, Bytes({0x85, 0x60})}),
            commands.end());
  EXPECT_NE(std::find(commands.begin(), commands.end(),
                      TSimEspCdcModel::TUserCommand{2, Bytes({0x85, 0x60})}),
            commands.end());
}

// A user opens while the last user of the device closes. It either joins
// the thread before that one leaves (the thread stays for it) or gets a
// thread of its own; it is never handed a thread that is ending.
TEST_F(UsbDeviceConnectionTest, AUserOpeningBesideTheLastOneClosingGetsALiveThread) {
  tools_mode_ = false;
  read_timeout_ms_ = 100;
  model_->SetAnswerLogin(true);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    users_.clear();
    ASSERT_EQ(TQZ_UsbThreadList::Count(), 0);
    TQZ_UsbDevice* u1 = nullptr;
    TQZ_UsbDevice* u2 = nullptr;
    ASSERT_NO_FATAL_FAILURE(FirstOfTwoOpened(u1, u2));
    const auto earlier = model_->UserCommands();
    const auto round0_stops = std::count(earlier.begin(), earlier.end(),
                                         TSimEspCdcModel::TUserCommand{1, Bytes({0x85, 0x60})});
    std::thread closing([&] { u1->ClosePort(); });
    // The open comes at some moment of the close: once the device has taken
    // its stop (the leave follows), or some milliseconds later (the thread
    // ends).
    const TSimEspCdcModel::TUserCommand stop{1, Bytes({0x85, 0x60})};
    ASSERT_TRUE(WaitUntil([&] {
      const auto sent = model_->UserCommands();
      return std::count(sent.begin(), sent.end(), stop) > round0_stops;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 25));
    const bool opened = Open(u2);
    closing.join();
    ASSERT_TRUE(opened);
    ASSERT_EQ(TQZ_UsbThreadList::Count(), 1);
    TQZ_UsbThread* thread = u2->UsbThread.load();
    ASSERT_NE(thread, nullptr) << "the open was handed an ending thread";
    EXPECT_FALSE(thread->Terminated());
    EXPECT_TRUE(thread->HasUser(u2));
    // It asks for any slot: the device gives it the one the stop freed.
    ASSERT_TRUE(WaitUntil([&] { return u2->FSession.CFUserID == 1; }));
    EXPECT_TRUE(u2->ClosePort());
  }
}

// A user logs in on a device slow to answer it, with a command of its own
// waiting for that answer. Another user's commands are not held by that
// wait: a close gets its stop out while the answer is still held back,
// without running out its stop-wait budget (20 passes of 100 ms at this read
// time-out), and a plain command is taken by the device for its own user
// although the login moved the channel. Once the answer comes, the new
// user's command reaches it as its own, after the first user's.
TEST_F(UsbDeviceConnectionTest, AnotherUsersLoginWaitHoldsNoCommandOfTheFirst) {
  tools_mode_ = false;
  read_timeout_ms_ = 200;
  model_->SetAnswerLogin(true);
  using TTaken = TSimEspCdcModel::TUserCommand;
  size_t from = 0;  // this round's commands only
  auto taken = [&](const TTaken& c) {
    const auto all = model_->TakenCommands();
    return std::find(all.begin() + static_cast<ptrdiff_t>(std::min(from, all.size())), all.end(),
                     c) != all.end();
  };
  for (const bool close_first : {true, false}) {
    SCOPED_TRACE(close_first ? "the first user closes" : "the first user sends a command");
    users_.clear();
    ASSERT_EQ(TQZ_UsbThreadList::Count(), 0);
    from = model_->TakenCommands().size();
    TQZ_UsbDevice* u1 = nullptr;
    TQZ_UsbDevice* u2 = nullptr;
    ASSERT_NO_FATAL_FAILURE(FirstOfTwoOpened(u1, u2));
    model_->HoldLoginAnswers(true);
    ASSERT_TRUE(Open(u2));
    ASSERT_TRUE(WaitUntil([&] { return model_->HeldLogins() == 1; }));
    const std::string own = Bytes({0x70, 0x32});
    ASSERT_TRUE(u2->DeviceWrite(own));  // waits for u2's login answer
    if (close_first) {
      EXPECT_TRUE(u1->ClosePort());
      EXPECT_TRUE(taken(TTaken{1, Bytes({0x85, 0x60})}));
      EXPECT_EQ(model_->HeldLogins(), 1) << "the close waited for another user's login answer";
      EXPECT_EQ(log_.Written().find("CDCClose MultiUSB wait StopSent, retry(0)"), std::string::npos)
          << "the close ran out its budget";
    } else {
      const std::string first = Bytes({0x70, 0x31});
      ASSERT_TRUE(u1->DeviceWrite(first));
      EXPECT_TRUE(WaitUntil([&] {
        return taken(TTaken{1, first});
      })) << "the command went to the user logging in, or not at all";
      EXPECT_FALSE(taken(TTaken{2, first}));
    }
    model_->ReleaseLoginAnswers(*device_);
    ASSERT_TRUE(WaitUntil([&] { return u2->FSession.CFUserID == 2; }));
    EXPECT_TRUE(WaitUntil([&] { return taken(TTaken{2, own}); }));
    {
      // The first user's command or stop went out before the new user's.
      const auto all = model_->TakenCommands();
      const auto at = [&](const TTaken& c) {
        return std::find(all.begin() + static_cast<ptrdiff_t>(std::min(from, all.size())),
                         all.end(), c);
      };
      EXPECT_LT(at(close_first ? TTaken{1, Bytes({0x85, 0x60})} : TTaken{1, Bytes({0x70, 0x31})}),
                at(TTaken{2, own}));
    }
    EXPECT_TRUE(u2->ClosePort());
    if (!close_first) {
      EXPECT_TRUE(u1->ClosePort());
    }
  }
}

TEST_F(UsbDeviceConnectionTest, AUserWithoutASlotIsGivenAFreeOne) {
  tools_mode_ = false;
  model_->SetAnswerLogin(true);
  TQZ_UsbDevice* u1 = nullptr;
  ASSERT_NO_FATAL_FAILURE(SeatUser(u1, 1));
  TQZ_UsbDevice* any = User(2);
  any->SetUp().UserID = 255;  // asks for no slot: the device picks one
  ASSERT_TRUE(Open(any));
  ASSERT_TRUE(WaitUntil([&] { return any->FSession.CFUserID == 2; }));
  EXPECT_EQ(any->Session()->LoginState, registered);
  EXPECT_EQ(u1->FSession.CFUserID, 1);
  EXPECT_TRUE(any->ClosePort());
  EXPECT_TRUE(u1->ClosePort());
}

TEST_F(UsbDeviceConnectionTest, TheDeviceVanishesAndComesBack) {
  tools_mode_ = false;
  read_timeout_ms_ = 100;  // the silence limit stays well above the test's pauses
  model_->SetAnswerLogin(true);
  // A device on its own supply: leaving the bus does not restart it, so its
  // stream goes on where it stopped.
  model_->SetSelfPowered(true);
  TQZ_UsbDevice* u1 = User(1);
  u1->FReported.HardFeature32 = 0x1;
  u1->SetRecoverMode(1);  // the caller asks for recovery
  ASSERT_TRUE(Open(u1));
  ASSERT_TRUE(WaitUntil([&] { return u1->FSession.CmdResponse == crt_none; }));
  model_->SendReport(*device_, 1, EspReportBuilder(0x01).Value(7));
  ASSERT_TRUE(WaitUntil([&] { return u1->Session()->RepeatAddress == model_->BufferPtr(); }));
  const uint32_t resume_at = u1->Session()->RepeatAddress;

  // Gone: the worker's read fails, the next check finds it ended and cannot reopen.
  bed_.Remove(device_);
  ASSERT_TRUE(WaitUntil([&] { return u1->CheckThreadEnd(); }));
  EXPECT_EQ(u1->UsbThread.load(), nullptr);
  EXPECT_EQ(u1->FResult.LastResult, QZ_DeviceNotConnected);
  EXPECT_TRUE(u1->Session()->RecoverNeeded);
  EXPECT_TRUE(u1->CheckThreadEnd());  // still gone: tries again, stays not connected
  EXPECT_EQ(u1->FResult.LastResult, QZ_DeviceNotConnected);

  // Back on its port: the next check reopens and asks the device to repeat
  // from where it stopped.
  TSimUsbSpec spec = device_->Spec();
  device_ = bed_.Add(spec, device_->Port());
  device_->SetModel(model_);
  ASSERT_TRUE(u1->CheckThreadEnd());
  ASSERT_NE(u1->UsbThread.load(), nullptr);
  EXPECT_TRUE(u1->Session()->IsReconnected);
  std::string repeat = Bytes({0x04, 0x73});
  for (int shift = 24; shift >= 0; shift -= 8) repeat += static_cast<char>(resume_at >> shift);
  ASSERT_TRUE(
      WaitUntil([&] { return !model_->Wire().empty() && model_->Wire().back() == repeat; }));

  // The stream resumes at the expected address: the transmission is back.
  model_->SendReport(*device_, 1, EspReportBuilder(0x01).Value(8));
  // The worker clears the flag, then sets the result and its text last.
  ASSERT_TRUE(
      WaitUntil([&] { return u1->FResult.ErrorText.Get() == "Data transmission recovered"; }));
  EXPECT_FALSE(u1->Session()->IsReconnected);
  EXPECT_EQ(u1->FResult.LastResult, QZ_No_Err_Recovered);
}

TEST_F(UsbDeviceConnectionTest, ReportsThatTheDevicesTimingCutsAnywhereArriveWhole) {
  tools_mode_ = false;
  read_timeout_ms_ = 100;
  model_->SetAnswerLogin(true);
  // 50 bytes every millisecond: reads end inside reports, and a read may
  // hold the end of one report and the start of the next.
  auto stream =
      std::make_shared<TSimInStream>(device_, kSimCdcBulkIn, 50, std::chrono::milliseconds(1));
  model_->SetStream(stream);
  TQZ_UsbDevice* u1 = nullptr;
  ASSERT_NO_FATAL_FAILURE(SeatUser(u1, 1));
  // The greeting ends with the version report, which arrives whole: once it
  // is in the buffer, no byte of the greeting is still on its way.
  ASSERT_TRUE(WaitUntil([&] {
    std::string buffered;
    u1->ReceiveBuffer->PeekAnsiString(buffered, u1->ReceiveBuffer->Count());
    return buffered.find("VRX2 Sim") != std::string::npos;
  }));
  u1->ReceiveBuffer->CheckBufferCleared();
  u1->ReceiveBuffer->Clear();
  u1->ReceiveBuffer->CheckBufferCleared();
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    EspReportBuilder report(0x01);
    for (int v = 0; v <= i % 9; ++v) report.Value(i * 16 + v);
    const std::string bytes = model_->NextReport(1, report);
    expected += bytes;
    stream->Write(bytes);
  }
  ASSERT_TRUE(WaitUntil([&] { return u1->ReceiveBuffer->Count() >= expected.size(); }));
  std::string got;
  u1->ReceiveBuffer->PeekAnsiString(got, u1->ReceiveBuffer->Count());
  EXPECT_EQ(got, expected);
  model_->SetStream(nullptr);
}

TEST_F(UsbDeviceConnectionTest, AVanishedDeviceIsNotConnectedNotInUse) {
  tools_mode_ = false;
  TQZ_UsbDevice* u1 = User(1);
  bed_.Remove(device_);
  std::string error;
  EXPECT_FALSE(u1->OpenPort(error));
  EXPECT_EQ(u1->FResult.LastResult, QZ_DeviceNotConnected);
  EXPECT_EQ(error.find("already in use"), std::string::npos) << error;
  EXPECT_EQ(u1->UsbThread.load(), nullptr);
}

TEST_F(UsbDeviceConnectionTest, TheDeviceRefusesAHeldSlotAndAFifthUser) {
  tools_mode_ = false;
  model_->SetAnswerLogin(true);
  std::vector<TQZ_UsbDevice*> users;
  for (int n = 1; n <= 4; ++n) {
    users.push_back(User(n));
    users.back()->FReported.HardFeature32 = 0x1;
    ASSERT_TRUE(Open(users.back()));
    ASSERT_TRUE(WaitUntil([&] { return users.back()->Session()->LoginState == registered; })) << n;
  }
  // Slot 2 is held: BE 01 is refused, and so is a bare BE on a full device.
  TQZ_UsbDevice* held = User(2);
  held->SetUp().UserID = 2;
  TQZ_UsbDevice* fifth = User(1);
  for (TQZ_UsbDevice* refused : {held, fifth}) {
    refused->FReported.HardFeature32 = 0x1;
    ASSERT_TRUE(Open(refused));
    EXPECT_TRUE(WaitUntil([&] { return refused->Session()->TooManyUsers.load(); }));
    EXPECT_NE(refused->Session()->LoginState, registered);
  }
  for (TQZ_UsbDevice* user : users) EXPECT_FALSE(user->Session()->TooManyUsers);
  // A refused user holds no slot: its close sends no user command, which
  // the channel would carry to another user.
  const size_t before = model_->TakenCommands().size();
  EXPECT_TRUE(held->ClosePort());
  EXPECT_TRUE(fifth->ClosePort());
  const auto taken = model_->TakenCommands();
  EXPECT_EQ(
      std::vector<TSimUserCommand>(taken.begin() + static_cast<ptrdiff_t>(before), taken.end()),
      std::vector<TSimUserCommand>{});
}

TEST_F(UsbDeviceConnectionTest, AnUnplugWhileTheWorkerReadsIsNotConnectedOnEveryPath) {
  // Long enough that no case meets the silence limit first.
  read_timeout_ms_ = 500;
  struct Case {
    const char* name;
    bool tools;
    bool logged_in;  // the device answers the login
    bool command;    // a command waits for its answer
  };
  const Case cases[] = {
      {"waiting for the login answer", false, false, false},
      {"a command waits for its answer", false, true, true},
      {"plain reading", false, true, false},
      {"tools mode", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    users_.clear();
    if (device_->Gone()) {
      TSimUsbSpec spec;
      spec.Kind = TSimUsbKind::EspCdc;
      spec.VID = Ids().VID;
      spec.PID = Ids().PID;
      spec.Serial = "1A2B_Lab";
      device_ = bed_.Add(spec);
      model_ = std::make_shared<TSimEspCdcModel>();
      device_->SetModel(model_);
    }
    model_->SetAnswerLogin(c.logged_in);
    tools_mode_ = c.tools;
    TQZ_UsbDevice* user = User(1);
    user->FReported.HardFeature32 = 0x1;  // known: no hardware-feature request
    ASSERT_TRUE(Open(user));
    if (c.logged_in && !c.tools) {
      ASSERT_TRUE(WaitUntil([&] { return user->Session()->LoginState == registered; }));
    }
    if (c.command) {
      EXPECT_TRUE(user->DeviceWrite(Bytes({0x01})));
    }
    bed_.Remove(device_);
    // The consumer's reads find the end of the stream (in tools mode they
    // run the read step themselves).
    ASSERT_TRUE(WaitUntil([&] {
      user->ReceiveBuffer->Clear();
      std::string got;
      user->DevicePeek(got, 1);
      return user->FResult.LastResult == QZ_DeviceNotConnected ||
             user->FResult.LastResult == QZ_HardwareFault;
    }));
    EXPECT_EQ(user->FResult.LastResult, QZ_DeviceNotConnected) << user->FResult.ErrorText.Get();
    EXPECT_EQ(user->FResult.ErrorText.Get().find("hardware"), std::string::npos)
        << user->FResult.ErrorText.Get();
  }
}

TEST_F(UsbDeviceConnectionTest, AnOpenRefusedForLackOfPermissionSaysSoABusyOneIsInUse) {
  tools_mode_ = false;
  struct Case {
    const char* name;
    bool denied;  // else another program holds the interface
    std::string text;
  };
  const std::string prefix = "Error open Q+Z device \"" + User(1)->GetDisplayName() + "\": ";
  const Case cases[] = {
      {"no permission", true,
       prefix + "no permission to open the USB device: install the udev rule "
                "packaging/60-qz-vrx2-uploader.rules as the README says and plug the device in "
                "again"},
      {"busy", false, prefix + "USB device is already in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    device_->SetAccessDenied(c.denied);
    device_->SetClaimBusy(!c.denied);
    TQZ_UsbDevice* user = User(1);
    std::string error;
    bool opened = true;
    std::thread as_a_user([&] {
      TNoFileAccessOverride no_override;
      opened = user->OpenPort(error);
    });
    as_a_user.join();
    EXPECT_FALSE(opened);
    EXPECT_EQ(error, c.text);
    EXPECT_EQ(user->FResult.ErrorText.Get(), c.text);
    EXPECT_EQ(user->UsbThread.load(), nullptr);
  }
  device_->SetAccessDenied(false);
  device_->SetClaimBusy(false);
}

TEST_F(UsbDeviceConnectionTest, AnIdleOpenDeviceCostsNoMeasurableCpu) {
  tools_mode_ = false;
  read_timeout_ms_ = 100;
  model_->SetAnswerLogin(true);
  TQZ_UsbDevice* u1 = User(1);
  u1->FReported.HardFeature32 = 0x1;
  u1->FReported.ReferenceClockError = true;  // silence never ends the thread here
  ASSERT_TRUE(Open(u1));
  ASSERT_TRUE(WaitUntil([&] { return u1->FSession.CmdResponse == crt_none; }));
  auto cpu_ms = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
           (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
  };
  const double before = cpu_ms();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const double used = cpu_ms() - before;
  std::cout << "idle CPU of an open ESP device (worker, simulator included): " << used
            << " ms per s\n";
  // Under umockdev the device node always polls ready, so libusb reaps in
  // the test bed's 1 ms steps while a bulk read waits: most of this figure is
  // the simulator's. A worker that spun without waiting in its reads would
  // take a whole core.
  EXPECT_LT(used, 800.0);
  EXPECT_FALSE(u1->CheckThreadEnd());
}

TEST_F(UsbDeviceConnectionTest, AnOwnerFreeingItsEndedThreadLeavesNoUserPointingAtIt) {
  tools_mode_ = false;
  model_->SetAnswerLogin(true);
  TQZ_UsbDevice* u1 = User(1);
  TQZ_UsbDevice* u2 = User(2);
  u1->FReported.HardFeature32 = 0x1;
  ASSERT_TRUE(Open(u1));
  ASSERT_TRUE(Open(u2));
  ASSERT_TRUE(WaitUntil([&] { return u2->FSession.CFUserID == 2; }));
  bed_.Remove(device_);
  ASSERT_TRUE(WaitUntil([&] { return u1->CheckThreadEnd(); }));
  EXPECT_EQ(u2->UsbThread.load(), nullptr);
  EXPECT_TRUE(u2->Session()->IsSlave);
  EXPECT_TRUE(u2->CheckThreadEnd());  // no thread left to look at
}

TEST_F(UsbDeviceConnectionTest, ACloseInOrderLeavesNoError) {
  tools_mode_ = false;
  read_timeout_ms_ = 100;  // the silence limit (3 s) stays well above the test's pauses
  model_->SetAnswerLogin(true);
  TQZ_UsbDevice* u1 = nullptr;
  ASSERT_NO_FATAL_FAILURE(SeatUser(u1, 1));
  EXPECT_TRUE(u1->ClosePort());
  EXPECT_EQ(u1->UsbThread.load(), nullptr);
  EXPECT_EQ(u1->FResult.LastResult, QZ_No_Err);
  EXPECT_EQ(u1->FResult.ErrorText.Get(), "");
}

TEST_F(UsbDeviceConnectionTest, AFreshOpenForgetsTheRecoveryOfAnEarlierSession) {
  TQZ_UsbDevice* user = User(1);
  ASSERT_TRUE(Open(user));
  // A recovery in tools mode reopens and waits for a heartbeat that never
  // comes there; then the session ends.
  user->RecoverFromUSBError();
  ASSERT_TRUE(user->Session()->IsReconnected);
  EXPECT_TRUE(user->ClosePort());

  ASSERT_TRUE(Open(user));
  EXPECT_FALSE(user->Session()->IsReconnected);
  const std::string report = model_->NextReport(1, EspReportBuilder(0x01).Value(3));
  device_->SendIn(kSimCdcBulkIn, report);
  std::string got;
  user->DevicePeek(got, static_cast<int32_t>(report.size()));
  EXPECT_EQ(got, report);
  // The device's first answer is no "recovered" result of the old session.
  EXPECT_EQ(user->FResult.LastResult, QZ_No_Err);
  EXPECT_EQ(user->FResult.ErrorText.Get(), "");
}

// A recovery after a reconnect that brought nothing back cannot send its
// stop on the ended thread: its new login asks the device for the slot the
// user still holds, and the device refuses it. The user is refused, yet the
// slot it was given is its own: the session's close frees it, switched to
// that slot; also when the device takes no byte of that close until the
// host's reset, on a connection of its own.
class UsbRefusedReloginTest : public UsbDeviceConnectionTest,
                              public ::testing::WithParamInterface<bool> {};

TEST_P(UsbRefusedReloginTest, AUserRefusedAtItsReloginStillFreesTheSlotItWasGiven) {
  model_->SetAnswerLogin(true);
  TQZ_UsbDevice* user = User(1);
  ASSERT_TRUE(Open(user));
  std::string got;
  ASSERT_TRUE(WaitUntil([&] {
    user->DevicePeek(got, 1);
    return user->FSession.CFUserID == 1;
  }));
  ASSERT_EQ(model_->SeatedUsers(), std::vector<int>{1});
  // The first refused write: the recovery asks the device to repeat.
  device_->StallNext(device_->BulkOutEndpoint());
  EXPECT_FALSE(user->DeviceWrite(Bytes({0x85, 0x45, 0x69, 0x00})));
  ASSERT_TRUE(user->Session()->IsReconnected);
  // The second: the recovery logs in again, to slot 1.
  device_->StallNext(device_->BulkOutEndpoint());
  EXPECT_FALSE(user->DeviceWrite(Bytes({0x85, 0x45, 0x69, 0x01})));
  ASSERT_EQ(model_->Wire().back(), Bytes({0xBE, 0x00}));
  ASSERT_TRUE(WaitUntil([&] {
    user->DevicePeek(got, 1);
    return user->Session()->TooManyUsers.load();
  }));
  ASSERT_EQ(model_->SeatedUsers(), std::vector<int>{1});
  const bool cut = GetParam();
  if (cut) device_->LimitOutUntilReset(0);
  const size_t before = model_->TakenCommands().size();
  user->ClosePort();
  EXPECT_EQ(model_->SeatedUsers(), std::vector<int>{}) << "the user is left logged on";
  const auto taken = model_->TakenCommands();
  EXPECT_EQ(
      std::vector<TSimUserCommand>(taken.begin() + static_cast<ptrdiff_t>(before), taken.end()),
      (std::vector<TSimUserCommand>{{1, Bytes({0x85, 0x11})}, {1, Bytes({0x85, 0x60})}}))
      << "the stop reached another user, or none";
  EXPECT_EQ(TQZ_UsbThreadList::Count(), 0);
}

INSTANTIATE_TEST_SUITE_P(Closes, UsbRefusedReloginTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Cut" : "Whole"; });

// The close waits for the thread within a budget of 100-ms passes: 2 per
// 100 ms of read time-out for a Coldfire device, 10 for an ESP one, and one
// more. A device that keeps sending keeps the thread from ending.
// A close case: the device, its read time-out, and how many passes or steps
// of the close the case expects.
struct TCloseCase {
  bool coldfire;
  int32_t read_timeout_ms;
  int count;
};
void PrintTo(const TCloseCase& c, std::ostream* os) {
  *os << (c.coldfire ? "Coldfire, " : "ESP, ") << c.read_timeout_ms << " ms";
}
std::string CloseCaseName(const ::testing::TestParamInfo<TCloseCase>& info) {
  return std::string(info.param.coldfire ? "Coldfire" : "Esp") +
         std::to_string(info.param.read_timeout_ms) + "ms";
}

class UsbCloseCaseTest : public UsbDeviceConnectionTest,
                         public ::testing::WithParamInterface<TCloseCase> {
 protected:
  UsbCloseCaseTest() {
    coldfire_ = GetParam().coldfire;
    read_timeout_ms_ = GetParam().read_timeout_ms;
    tools_mode_ = false;
  }
};

class UsbCloseBudgetTest : public UsbCloseCaseTest {};

TEST_P(UsbCloseBudgetTest, TheCloseWaitsForTheThreadWithinItsBudget) {
  if (!coldfire_) model_->SetAnswerLogin(true);
  TQZ_UsbDevice* u1 = User(1);
  u1->FReported.HardFeature32 = 0x1;
  ASSERT_TRUE(Open(u1));
  TQZ_UsbThread* thread = u1->UsbThread;
  ASSERT_TRUE(WaitUntil([&] { return !thread->checkMissingDisconnects; }));
  // The device has the next block or report ready at every read, the stop
  // notwithstanding, however late its host reads.
  device_->FillIn(kSimCdcBulkIn, [this] {
    return coldfire_ ? coldfire_model_->UserBlock(1, "data")
                     : model_->NextReport(1, EspReportBuilder(0x01).Value(9));
  });
  u1->ClosePort();
  const bool attached = u1->UsbThread.load() != nullptr;
  device_->FillIn(kSimCdcBulkIn, nullptr);
  const std::string text = log_.Written();
  int passes = 0;
  for (size_t at = text.find("Thread still running, retry("); at != std::string::npos;
       at = text.find("Thread still running, retry(", at + 1)) {
    ++passes;
  }
  EXPECT_EQ(passes, GetParam().count);
  EXPECT_NE(text.find("Thread still running, retry(0) wait..."), std::string::npos);
  if (coldfire_) {
    EXPECT_TRUE(attached);  // a later check frees it
  } else {
    EXPECT_FALSE(attached);
    EXPECT_NE(text.find("TQZ_UsbDevice.CDCClose: thread <> nil -> terminate"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Devices, UsbCloseBudgetTest,
                         ::testing::Values(TCloseCase{false, 100, 11}, TCloseCase{true, 200, 5}),
                         CloseCaseName);

// A close takes its turn at the device between the worker's transfers: what
// it asks of the thread (whether the device is open, as every close asks
// first) waits for the one transfer under way, never behind the worker's next
// ones, however soon the worker takes the device again. The device holds
// each read until the closer waits and then ends it with an empty transfer,
// after which the worker reads again at once.
class UsbCloseTurnTest : public UsbDeviceConnectionTest,
                         public ::testing::WithParamInterface<bool> {
 protected:
  UsbCloseTurnTest() {
    coldfire_ = GetParam();
    tools_mode_ = false;
    read_timeout_ms_ = 3000;  // no read ends unless the device ends it
  }
  size_t Reads() { return device_->SubmittedUrbs(kSimCdcBulkIn); }
  bool Reading() { return device_->PendingUrbs(kSimCdcBulkIn) == 1; }
  // Ends every read the worker begins until `done`.
  void EndReadsUntil(const std::atomic<bool>& done) {
    while (!done) {
      const size_t read = Reads();
      if (WaitUntil([&] { return done || Reading(); }) && !done) {
        device_->SendIn(kSimCdcBulkIn, std::string());
        WaitUntil([&] { return done || Reads() > read; });
      }
    }
  }
};

TEST_P(UsbCloseTurnTest, ACloseWaitsForOneTransferAtMost) {
  coldfire_ ? coldfire_model_->SetAnswerCommands(true) : model_->SetAnswerLogin(true);
  TQZ_UsbDevice* u1 = User(1);
  u1->FReported.HardFeature32 = 0x1;
  ASSERT_TRUE(Open(u1));
  TQZ_UsbThread* thread = u1->UsbThread;
  ASSERT_TRUE(WaitUntil([&] {
    return !thread->checkMissingDisconnects && thread->GetCommandCount() == 0 &&
           u1->FSession.CmdResponse == crt_none;
  }));
  // Fewer rounds than the empty reads that end a Coldfire device's thread.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ASSERT_TRUE(WaitUntil([&] { return Reading(); }));
    const size_t running = Reads();
    std::atomic<bool> through{false};
    std::thread closer([&] {
      EXPECT_TRUE(thread->GetUSBOpened());
      through = true;
    });
    EXPECT_TRUE(WaitUntil([&] { return thread->TransferWaiters() > 0; }));
    device_->SendIn(kSimCdcBulkIn, std::string());
    // Once the worker's next read is under way, the closer waits no more.
    ASSERT_TRUE(WaitUntil([&] { return Reads() > running && Reading(); }));
    EXPECT_EQ(thread->TransferWaiters(), 0) << "the close waits behind the worker's next read";
    EndReadsUntil(through);
    closer.join();
  }
  std::atomic<bool> closed{false};
  std::thread closing([&] {
    EXPECT_TRUE(u1->ClosePort());
    closed = true;
  });
  EndReadsUntil(closed);
  closing.join();
}

INSTANTIATE_TEST_SUITE_P(Devices, UsbCloseTurnTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Coldfire" : "Esp"; });

}  // namespace

namespace {

// How the worker's end reaches the user, and the log-off where no recovery
// resumes the stream: a device that falls silent does not send measurement
// data (nothing was written that failed); a write it cuts short or refuses
// is a failed write, and the log-off reaches the device whole, after the
// reset that clears the cut frame; a malformed report header (ESP) is data
// lost, not silence.
enum class TThreadEnd { silence, cutWrite, refusedWrite, malformed };
struct TThreadEndCase {
  bool coldfire;
  TThreadEnd end;
};
std::string EndName(TThreadEnd end) {
  switch (end) {
    case TThreadEnd::silence:
      return "Silence";
    case TThreadEnd::cutWrite:
      return "CutWrite";
    case TThreadEnd::malformed:
      return "Malformed";
    case TThreadEnd::refusedWrite:
      break;
  }
  return "RefusedWrite";
}
void PrintTo(const TThreadEndCase& c, std::ostream* os) {
  *os << (c.coldfire ? "Coldfire, " : "ESP, ") << EndName(c.end);
}

class UsbThreadEndTest : public UsbDeviceConnectionTest,
                         public ::testing::WithParamInterface<TThreadEndCase> {
 protected:
  UsbThreadEndTest() {
    coldfire_ = GetParam().coldfire;
    tools_mode_ = false;
  }
  std::vector<TSimUserCommand> UserCommands() {
    return coldfire_ ? coldfire_model_->UserCommands() : model_->UserCommands();
  }
};

TEST_P(UsbThreadEndTest, EachEndIsReportedByItsOwnCauseAndTheUserLogsOff) {
  if (coldfire_) {
    coldfire_model_->SetAnswerCommands(true);
  } else {
    model_->SetAnswerLogin(true);
  }
  TQZ_UsbDevice* u1 = nullptr;
  ASSERT_NO_FATAL_FAILURE(SeatUser(u1, 1));
  TQZ_UsbThread* thread = u1->UsbThread;
  ASSERT_TRUE(WaitUntil([&] { return !thread->checkMissingDisconnects; }));
  // A first command points the channel at the user: the command cut below
  // is written without a switch in front.
  const size_t ready = UserCommands().size();
  ASSERT_TRUE(u1->DeviceWrite(Bytes({0x70, 0x30})));
  ASSERT_TRUE(WaitUntil([&] { return UserCommands().size() > ready; }));
  ASSERT_TRUE(WaitUntil([&] { return thread->GetCommandCount() == 0; }));
  const int resets = device_->Resets();
  const std::string command = Bytes({0x70, 0x31, 0x32, 0x33});
  if (GetParam().end == TThreadEnd::cutWrite) {
    device_->LimitOut(3);  // the device takes 3 of the 5 bytes and then stalls
    ASSERT_TRUE(u1->DeviceWrite(command));
  } else if (GetParam().end == TThreadEnd::refusedWrite) {
    device_->StallNext(device_->BulkOutEndpoint());
    ASSERT_TRUE(u1->DeviceWrite(command));
  } else if (GetParam().end == TThreadEnd::malformed) {
    device_->SendIn(kSimCdcBulkIn, "junk" + model_->NextReport(1, EspReportBuilder(0x70)));
  }
  ASSERT_TRUE(WaitUntil([&] { return thread->Terminated(); }));
  device_->LimitOut(-1);
  const size_t before = UserCommands().size();
  EXPECT_TRUE(u1->CheckThreadEnd());
  EXPECT_EQ(u1->UsbThread.load(), nullptr);
  if (GetParam().end == TThreadEnd::silence) {
    EXPECT_EQ(u1->FResult.LastResult, QZ_HardwareFault);
    EXPECT_EQ(u1->FResult.ErrorText.Get(),
              "UsbDevice does not send measurement data: Please check measurement hardware!");
  } else if (GetParam().end == TThreadEnd::malformed) {
    EXPECT_EQ(u1->FResult.LastResult, QZ_Err_BadFormat);
    EXPECT_EQ(u1->FResult.ErrorText.Get(), "Read error on USB. Data lost!");
  } else {
    EXPECT_EQ(u1->FResult.LastResult, QZ_WriteError);
    EXPECT_EQ(u1->FResult.ErrorText.Get().rfind("Writing to USB device failed: ", 0), 0u)
        << u1->FResult.ErrorText.Get();
    EXPECT_GT(device_->Resets(), resets) << "no reset cleared the cut frame";
  }
  // The user's log-off reached its user as a command of its own.
  const auto commands = UserCommands();
  const std::vector<TSimUserCommand> after(commands.begin() + static_cast<ptrdiff_t>(before),
                                           commands.end());
  EXPECT_EQ(after, (std::vector<TSimUserCommand>{{1, Bytes({0x85, 0x60})}}));
  EXPECT_TRUE(u1->ClosePort());
}

INSTANTIATE_TEST_SUITE_P(Ends, UsbThreadEndTest,
                         ::testing::Values(TThreadEndCase{false, TThreadEnd::silence},
                                           TThreadEndCase{true, TThreadEnd::silence},
                                           TThreadEndCase{false, TThreadEnd::cutWrite},
                                           TThreadEndCase{true, TThreadEnd::cutWrite},
                                           TThreadEndCase{false, TThreadEnd::refusedWrite},
                                           TThreadEndCase{true, TThreadEnd::refusedWrite},
                                           TThreadEndCase{false, TThreadEnd::malformed}),
                         [](const auto& info) {
                           return std::string(info.param.coldfire ? "Coldfire" : "Esp") +
                                  EndName(info.param.end);
                         });

// The thread's first end is its end: a write that fails after it does not
// replace its cause, code or text.
TEST_F(UsbDeviceConnectionTest, AWriteFailingAfterTheThreadsEndLeavesTheFirstEnd) {
  tools_mode_ = false;
  model_->SetAnswerLogin(true);
  TQZ_UsbDevice* u1 = nullptr;
  ASSERT_NO_FATAL_FAILURE(SeatUser(u1, 1));
  TQZ_UsbThread* thread = u1->UsbThread;
  ASSERT_TRUE(WaitUntil([&] { return thread->Terminated(); }));  // the device fell silent
  const std::string silence = thread->ErrorText();
  device_->StallNext(device_->BulkOutEndpoint());
  EXPECT_FALSE(u1->DeviceWrite(Bytes({0x70, 0x31})));
  EXPECT_EQ(thread->ErrorCode(), 110);
  EXPECT_EQ(thread->ErrorText(), silence);
  EXPECT_TRUE(u1->CheckThreadEnd());
  EXPECT_EQ(u1->FResult.LastResult, QZ_HardwareFault);
  EXPECT_TRUE(u1->ClosePort());
}

// Two users, and the device falls silent: whichever looks first, each is
// told the silence and logs off, also the one that finds its thread freed
// by the owner.
class UsbSharedEndTest : public UsbDeviceConnectionTest,
                         public ::testing::WithParamInterface<std::tuple<bool, bool>> {
 protected:
  UsbSharedEndTest() {
    coldfire_ = std::get<0>(GetParam());
    tools_mode_ = false;
  }
  bool WasTaken(const TSimUserCommand& c) {
    const auto all = coldfire_ ? coldfire_model_->TakenCommands() : model_->TakenCommands();
    return std::find(all.begin(), all.end(), c) != all.end();
  }
};

TEST_P(UsbSharedEndTest, EveryUserOfAnEndedThreadIsToldItsEndAndLogsOff) {
  if (coldfire_) {
    coldfire_model_->SetAnswerCommands(true);
    coldfire_model_->StreamUsers(device_, std::chrono::milliseconds(5));
  } else {
    model_->SetAnswerLogin(true);
    model_->StreamUsers(device_, std::chrono::milliseconds(5));
  }
  TQZ_UsbDevice* u1 = nullptr;
  TQZ_UsbDevice* u2 = nullptr;
  ASSERT_NO_FATAL_FAILURE(SeatTwoUsers(u1, u2));
  TQZ_UsbThread* thread = u1->UsbThread;
  ASSERT_TRUE(WaitUntil([&] { return !thread->checkMissingDisconnects; }));
  coldfire_ ? coldfire_model_->StopStreaming() : model_->StopStreaming();
  ASSERT_TRUE(WaitUntil([&] { return thread->Terminated(); }));
  const bool owner_first = std::get<1>(GetParam());
  TQZ_UsbDevice* first = owner_first ? u1 : u2;
  TQZ_UsbDevice* second = owner_first ? u2 : u1;
  EXPECT_TRUE(first->CheckThreadEnd());
  EXPECT_TRUE(second->CheckThreadEnd());
  for (TQZ_UsbDevice* u : {u1, u2}) {
    EXPECT_EQ(u->FResult.LastResult, QZ_HardwareFault) << u->GetUserText();
    EXPECT_EQ(u->FResult.ErrorText.Get(),
              "UsbDevice does not send measurement data: Please check measurement hardware!");
    EXPECT_EQ(u->UsbThread.load(), nullptr);
  }
  EXPECT_TRUE(WasTaken({1, Bytes({0x85, 0x60})})) << "the first user keeps its slot";
  EXPECT_TRUE(WasTaken({2, Bytes({0x85, 0x60})})) << "the second user keeps its slot";
  EXPECT_TRUE(u1->ClosePort());
  EXPECT_TRUE(u2->ClosePort());
}

INSTANTIATE_TEST_SUITE_P(Devices, UsbSharedEndTest,
                         ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "Coldfire" : "Esp") +
                                  (std::get<1>(info.param) ? "OwnerFirst" : "SecondFirst");
                         });

// In tools mode the driving thread writes itself: a code block that the
// device cuts short (it takes 3 bytes, then stalls until the reset) ends the
// thread with the write's own failure, and the user logs off whole (tools
// mode off, then its stop) once the reset has cleared the cut frame.
class UsbToolsEndTest : public UsbDeviceConnectionTest, public ::testing::WithParamInterface<bool> {
 protected:
  UsbToolsEndTest() { coldfire_ = GetParam(); }
  std::vector<std::string> Wire() {
    return coldfire_ ? coldfire_model_->Commands() : model_->Commands();
  }
};

TEST_P(UsbToolsEndTest, ACutCodeBlockEndsWithTheUsersLogOff) {
  TQZ_UsbDevice* user = User(1);
  ASSERT_TRUE(Open(user));
  const size_t before = Wire().size();
  const int resets = device_->Resets();
  device_->LimitOutUntilReset(3);
  EXPECT_FALSE(user->DeviceWrite(Bytes({0x70, 0x31, 0x32, 0x33})));
  EXPECT_EQ(user->FResult.LastResult, QZ_WriteError);
  EXPECT_EQ(user->FResult.ErrorText.Get(), "Writing to USB device failed: timeout");
  EXPECT_GT(device_->Resets(), resets) << "no reset cleared the cut frame";
  const auto wire = Wire();
  EXPECT_EQ(std::vector<std::string>(wire.begin() + static_cast<ptrdiff_t>(before), wire.end()),
            (std::vector<std::string>{Bytes({0x85, 0x11}), Bytes({0x85, 0x60})}))
      << "the user was not logged off";
  EXPECT_TRUE(user->ClosePort());
}

INSTANTIATE_TEST_SUITE_P(Devices, UsbToolsEndTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Coldfire" : "Esp"; });

}  // namespace

namespace {

// The commands of a user that the device has not seated yet reach that user
// or none, on either device: the device answers the second login late. It
// streams to its seated users meanwhile, as a measuring one does, so that no
// step of the test has to beat the worker's end on silence.
class UsbSeatTest : public UsbDeviceConnectionTest, public ::testing::WithParamInterface<bool> {
 protected:
  UsbSeatTest() {
    coldfire_ = GetParam();
    tools_mode_ = false;
  }
  void SetUp() override {
    UsbDeviceConnectionTest::SetUp();
    if (coldfire_) {
      coldfire_model_->SetAnswerCommands(true);
      coldfire_model_->StreamUsers(device_, std::chrono::milliseconds(5));
    } else {
      model_->SetAnswerLogin(true);
      model_->StreamUsers(device_, std::chrono::milliseconds(5));
    }
  }
  void HoldLogins() {
    coldfire_ ? coldfire_model_->HoldLoginAnswers(true) : model_->HoldLoginAnswers(true);
  }
  int HeldLogins() { return coldfire_ ? coldfire_model_->HeldLogins() : model_->HeldLogins(); }
  // The ESP device's stream ends first: reports of the second user still on
  // the wire when it leaves would have the worker disconnect it once more.
  void ReleaseLogins() {
    if (coldfire_) {
      coldfire_model_->ReleaseLoginAnswers(*device_);
    } else {
      model_->StopStreaming();
      model_->ReleaseLoginAnswers(*device_);
    }
  }
  std::vector<TSimUserCommand> Taken() {
    return coldfire_ ? coldfire_model_->TakenCommands() : model_->TakenCommands();
  }
  bool WasTaken(const TSimUserCommand& c) {
    const auto all = Taken();
    return std::find(all.begin(), all.end(), c) != all.end();
  }
  // The first user seated and its channel taken by a command of its own;
  // the second one's login taken by the device and not answered yet.
  void SecondLoginUnanswered(TQZ_UsbDevice*& u1, TQZ_UsbDevice*& u2) {
    ASSERT_NO_FATAL_FAILURE(SeatUser(u1, 1));
    u2 = User(2);
    u2->FReported.HardFeature32 = 0x1;
    HoldLogins();
    ASSERT_TRUE(Open(u2));
    ASSERT_TRUE(WaitUntil([&] { return HeldLogins() == 1; }));
    ASSERT_TRUE(u1->DeviceWrite(Bytes({0x70, 0x31})));
    ASSERT_TRUE(WaitUntil([&] { return WasTaken({1, Bytes({0x70, 0x31})}); }));
  }
};

TEST_P(UsbSeatTest, AStopOfAUserNotYetSeatedWaitsForItsSeat) {
  TQZ_UsbDevice* u1 = nullptr;
  TQZ_UsbDevice* u2 = nullptr;
  ASSERT_NO_FATAL_FAILURE(SecondLoginUnanswered(u1, u2));
  std::thread closing([&] { EXPECT_TRUE(u2->ClosePort()); });
  // The device answers only once the close waits beyond its budget.
  const bool past_budget = WaitUntil([&] {
    return log_.Written().find("TQZ_UsbDevice.CDCClose MultiUSB wait StopSent, retry(-1)") !=
           std::string::npos;
  });
  ReleaseLogins();
  EXPECT_TRUE(past_budget) << "the close did not wait for the second user's seat";
  closing.join();
  EXPECT_TRUE(WasTaken({2, Bytes({0x85, 0x60})})) << "the second user's slot stays held";
  EXPECT_FALSE(WasTaken({1, Bytes({0x85, 0x60})})) << "the first user was stopped";
  EXPECT_TRUE(u1->ClosePort());
  EXPECT_TRUE(WasTaken({1, Bytes({0x85, 0x60})}));
}

// The device never seats the second user: its commands, its stop among
// them, go to no user and are recorded as failed writes once the login's
// time-out has passed.
TEST_P(UsbSeatTest, CommandsOfAUserNeverSeatedReachNoUser) {
  TQZ_UsbDevice* u1 = nullptr;
  TQZ_UsbDevice* u2 = nullptr;
  ASSERT_NO_FATAL_FAILURE(SecondLoginUnanswered(u1, u2));
  const size_t before = Taken().size();
  ASSERT_TRUE(u2->DeviceWrite(Bytes({0x70, 0x33})));
  ASSERT_TRUE(u2->DeviceWrite(Bytes({0x70, 0x34})));
  EXPECT_TRUE(u2->ClosePort());
  const auto taken = Taken();
  EXPECT_EQ(
      std::vector<TSimUserCommand>(taken.begin() + static_cast<ptrdiff_t>(before), taken.end()),
      std::vector<TSimUserCommand>{});
  EXPECT_NE(u2->FResult.TakeQueuedWriteFailure().find("no slot"), std::string::npos);
  EXPECT_TRUE(u1->ClosePort());
  EXPECT_TRUE(WasTaken({1, Bytes({0x85, 0x60})}));
}

// The first user, the owner, leaves while the second one still waits for
// its seat: the device's channel points at the user that left, so the
// second one's command waits for its seat and then reaches it.
TEST_P(UsbSeatTest, AfterTheOwnerLeavesAUserNotYetSeatedStillWaitsForItsSeat) {
  TQZ_UsbDevice* u1 = nullptr;
  TQZ_UsbDevice* u2 = nullptr;
  ASSERT_NO_FATAL_FAILURE(SecondLoginUnanswered(u1, u2));
  EXPECT_TRUE(u1->ClosePort());
  ASSERT_TRUE(WasTaken({1, Bytes({0x85, 0x60})}));
  const size_t mark = log_.Written().size();
  ASSERT_TRUE(u2->DeviceWrite(Bytes({0x70, 0x33})));
  ASSERT_TRUE(WaitUntil([&] {
    return WasTaken({1, Bytes({0x70, 0x33})}) ||
           log_.Written().find("TQZ_UsbThread.SendNextCommand: wait for the user's slot", mark) !=
               std::string::npos;
  }));
  ReleaseLogins();
  EXPECT_TRUE(WaitUntil([&] { return WasTaken({2, Bytes({0x70, 0x33})}); }));
  EXPECT_FALSE(WasTaken({1, Bytes({0x70, 0x33})})) << "the command reached the user that left";
  EXPECT_TRUE(u2->ClosePort());
  EXPECT_TRUE(WasTaken({2, Bytes({0x85, 0x60})})) << "the second user's slot stays held";
}

// The steps of a close's wait for a seat, told by the step's line, which the
// closing thread logs before the step's wait.
const std::string kSeatStep = "TQZ_UsbDevice.CDCClose MultiUSB wait StopSent, retry(";

// The close of a user whose seat never comes waits out the login's time on
// the window's thread without holding the window: the wait hook runs all
// through it. Told by the steps of the wait, not by their time, which a
// loaded machine stretches: each step that ends waits its 100 ms, so that
// its own wait, or the first of the next step, runs the hook. No two steps
// in a row go without it.
TEST_P(UsbSeatTest, ACloseWaitingForASeatHoldsNoWaitWithoutTheWaitHook) {
  TQZ_UsbDevice* u1 = nullptr;
  TQZ_UsbDevice* u2 = nullptr;
  ASSERT_NO_FATAL_FAILURE(SecondLoginUnanswered(u1, u2));
  {
    TWaitHookSteps hook(StepsByLine(log_, kSeatStep));
    EXPECT_TRUE(u2->ClosePort());
    EXPECT_GE(hook.Steps(), 2u) << "the close did not wait for the seat";
    EXPECT_TRUE(hook.NoTwoStepsInARowWithoutTheHook());
  }
  EXPECT_TRUE(u1->ClosePort());
}

// A thread that has ended gives no seat: the close of a user still without
// one waits its budget and no longer.
TEST_P(UsbSeatTest, ACloseWaitsForNoSeatOnceTheThreadHasEnded) {
  TQZ_UsbDevice* u1 = nullptr;
  TQZ_UsbDevice* u2 = nullptr;
  ASSERT_NO_FATAL_FAILURE(SecondLoginUnanswered(u1, u2));
  TQZ_UsbThread* thread = u1->UsbThread;
  coldfire_ ? coldfire_model_->StopStreaming() : model_->StopStreaming();
  ASSERT_TRUE(WaitUntil([&] { return thread->Terminated(); }));
  EXPECT_TRUE(u2->ClosePort());
  EXPECT_EQ(log_.Written().find("TQZ_UsbDevice.CDCClose MultiUSB wait StopSent, retry(-1)"),
            std::string::npos)
      << "the close waited for a seat after the thread's end";
  EXPECT_TRUE(u1->ClosePort());
}

INSTANTIATE_TEST_SUITE_P(Devices, UsbSeatTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Coldfire" : "Esp"; });

// Each wait step of a close lasts its 100 ms unless what it waits for comes:
// a change signalled for another user, or left from before the close, only
// has it look again. The stale signal here is the first user's stop; the
// worker then holds every command (the owner's delay), so that the second
// user's stop waits out the close's whole budget and goes to its own user
// once the worker goes on.
class UsbCloseStepTest : public UsbCloseCaseTest {
 protected:
  void SetUp() override {
    UsbCloseCaseTest::SetUp();
    if (coldfire_) {
      coldfire_model_->SetAnswerCommands(true);
      coldfire_model_->StreamUsers(device_, std::chrono::milliseconds(5));
    } else {
      model_->SetAnswerLogin(true);
      model_->StreamUsers(device_, std::chrono::milliseconds(5));
    }
  }
  bool WasTaken(const TSimUserCommand& c) {
    const auto all = coldfire_ ? coldfire_model_->TakenCommands() : model_->TakenCommands();
    return std::find(all.begin(), all.end(), c) != all.end();
  }
  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
};

TEST_P(UsbCloseStepTest, ASignalOfAnotherChangeEndsNoStepOfTheClose) {
  TQZ_UsbDevice* u1 = nullptr;
  TQZ_UsbDevice* u2 = nullptr;
  ASSERT_NO_FATAL_FAILURE(SeatTwoUsers(u1, u2));
  TQZ_UsbThread* thread = u1->UsbThread;
  ASSERT_TRUE(WaitUntil(
      [&] { return !thread->checkMissingDisconnects && thread->GetCommandCount() == 0; }));
  // The first user's stop signals a change that no close waits for.
  ASSERT_TRUE(u1->DeviceWrite(Bytes({0x85, 0x60})));
  ASSERT_TRUE(WaitUntil([&] { return thread->GetCommandCount() == 0; }));
  ASSERT_TRUE(WasTaken({1, Bytes({0x85, 0x60})}));
  // The worker holds the next command: it logs the hold's time left.
  const size_t mark = log_.Written().size();
  u1->SetDelayNextCmdMs(60000);
  ASSERT_TRUE(u1->DeviceWrite(Bytes({0x70, 0x32})));
  ASSERT_TRUE(WaitUntil([&] {
    const std::string text = log_.Written();
    const std::string hold = "SendNextCommand: delay cmd ms=";
    for (size_t at = text.find(hold, mark); at != std::string::npos; at = text.find(hold, at + 1)) {
      if (std::atoi(text.c_str() + at + hold.size()) > 1000) return true;
    }
    return false;
  }));

  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(u2->ClosePort());
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(Count(log_.Written(), "TQZ_UsbDevice.CDCClose MultiUSB wait StopSent, retry("),
            GetParam().count);
  EXPECT_GE(waited, std::chrono::milliseconds(100 * GetParam().count))
      << "a signal for another user ended a step of the close";
  u1->SetDelayNextCmdMs(0);
  EXPECT_TRUE(WaitUntil([&] {
    return WasTaken({2, Bytes({0x85, 0x60})});
  })) << "the second user's stop did not reach it";
  EXPECT_TRUE(u1->ClosePort());
}

INSTANTIATE_TEST_SUITE_P(Devices, UsbCloseStepTest,
                         ::testing::Values(TCloseCase{false, 20, 1}, TCloseCase{true, 20, 1},
                                           TCloseCase{true, 100, 3}),
                         CloseCaseName);

}  // namespace

namespace {

class UsbColdfireConnectionTest : public UsbDeviceConnectionTest {
 protected:
  UsbColdfireConnectionTest() {
    coldfire_ = true;
    tools_mode_ = false;
    read_timeout_ms_ = 100;
  }
  bool WasTaken(const TSimUserCommand& c) {
    const auto all = coldfire_model_->TakenCommands();
    return std::find(all.begin(), all.end(), c) != all.end();
  }
  // Two users seated on a streaming device that answers a read of its flash.
  void SeatTwoUsersOfAFlash(TQZ_UsbDevice* u1, TQZ_UsbDevice* u2) {
    coldfire_model_->SetAnswerCommands(true);
    coldfire_model_->SetFlash(0x7F000, std::string(76, '\x5A'));
    coldfire_model_->StreamUsers(device_, std::chrono::milliseconds(20));
    ASSERT_TRUE(Open(u1));
    ASSERT_TRUE(WaitUntil([&] { return u1->FSession.CFUserID == 1; }));
    ASSERT_TRUE(Open(u2));
    ASSERT_TRUE(WaitUntil([&] { return u2->FSession.CFUserID == 2; }));
  }
};

// A close that outran its budget (the device kept sending) leaves the thread
// attached, and the thread ends by itself once the device falls silent. A
// tools-mode open of the same device then takes the device: the ended
// thread of its own is no other USB connection.
TEST_F(UsbColdfireConnectionTest, AToolsOpenAfterACloseThatLeftItsThreadTakesTheDevice) {
  TQZ_UsbDevice* u1 = User(1);
  ASSERT_TRUE(Open(u1));
  TQZ_UsbThread* thread = u1->UsbThread;
  ASSERT_TRUE(WaitUntil([&] { return !thread->checkMissingDisconnects; }));
  device_->FillIn(kSimCdcBulkIn, [this] { return coldfire_model_->UserBlock(1, "data"); });
  u1->ClosePort();
  device_->FillIn(kSimCdcBulkIn, nullptr);
  ASSERT_EQ(u1->UsbThread.load(), thread) << "the close did not outrun its budget";
  ASSERT_TRUE(WaitUntil([&] { return thread->Terminated(); }));
  u1->SetUp().ContextTool = true;
  std::string error;
  EXPECT_TRUE(u1->OpenPort(error)) << error;
  EXPECT_TRUE(u1->ClosePort());
  EXPECT_EQ(TQZ_UsbThreadList::Count(), 0);
}

// A user leaves with a flash read still queued: its answer would have nobody
// to go to, so the read does not go out, and no other user's tools data get
// an answer they did not ask for.
TEST_F(UsbColdfireConnectionTest, AFlashReadOfAUserThatLeftAnswersNobody) {
  TQZ_UsbDevice* u1 = User(1);
  TQZ_UsbDevice* u2 = User(2);
  ASSERT_NO_FATAL_FAILURE(SeatTwoUsersOfAFlash(u1, u2));
  // The device's next-command delay holds the worker while the second user
  // queues its read and leaves.
  u1->SetDelayNextCmdMs(10000);
  const std::string read = Bytes({0x85, 0x40, 0x00, 0x07, 0xF0, 0x00, 0x4C});
  ASSERT_TRUE(u2->DeviceWrite(read));
  EXPECT_TRUE(u2->ClosePort());
  u1->SetDelayNextCmdMs(0);
  ASSERT_TRUE(WaitUntil([&] { return WasTaken({2, Bytes({0x85, 0x60})}); }));
  // A block the device streams from now on comes after any answer.
  const size_t count = u1->ReceiveBuffer->Count();
  ASSERT_TRUE(WaitUntil([&] { return u1->ReceiveBuffer->Count() > count; }));
  EXPECT_FALSE(WasTaken({2, read}));
  EXPECT_EQ(Tools(u1), "");
  EXPECT_TRUE(u1->ClosePort());
}

// A user leaves after its flash read went out, before the device answers
// it: the answer goes to nobody, not into the tools data of the user that
// stays.
TEST_F(UsbColdfireConnectionTest, AFlashReadAnsweredAfterItsUserLeftAnswersNobody) {
  TQZ_UsbDevice* u1 = User(1);
  TQZ_UsbDevice* u2 = User(2);
  ASSERT_NO_FATAL_FAILURE(SeatTwoUsersOfAFlash(u1, u2));
  coldfire_model_->HoldToolsAnswers(true);
  const std::string read = Bytes({0x85, 0x40, 0x00, 0x07, 0xF0, 0x00, 0x4C});
  ASSERT_TRUE(u2->DeviceWrite(read));
  ASSERT_TRUE(WaitUntil([&] { return coldfire_model_->HeldToolsAnswers() == 1; }));
  EXPECT_TRUE(u2->ClosePort());
  const size_t mark = log_.Written().size();
  coldfire_model_->ReleaseToolsAnswers(*device_);
  ASSERT_TRUE(WaitUntil([&] {
    return !Tools(u1).empty() || log_.Written().find("ToolsData of a user that has left -> ignore",
                                                     mark) != std::string::npos;
  }));
  EXPECT_EQ(Tools(u1), "");
  EXPECT_TRUE(u1->ClosePort());
}
}  // namespace

namespace {

// Every thread is freed once, however it ended and however its user let go
// of it: the thread list and LeakSanitizer both find it gone.
TEST_F(UsbColdfireConnectionTest, AThreadIsFreedOnceHoweverItEnded) {
  const TSimUsbSpec spec = device_->Spec();
  TQZ_UsbDevice* u1 = User(1);
  // A close that the device outruns (it keeps sending) leaves the thread
  // attached; the device then falls silent, and the thread ends on its own.
  ASSERT_TRUE(Open(u1));
  TQZ_UsbThread* first = u1->UsbThread;
  ASSERT_TRUE(WaitUntil([&] { return !first->checkMissingDisconnects; }));
  std::atomic<bool> stop{false};
  std::thread sending([&] {
    while (!stop) {
      TSimColdfireCdcModel::Send(*device_, coldfire_model_->UserBlock(1, "data"));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  u1->ClosePort();
  stop = true;
  sending.join();
  ASSERT_EQ(u1->UsbThread.load(), first);
  ASSERT_TRUE(WaitUntil([&] { return first->Terminated(); }));
  // A session after the device came back.
  bed_.Remove(device_);
  device_ = bed_.Add(spec, device_->Port());
  device_->SetModel(coldfire_model_);
  ASSERT_TRUE(Open(u1));
  EXPECT_NE(u1->UsbThread.load(), nullptr);
  EXPECT_EQ(TQZ_UsbThreadList::Count(), 1);
  EXPECT_TRUE(u1->ClosePort());
  users_.clear();
  EXPECT_EQ(TQZ_UsbThreadList::Count(), 0);
}

}  // namespace

namespace {

// A Coldfire device whose OUT pipe stops taking bytes (it NAKs until the
// host gives up) while a user in worker mode holds a seat. The device keeps
// a seat of the program's only where it refused the seat's log-off and took
// nothing for it since, the rule the fault schedule judges seats by; a
// device that takes bytes again before the close has ended gets the
// log-off, whatever write timed out before.
enum class TColdfireStall {
  dataThenTakes,  // a data write times out, then the device takes again
  wholeClose,     // every write times out until the close has ended
  stopThenTakes,  // the close's stop times out, then the device takes again
  everyStop,      // every stop times out, whatever else the device takes
  stopRefused,    // the device refuses (stalls) the close's stop, then takes
};

// A Coldfire device that refuses its first stop with a stall.
class TStopRefusingColdfireModel : public TSimColdfireCdcModel {
 public:
  bool RefusesOut(uint8_t, const std::string& data) override {
    return data == Cmd({0x85, 0x60}) && !refused_.exchange(true);
  }
  bool HasRefused() const { return refused_; }

 private:
  std::atomic<bool> refused_{false};
};

class UsbColdfireStallTest : public UsbColdfireConnectionTest,
                             public ::testing::WithParamInterface<TColdfireStall> {
 protected:
  UsbColdfireStallTest() {
    if (GetParam() == TColdfireStall::stopRefused)
      coldfire_model_ = std::make_shared<TStopRefusingColdfireModel>();
  }
};

TEST_P(UsbColdfireStallTest, ASeatIsLeftOnlyWhereTheDeviceRefusedItsLogOff) {
  coldfire_model_->SetAnswerCommands(true);
  TQZ_UsbDevice* u1 = nullptr;
  ASSERT_NO_FATAL_FAILURE(SeatUser(u1, 1));
  TQZ_UsbThread* thread = u1->UsbThread;
  ASSERT_TRUE(WaitUntil([&] { return !thread->checkMissingDisconnects; }));
  ASSERT_EQ(coldfire_model_->SeatedUsers(), std::vector<int>{1});
  const std::string stop = Cmd({0x85, 0x60});
  if (GetParam() == TColdfireStall::stopThenTakes || GetParam() == TColdfireStall::everyStop) {
    // The first stop only, or each: a stop not held is taken.
    const bool every = GetParam() == TColdfireStall::everyStop;
    auto held = std::make_shared<int>(0);
    device_->HoldOut([held, stop, every](const std::string& data) {
      return data == stop && ((*held)++ == 0 || every);
    });
    u1->ClosePort();
    device_->HoldOut(nullptr);
    ASSERT_GT(*held, 0) << "the close wrote no stop";
  } else if (GetParam() == TColdfireStall::stopRefused) {
    u1->ClosePort();
    ASSERT_TRUE(static_cast<TStopRefusingColdfireModel&>(*coldfire_model_).HasRefused())
        << "the close wrote no stop";
  } else {
    device_->LimitOut(0);
    ASSERT_TRUE(u1->DeviceWrite(Bytes({0x70, 0x31, 0x32, 0x33})));
    ASSERT_TRUE(WaitUntil([&] { return thread->Terminated(); }));
    if (GetParam() == TColdfireStall::dataThenTakes) device_->LimitOut(-1);
    u1->CheckThreadEnd();
    u1->ClosePort();
    device_->LimitOut(-1);
  }
  const std::vector<int> refused = coldfire_model_->SeatsLeftByRefusedLogOff();
  EXPECT_EQ(coldfire_model_->SeatedUsers(), refused) << "a user is left logged on";
  if (GetParam() == TColdfireStall::wholeClose || GetParam() == TColdfireStall::everyStop) {
    EXPECT_EQ(refused, std::vector<int>{1}) << "the seat the device kept has no refused log-off";
  } else {
    EXPECT_EQ(coldfire_model_->SeatedUsers(), std::vector<int>{})
        << "a log-off the device could take did not go out";
  }
}

INSTANTIATE_TEST_SUITE_P(Stalls, UsbColdfireStallTest,
                         ::testing::Values(TColdfireStall::dataThenTakes,
                                           TColdfireStall::wholeClose,
                                           TColdfireStall::stopThenTakes, TColdfireStall::everyStop,
                                           TColdfireStall::stopRefused),
                         [](const auto& info) {
                           switch (info.param) {
                             case TColdfireStall::dataThenTakes:
                               return "DataThenTakes";
                             case TColdfireStall::wholeClose:
                               return "WholeClose";
                             case TColdfireStall::stopThenTakes:
                               return "StopThenTakes";
                             case TColdfireStall::everyStop:
                               return "EveryStop";
                             case TColdfireStall::stopRefused:
                               break;
                           }
                           return "StopRefused";
                         });

}  // namespace

namespace {

// A reconnect that failed leaves the thread it was the last user of: what it
// queued last, its stop, goes out before the thread ends, also when the
// worker takes it only while the thread is being ended (the device's
// next-command delay holds the worker until then).
TEST_F(UsbDeviceConnectionTest, ALastUsersStopGoesOutBeforeItsThreadEnds) {
  tools_mode_ = false;
  read_timeout_ms_ = 100;
  model_->SetAnswerLogin(true);
  TQZ_UsbDevice* u1 = nullptr;
  ASSERT_NO_FATAL_FAILURE(SeatUser(u1, 1));
  TQZ_UsbThread* thread = u1->UsbThread;
  ASSERT_TRUE(WaitUntil([&] { return !thread->checkMissingDisconnects; }));
  const size_t before = model_->TakenCommands().size();
  u1->SetDelayNextCmdMs(300);
  u1->Session()->IsReconnected = true;
  u1->RecoverFromUSBError();
  const auto all = model_->TakenCommands();
  const std::vector<TSimUserCommand> taken(all.begin() + static_cast<ptrdiff_t>(before), all.end());
  ASSERT_FALSE(taken.empty());
  EXPECT_EQ(taken.front(), (TSimUserCommand{1, Bytes({0x85, 0x60})}));
  EXPECT_TRUE(u1->ClosePort());
}

}  // namespace

namespace {

// Once the device has answered a login, its channel is at that user: the
// user's next command goes without a switch, and the log names a switch
// only where one is written.
TEST_F(UsbColdfireConnectionTest, AnAnsweredLoginLeavesTheChannelAtItsUser) {
  coldfire_model_->SetAnswerCommands(true);
  TQZ_UsbDevice* u1 = User(1);
  ASSERT_TRUE(Open(u1));
  ASSERT_TRUE(WaitUntil([&] { return u1->FSession.CFUserID == 1; }));
  ASSERT_TRUE(u1->DeviceWrite(Bytes({0x01})));
  ASSERT_TRUE(WaitUntil([&] { return coldfire_model_->Commands().size() >= 2; }));
  EXPECT_EQ(coldfire_model_->Commands(), (std::vector<std::string>{Bytes({0xBE}), Bytes({0x01})}));
  EXPECT_EQ(log_.Written().find("switch to:"), std::string::npos);
  EXPECT_TRUE(u1->ClosePort());
}

}  // namespace

namespace {

// An ESP device that seats a user at its login and refuses (stalls) its
// tools request 85 10 a number of times, then takes it.
class TToolsRequestRefusingModel : public TSimEspCdcModel {
 public:
  explicit TToolsRequestRefusingModel(int refusals) : refusals_(refusals) {}
  bool RefusesOut(uint8_t, const std::string& data) override {
    if (data != Cmd({0x85, 0x10}) || refusals_ == 0) return false;
    --refusals_;
    return true;
  }

 private:
  std::atomic<int> refusals_;
};

// The tools-mode open of an ESP device logs in, then asks for tools mode.
// Refused, the request ends the thread and the recovery reopens and asks
// again: taken then, the open goes on; refused again, the open fails, and
// in either case the user the login seated logs off by the end of its
// session.
class UsbOpenEndTest : public UsbDeviceConnectionTest, public ::testing::WithParamInterface<int> {
 protected:
  UsbOpenEndTest() {
    model_ = std::make_shared<TToolsRequestRefusingModel>(GetParam());
    model_->SetAnswerLogin(true);
  }
  bool Recovers() const { return GetParam() == 1; }
};

TEST_P(UsbOpenEndTest, AnOpenWhoseToolsRequestIsRefusedAfterItsLoginLogsItsUserOff) {
  TQZ_UsbDevice* user = User(1);
  std::string error;
  const bool opened = user->OpenPort(error);
  EXPECT_EQ(opened, Recovers()) << error;
  if (Recovers()) {
    EXPECT_EQ(model_->SeatedUsers(), std::vector<int>{1}) << "the open lost its user";
    EXPECT_TRUE(user->ClosePort());
  } else {
    EXPECT_EQ(error, "Can not write to device");
    EXPECT_EQ(user->UsbThread.load(), nullptr);
    EXPECT_EQ(TQZ_UsbThreadList::Count(), 0);
  }
  EXPECT_EQ(model_->SeatedUsers(), std::vector<int>{}) << "the user is left logged on";
  const auto wire = model_->Wire();
  ASSERT_FALSE(wire.empty());
  EXPECT_EQ(wire.back(), Bytes({0x85, 0x60}));
  EXPECT_FALSE(user->FSession.PortIsOpened.load());
}

INSTANTIATE_TEST_SUITE_P(Refusals, UsbOpenEndTest, ::testing::Values(1, 3),
                         [](const auto& info) { return info.param == 1 ? "Once" : "Always"; });

}  // namespace

namespace {

// The device takes no OUT bytes for a while: the write under way times out
// and ends the thread, and the log-off that follows at once times out too.
// Once the device takes bytes again, the session's close sends the log-off
// on a connection of its own, and the session's result stays the failed
// write's.
class UsbOwedLogOffTest : public UsbDeviceConnectionTest,
                          public ::testing::WithParamInterface<bool> {
 protected:
  UsbOwedLogOffTest() {
    tools_mode_ = GetParam();
    model_->SetAnswerLogin(true);
  }
};

TEST_P(UsbOwedLogOffTest, ALogOffTheDeviceDidNotTakeGoesOutAtTheClose) {
  TQZ_UsbDevice* user = User(1);
  user->FReported.HardFeature32 = 0x1;
  ASSERT_TRUE(Open(user));
  if (!tools_mode_) {
    ASSERT_TRUE(WaitUntil(
        [&] { return user->FSession.CFUserID == 1 && user->FSession.CmdResponse == crt_none; }));
  }
  ASSERT_EQ(model_->SeatedUsers(), std::vector<int>{1});
  device_->LimitOut(0);
  const bool written = user->DeviceWrite(Bytes({0x70, 0x31, 0x32, 0x33}));
  if (tools_mode_) {
    EXPECT_FALSE(written);
  } else {
    TQZ_UsbThread* t = user->UsbThread;
    ASSERT_NE(t, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return t->Terminated(); }));
    EXPECT_TRUE(user->CheckThreadEnd());
  }
  EXPECT_EQ(user->UsbThread.load(), nullptr);
  EXPECT_EQ(user->FResult.LastResult, QZ_WriteError);
  ASSERT_EQ(model_->SeatedUsers(), std::vector<int>{1}) << "the device took a write while stalled";
  device_->LimitOut(-1);
  EXPECT_TRUE(user->ClosePort());
  EXPECT_EQ(model_->SeatedUsers(), std::vector<int>{}) << "the user is left logged on";
  EXPECT_EQ(model_->Wire().back(), Bytes({0x85, 0x60}));
  EXPECT_EQ(user->FResult.LastResult, QZ_WriteError);
  EXPECT_EQ(user->FResult.ErrorText.Get(), "Writing to USB device failed: timeout");
  EXPECT_EQ(TQZ_UsbThreadList::Count(), 0);
  const size_t wire = model_->Wire().size();
  EXPECT_TRUE(user->ClosePort());
  EXPECT_EQ(model_->Wire().size(), wire) << "a closed session logged off again";
}

INSTANTIATE_TEST_SUITE_P(Modes, UsbOwedLogOffTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tools" : "Worker"; });

}  // namespace
