// The CDC worker thread and its command queue against the simulated ESP and
// Coldfire devices: users sharing one device, commands in order with their
// user switches and pauses, users leaving, the owner's hand-over, refused
// users, the login wait, log-offs and a short write. Most scenarios drive the
// thread in tools mode (created suspended, the test thread sends), on the
// test clock; one runs the worker itself.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "esp_report_builder.h"
#include "helpers.h"
#include "log_capture.h"
#include "manual_clock.h"
#include "usb_device_models.h"
#include "usb_ids.h"
#include "usb_test_bed.h"
#include "usb_thread.h"
#include "usb_thread_fixture.h"
#include "wait_until.h"

using namespace qz_test;
using TUserCommand = TSimEspCdcModel::TUserCommand;

namespace {

using UsbThreadTest = TUsbThreadFixture;

}  // namespace

TEST_F(UsbThreadTest, OneUserCommandsInOrderWithTheEspPause) {
  ScopedManualClock clock;
  Start(1);
  EXPECT_EQ(thread_->FTimeoutCountLimit, 900);  // ESP in tools mode
  TQZ_UsbDevice* owner = thread_->Owner();
  owner->FSession.CFUserID = 255;  // not registered under an id: no switch is possible
  owner->SetUp().UserID = 255;
  thread_->AddCommand(Cmd({0x70, 0x01}), owner);
  thread_->AddCommand(Cmd({0x70, 0x02}), owner);
  thread_->AddCommand(Cmd({0x85, 0x3A}), owner);
  thread_->AddCommand(Cmd({0x70, 0x03}), owner);
  const uint64_t start = clock.Ticks();
  SendAll();
  EXPECT_EQ(model_->Wire(), (std::vector<std::string>{Bytes({0x70, 0x01}), Bytes({0x70, 0x02}),
                                                      Bytes({0x85, 0x3A}), Bytes({0x70, 0x03})}));
  // 5 ms after each command but 85 3A, waited out before the next one.
  EXPECT_EQ(clock.Ticks() - start, 10u);
  EXPECT_EQ(owner->FSession.DelayNextCmdMs, 5);
}

TEST_F(UsbThreadTest, TwoUsersGetTheirSwitches) {
  ScopedManualClock clock;
  Start(2);
  TQZ_UsbDevice* u1 = users_[0].get();
  TQZ_UsbDevice* u2 = users_[1].get();
  thread_->AddCommand(Cmd({0x70, 0x0A}), u1);
  thread_->AddCommand(Cmd({0x85, 0x45, 0x69, 0x05}), u2);
  thread_->AddCommand(Cmd({0x70, 0x0B}), u1);
  SendAll();
  EXPECT_EQ(model_->Wire(), (std::vector<std::string>{Bytes({0x70, 0x0A}), Bytes({0x85, 0x29}),
                                                      Bytes({0x85, 0x45, 0x69, 0x05}),
                                                      Bytes({0x85, 0x28}), Bytes({0x70, 0x0B})}));
  EXPECT_EQ(model_->UserCommands(), (std::vector<TUserCommand>{{0, Bytes({0x70, 0x0A})},
                                                               {2, Bytes({0x85, 0x45, 0x69, 0x05})},
                                                               {1, Bytes({0x70, 0x0B})}}));
  EXPECT_EQ(thread_->CurrentDevice(), u1);
  EXPECT_EQ(u2->FSession.CmdResponse, crt_readNVS);
}

TEST_F(UsbThreadTest, FourUsersInTurn) {
  ScopedManualClock clock;
  Start(4);
  for (int round = 0; round < 2; ++round) {
    for (int n = 4; n >= 1; --n) {
      thread_->AddCommand(Cmd({0x70, 0x10 * round + n}), users_[static_cast<size_t>(n - 1)].get());
    }
  }
  SendAll();
  std::vector<TUserCommand> expected;
  for (int round = 0; round < 2; ++round) {
    for (int n = 4; n >= 1; --n) expected.push_back({n, Bytes({0x70, 0x10 * round + n})});
  }
  EXPECT_EQ(model_->UserCommands(), expected);
  EXPECT_EQ(model_->Wire().size(), 16u);  // each command behind its switch
}

TEST_F(UsbThreadTest, AUserLeavesAndTheOwnerHandsOver) {
  ScopedManualClock clock;
  Start(3);
  TQZ_UsbDevice* u1 = users_[0].get();
  TQZ_UsbDevice* u2 = users_[1].get();
  TQZ_UsbDevice* u3 = users_[2].get();
  thread_->AddCommand(Cmd({0x70, 0x21}), u3);
  thread_->AddCommand(Cmd({0x70, 0x22}), u2);
  thread_->AddCommand(Cmd({0x70, 0x23}), u3);
  thread_->DeleteCommands(u2);
  EXPECT_EQ(thread_->GetCommandCount(), 2);
  u1->Session()->RepeatAddress = 0x1234;
  EXPECT_EQ(thread_->RemoveDevice(u1), 2);
  EXPECT_EQ(thread_->Owner(), u2);  // the lowest other registered id
  EXPECT_EQ(u2->Session()->RepeatAddress, 0x1234u);
  EXPECT_EQ(thread_->RemoveDevice(u3), 1);
  users_[2].reset();
  // u3's commands stay and go out for its user id, behind a switch to it.
  EXPECT_EQ(thread_->GetCommandCount(), 2);
  thread_->AddCommand(Cmd({0x70, 0x24}), u2);
  SendAll();
  EXPECT_EQ(model_->UserCommands(),
            (std::vector<TUserCommand>{
                {3, Bytes({0x70, 0x21})}, {3, Bytes({0x70, 0x23})}, {2, Bytes({0x70, 0x24})}}));
  EXPECT_EQ(thread_->RemoveDevice(u2), 0);
  EXPECT_TRUE(thread_->TerminateOnTimeout());
  const std::string text = log_.Written();
  EXPECT_NE(text.find("TQZ_UsbThread.RemoveDevice: neuer FOwner=Lab: User/CF=255/2"),
            std::string::npos);
  EXPECT_NE(text.find("TQZ_UsbThread.RemoveDevice: FClosedDevices=01"), std::string::npos);
  EXPECT_NE(text.find("TQZ_UsbThread.RemoveDevice: last device -> Close"), std::string::npos);
}

TEST_F(UsbThreadTest, RefusedUserLoginWaitAndLogOff) {
  ScopedManualClock clock;
  Start(2);
  TQZ_UsbDevice* u1 = users_[0].get();
  TQZ_UsbDevice* u2 = users_[1].get();
  u2->Session()->TooManyUsers = true;
  // A refused user holds no slot: none of its commands goes out, its stop
  // neither (the channel would carry it to another user); nor when the slot
  // it was given before is another user's now.
  for (uint8_t given : {255, 1}) {
    u2->SetCFUserID(given);
    thread_->AddCommand(Cmd({0x85, 0x45, 0x69, 0x05}), u2);
    thread_->AddCommand(Cmd({0x85, 0x60}), u2);
    SendAll();
    EXPECT_EQ(model_->UserCommands(), (std::vector<TUserCommand>{})) << int{given};
    EXPECT_FALSE(u2->Session()->StopSent);
    EXPECT_EQ(thread_->GetCommandCount(), 0);
  }
  // Refused at a later login, it still holds the slot it was given: only
  // its stop goes out, switched to that slot.
  u2->SetCFUserID(2);
  thread_->AddCommand(Cmd({0x85, 0x45, 0x69, 0x05}), u2);
  thread_->AddCommand(Cmd({0x85, 0x60}), u2);
  SendAll();
  EXPECT_EQ(model_->UserCommands(), (std::vector<TUserCommand>{{2, Bytes({0x85, 0x60})}}));
  EXPECT_TRUE(u2->Session()->StopSent);
  EXPECT_EQ(thread_->GetCommandCount(), 0);

  // A login awaited: only the registration passes, everything else waits.
  u1->SetCmdResponse(crt_login);
  thread_->AddCommand(Cmd({0x70, 0x31}), u1);
  EXPECT_TRUE(thread_->SendPendingCommand());
  EXPECT_EQ(thread_->GetCommandCount(), 1);
  u1->SetCmdResponse(crt_none);
  thread_->AddCommand(Cmd({0xBE, 0x00}), u1);
  SendAll();
  EXPECT_EQ(model_->UserCommands().back().Command, Bytes({0xBE, 0x00}));
  // A login moves the device's channel: the next command switches.
  EXPECT_EQ(thread_->CurrentDevice(), nullptr);
  thread_->AddCommand(Cmd({0x70, 0x33}), u1);
  SendAll();
  ASSERT_EQ(thread_->CurrentDevice(), u1);
  EXPECT_EQ(model_->UserCommands().back(), (TUserCommand{1, Bytes({0x70, 0x33})}));

  // After a log-off the next command gets a switch even for the current user.
  ASSERT_TRUE(thread_->SendCommandDisconnect(3));
  thread_->AddCommand(Cmd({0x70, 0x32}), u1);
  SendAll();
  const auto wire = model_->Wire();
  ASSERT_GE(wire.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(wire.end() - 4, wire.end()),
            (std::vector<std::string>{Bytes({0x85, 0x2A}), Bytes({0x85, 0x60}), Bytes({0x85, 0x28}),
                                      Bytes({0x70, 0x32})}));
  EXPECT_NE(log_.Written().find("TQZ_UsbThread.SendNextCommand TooManyUsers, Kdo abweisen: "),
            std::string::npos);
}

TEST_F(UsbThreadTest, AShortWriteEndsTheThread) {
  Start(1);
  device_->LimitOut(3);
  thread_->AddCommand(Cmd({0x70, 0x41, 0x42, 0x43}), thread_->Owner());
  EXPECT_FALSE(thread_->SendPendingCommand());
  EXPECT_EQ(thread_->ErrorCode(), 110);
  EXPECT_EQ(thread_->ErrorText(),
            "Sending command Timeout, requested=5, written=3, data=0470414243");
}

TEST_F(UsbThreadTest, OpenFailureLeavesATerminatedThread) {
  TQZ_UsbDeviceDesc desc;
  desc.Kind = QZ_CDC;
  desc.VID = kEspressifVendorId;
  desc.PID = kEspressifCdcProductId;
  desc.SerialNumber = "MISSING";
  TQZ_UsbDevice owner(log_.Id(), 0, nullptr, false, desc);
  TQZ_UsbThread thread(&owner, false, true);
  EXPECT_TRUE(thread.Terminated());
  EXPECT_EQ(thread.DeviceCount(), 0);
  EXPECT_EQ(owner.FResult.LastResult, QZ_System_Err);
  EXPECT_EQ(owner.FResult.ErrorText.Get(),
            "Error open Q+Z device \"USB: MISSING\": : (6)=LibUsb: QZ_USB device not found.");
}

TEST_F(UsbThreadTest, TheWorkerSendsWhatTwoUsersQueue) {
  tools_mode_ = false;
  Start(2);
  constexpr int kCommands = 20;
  std::thread second([&] {
    for (int i = 0; i < kCommands; ++i) thread_->AddCommand(Cmd({0x71, i}), users_[1].get());
  });
  for (int i = 0; i < kCommands; ++i) thread_->AddCommand(Cmd({0x70, i}), users_[0].get());
  second.join();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (model_->UserCommands().size() < 2 * kCommands &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const auto commands = model_->UserCommands();
  ASSERT_EQ(commands.size(), 2u * kCommands);
  int next[3] = {0, 0, 0};
  for (const auto& c : commands) {
    const int user = static_cast<uint8_t>(c.Command[0]) == 0x70 ? 1 : 2;
    EXPECT_TRUE(c.User == user || (c.User == 0 && user == 1));
    EXPECT_EQ(static_cast<uint8_t>(c.Command[1]), next[user]++);  // each user's order kept
  }
}

TEST_F(UsbThreadTest, WhatACommandLeavesBehindOnAnEspOwner) {
  struct Case {
    std::string cmd;
    int32_t delay;
    TCmdResponseType response;
    bool stop_expected;
  };
  const Case cases[] = {
      {Cmd({0x85, 0x43, 0x01}), 5, crt_none, false},
      {Cmd({0x85, 0x3A}), 0, crt_none, false},
      {Cmd({0x85, 0x32}), 50, crt_none, true},
      {Cmd({0x85, 0x25, 0x01}), 30, crt_none, false},
      {Cmd({0x30}), 5, crt_channel, false},
      {Cmd({0x21}), 5, crt_interval, false},
      {Cmd({0x41}), 5, crt_mode, false},
      {Cmd({0x0A}), 5, crt_phaseReset, false},
      {Cmd({0x85, 0x45, 0x69, 0x05}), 5, crt_readNVS, false},
  };
  ScopedManualClock clock;
  Start(1);
  TQZ_UsbDevice* owner = thread_->Owner();
  for (const auto& c : cases) {
    owner->SetCmdResponse(crt_none);
    owner->SetDelayNextCmdMs(0);
    thread_->FStopExpected = false;
    ASSERT_TRUE(thread_->SendCommandIntern(owner, c.cmd));
    EXPECT_EQ(owner->FSession.DelayNextCmdMs, c.delay) << StringToHex(c.cmd);
    EXPECT_EQ(owner->FSession.CmdResponse, c.response) << StringToHex(c.cmd);
    EXPECT_EQ(thread_->FStopExpected, c.stop_expected) << StringToHex(c.cmd);
  }
  // A scrambler command while the reports' header rules it out keeps the wait.
  owner->SetCmdResponse(crt_none);
  owner->FReported.VRXReportHeader = 0x0030;
  ASSERT_TRUE(thread_->SendCommandIntern(owner, Cmd({0x50})));
  EXPECT_EQ(owner->FSession.CmdResponse, crt_none);
}

TEST_F(UsbThreadTest, CommandDumpsHideTheLogin) {
  ScopedManualClock clock;
  Start(1);
  thread_->AddCommand(Cmd({0x85, 0x12, 0x53, 0x45, 0x43, 0x52}), thread_->Owner());
  thread_->DeleteCommands(thread_->Owner());
  thread_->AddCommand(Cmd({0x85, 0x12, 0x53, 0x45, 0x43, 0x52}), thread_->Owner());
  SendAll();
  const std::string text = log_.Written();
  EXPECT_EQ(text.find("53454352"), std::string::npos);
  EXPECT_NE(text.find("TQZ_UsbThread.SendNextCommand: 068512..."), std::string::npos);
  EXPECT_NE(text.find("Delete cmd[0] 068512..."), std::string::npos);
}

TEST_F(UsbThreadTest, OrphanedUsersAreLoggedOffFirst) {
  tools_mode_ = false;
  Start(1);
  thread_->AddMissingDisconnect(3);
  thread_->AddCommand(Cmd({0x70, 0x51}), thread_->Owner());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (model_->Wire().size() < 4 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(model_->Wire(), (std::vector<std::string>{Bytes({0x85, 0x2A}), Bytes({0x85, 0x60}),
                                                      Bytes({0x85, 0x28}), Bytes({0x70, 0x51})}));
  EXPECT_NE(log_.Written().find("TQZ_UsbThread.Execute: checkMissingDisconnects END"),
            std::string::npos);
}

TEST_F(UsbThreadTest, ClosingWaitsForTheRunningReadAndEndsTheWorker) {
  tools_mode_ = false;
  Start(1);
  // The worker spends most of its time in a 100 ms read; the close waits for
  // it instead of freeing the device under it, and the worker then ends.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  thread_->CloseUSB();
  EXPECT_FALSE(thread_->GetUSBOpened());
  thread_->WaitFor();
  EXPECT_TRUE(thread_->Finished());
  EXPECT_EQ(device_->Resets(), 2);  // the open's reset and the close's
}

TEST_F(UsbThreadTest, AnOwnerLeavingDuringARunningReadIsNotUsedOnceItHasLeft) {
  tools_mode_ = false;
  reconnected_ = true;     // straight into the main loop
  read_timeout_ms_ = 200;  // the worker waits in its read most of the time
  Start(2);
  TQZ_UsbDevice* u2 = users_[1].get();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The leaving owner is freed as soon as it has left; the report that ends
  // the running read must not reach it.
  EXPECT_EQ(thread_->RemoveDevice(users_[0].get()), 1);
  users_[0].reset();
  model_->SendReport(*device_, 2, EspReportBuilder(0x01).Value(5));
  EXPECT_TRUE(WaitUntil([&] { return u2->ReceiveBuffer->Count() > 0; }));
  EXPECT_EQ(thread_->Owner(), u2);
}

TEST_F(UsbThreadTest, AUserStillLoggingInTakesOverFromTheLeavingOwner) {
  register_users_ = false;
  Start(2);
  TQZ_UsbDevice* u2 = users_[1].get();
  thread_->RegisterDevice(users_[0].get(), 1);  // only the owner is registered
  EXPECT_EQ(thread_->RemoveDevice(users_[0].get()), 1);
  EXPECT_EQ(thread_->Owner(), u2);
  users_[0].reset();
  // The thread goes on for its new owner, which now logs in.
  model_->SendReport(*device_, 2, TSimEspCdcModel::ClearedBuffer());
  model_->SendReport(*device_, 2, TSimEspCdcModel::Version("VRX2 1.09"));
  EXPECT_FALSE(thread_->ReadESPOneReport());
  EXPECT_TRUE(thread_->ReadESPOneReport());
  EXPECT_EQ(u2->Session()->LoginState, registered);
  EXPECT_EQ(thread_->RemoveDevice(u2), 0);
  EXPECT_TRUE(thread_->TerminateOnTimeout());
}

TEST_F(UsbThreadTest, AQueuedPasswordAndLoginShowOnlyTheirCommandBytes) {
  tools_mode_ = false;  // queued commands are logged outside tools mode only
  reconnected_ = true;
  Start(1);
  TQZ_UsbDevice* owner = users_[0].get();
  const std::string item = std::string("\x85\x25\x69\x01", 4) + kUsbTestNvsPassword;
  const std::string login = std::string("\x85\x12", 2) + kUsbTestNvsPassword;
  thread_->AddCommand(std::string(1, static_cast<char>(item.size())) + item, owner);
  thread_->AddCommand(std::string(1, static_cast<char>(login.size())) + login, owner);
  ASSERT_TRUE(WaitUntil([&] { return model_->Wire().size() >= 2; }));
  EXPECT_EQ(model_->Wire(), (std::vector<std::string>{item, login}));
  const std::string text = log_.Written();
  EXPECT_NE(text.find("TQZ_UsbThread.AddCommand: 0885256901..."), std::string::npos);
  EXPECT_NE(text.find("TQZ_UsbThread.AddCommand: 068512..."), std::string::npos);
  EXPECT_FALSE(ShowsSecret(text, kUsbTestNvsPassword));
}

// A queued command counts as sent only once its write has succeeded: each
// command that leaves the queue unwritten is its user's failed write, with
// its own reason, and no other user's.
TEST_F(UsbThreadTest, EveryCommandLeftUnwrittenIsItsUsersFailedWrite) {
  ScopedManualClock clock;
  Start(2);
  TQZ_UsbDevice* u1 = users_[0].get();
  TQZ_UsbDevice* u2 = users_[1].get();
  struct TCase {
    const char* what;
    std::function<void()> run;
    TQZ_UsbDevice* user;
    const char* reason;
  };
  const std::vector<TCase> cases = {
      {"a refused user's command",
       [&] {
         u2->Session()->TooManyUsers = true;
         thread_->AddCommand(Cmd({0x85, 0x45, 0x69, 0x05}), u2);
         SendAll();
         u2->Session()->TooManyUsers = false;
       },
       u2, "the device has too many users"},
      {"an empty command",
       [&] {
         thread_->AddCommand(std::string(1, '\0'), u1);
         SendAll();
       },
       u1, "the command is empty"},
      {"a command still queued when the thread ends",
       [&] {
         thread_->AddCommand(Cmd({0x70, 0x01}), u2);
         thread_->ReleaseUsers(nullptr);
       },
       u2, "the USB thread ended before it was written"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t wire = model_->Wire().size();
    c.run();
    EXPECT_EQ(thread_->GetCommandCount(), 0);
    EXPECT_EQ(model_->Wire().size(), wire);  // nothing went out
    TQZ_UsbDevice* other = c.user == u1 ? u2 : u1;
    EXPECT_EQ(other->FResult.TakeQueuedWriteFailure(), "");
    const std::string failure = c.user->FResult.TakeQueuedWriteFailure();
    EXPECT_EQ(failure.rfind("Sending command(", 0), 0u) << failure;
    EXPECT_NE(failure.find(std::string(")  failed: ") + c.reason), std::string::npos) << failure;
  }
}
