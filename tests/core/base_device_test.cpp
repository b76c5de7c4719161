/*
 * Exercises the base class behind the device transports through a test subclass that lets bytes be
 * fed into the receive and tools buffers and counts open and close calls. A typical test brings a
 * fresh device into a state by feeding bytes, opening the port or setting session fields, calls
 * one method, and checks the public fields it leaves behind. Where ticks are compared, a manual
 * clock is put in place before the device is made, since the device then reads its time from it.
 * The later tests cover blocking reads, error reporting and the defaults a transport may override.
 */
#include <gtest/gtest.h>

#include <thread>
#include <utility>
#include <vector>

#include "log_capture.h"
#include "manual_clock.h"
#include "test_device.h"
#include "wait_until.h"

namespace {

// Takes ints so that character literals and values above 0x7F can stand in one list without
// narrowing errors. Each value is pushed singly, so a 0x00 stays in the string, where a C literal
// would end at it.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

TEST(BaseDevice, BufferSizesFollowTheSourceKind) {
  TTestDevice lan(QZ_Remote);
  TTestDevice usb(QZ_CDC);
  EXPECT_EQ(lan.ReceiveBuffer->GetSize(), 2097152u);
  EXPECT_EQ(usb.ReceiveBuffer->GetSize(), 1048576u);
  EXPECT_EQ(lan.ToolsBuffer->GetSize(), 4096u);
  EXPECT_EQ(usb.ToolsBuffer->GetSize(), 4096u);
  // No event was passed in, so the device made its own and must free it.
  EXPECT_TRUE(usb.OwnsReceiveEvent);
  EXPECT_EQ(usb.Identity().ReadTimeoutMs, 200);
  // A device that has heard nothing holds -1 and 0xFFFF here, not 0, which could pass for a
  // reported value.
  EXPECT_EQ(usb.FReported.SerialNumberValue, -1);
  EXPECT_EQ(usb.FReported.VRXReportHeader, 0xFFFF);
}

// A time-out that does not fit the signed field is clamped: 0xFFFFFFFF must
// not turn into -1 and with it into an endless wait.
TEST(BaseDevice, ReadTimeoutIsClampedToTheSignedRange) {
  TTestDevice d(QZ_CDC);
  // The rows stand on both sides of the edge: 0x7FFFFFFF is the largest value kept as given, and
  // 0x80000000 is the first one lowered to it.
  const struct {
    uint32_t given;
    int32_t stored;
  } cases[] = {{0, 0},
               {100, 100},
               {0x7FFFFFFF, 0x7FFFFFFF},
               {0x80000000, 0x7FFFFFFF},
               {0xFFFFFFFF, 0x7FFFFFFF}};
  for (const auto& c : cases) {
    d.SetReadTimeoutMs(c.given);
    EXPECT_EQ(d.Identity().ReadTimeoutMs, c.stored) << c.given;
  }
}

// The event is declared outside the inner scope, so it outlives the device. Finding it usable and
// still signaled afterwards shows that the destructor left it alone.
TEST(BaseDevice, GivenEventIsUsedAndNotOwned) {
  TQZ_Event event;
  {
    TTestDevice d(QZ_CDC, peerESP, -1, 0, &event);
    EXPECT_FALSE(d.OwnsReceiveEvent);
    EXPECT_EQ(d.ReceiveEvent, &event);
    d.FeedReceive("x");
  }
  // A wait of 0 only polls, so a missing signal fails the test at once instead of hanging it.
  EXPECT_EQ(event.WaitFor(0), TQZ_Event::kSignaled);
}

// Once 20 ms have run out, an ESP peer reports 0, free to send. A Coldfire peer stays at 1 until
// the delay is ended with SetDelayNextCmdMs(0), however much time has passed.
TEST(BaseDevice, DelayExpiresForESPButHoldsForColdfire) {
  ScopedManualClock clock;
  for (TPeerType peer : {peerESP, peerColdfire}) {
    TTestDevice d(QZ_CDC, peer);
    d.SetDelayNextCmdMs(20);
    const int32_t first = d.GetDelayNextCmdMs();
    // Any value from 1 to 20 is accepted, so the test does not depend on how the remaining time is
    // rounded. A running delay must not report 0, which means none.
    EXPECT_GE(first, 1);
    EXPECT_LE(first, 20);
    clock.Advance(30);
    EXPECT_EQ(d.GetDelayNextCmdMs(), peer == peerColdfire ? 1 : 0);
    EXPECT_EQ(d.GetDelayNextCmdMs(), peer == peerColdfire ? 1 : 0);  // not cleared by asking
    d.SetDelayNextCmdMs(0);
    EXPECT_EQ(d.GetDelayNextCmdMs(), 0);
  }
}

TEST(BaseDevice, DelayFinishedIsLogged) {
  TLogCapture log;
  TTestDevice d(QZ_CDC, peerESP, log.Id());
  d.SetDelayNextCmdMs(50);
  // Ends the delay by hand, which is what the second log line reports; no time needs to pass.
  d.SetDelayNextCmdMs(0);
  EXPECT_EQ(d.GetDelayNextCmdMs(), 0);
  const std::string text = log.Text();
  // The search is case-sensitive: the second message spells the method with a small "ms". Both
  // name the concrete class, not the base.
  EXPECT_NE(text.find("TQZ_BaseDevice.SetDelayNextCmdMs 50 Device=TTestDevice"), std::string::npos);
  EXPECT_NE(text.find("TQZ_BaseDevice.SetDelayNextCmdms delay finished Device=TTestDevice"),
            std::string::npos);
}

// For 0x85 'E' 'b' the fourth byte is kept as the blob index, here 3. Without that byte the index
// is 0, and for another type such as 'i' it is 255, so the 5 of that command is not taken for a
// blob index.
TEST(BaseDevice, LastCommandKeepsTheNVSBlobIndex) {
  ScopedManualClock clock(5000);
  TTestDevice d;
  d.SetLastCommand(Bytes({0x85, 'E', 'b', 0x03}));
  EXPECT_EQ(d.FSession.LastNVSKey, 3);
  EXPECT_EQ(d.FSession.LastCommandTicks, 5000u);
  d.SetLastCommand(Bytes({0x85, 'E', 'b'}));
  EXPECT_EQ(d.FSession.LastNVSKey, 0);
  d.SetLastCommand(Bytes({0x85, 'E', 'i', 0x05}));
  EXPECT_EQ(d.FSession.LastNVSKey, 255);
  EXPECT_EQ(d.FSession.LastCommand.Get(), Bytes({0x85, 'E', 'i', 0x05}));
}

struct CmdTextCase {
  std::string cmd;
  bool short_log;
  std::string text;
};

// Commands are logged as upper-case hex, and those carrying data are cut to the bytes that
// identify them, with "..." for the rest. The cut for logins and code blocks holds with the short
// log on or off.
TEST(BaseDevice, CmdToTextCutsDataCommands) {
  const std::string login = Bytes({0x85, 0x12}) + "secret";
  // A code block shows its offset and length, never its image bytes.
  const std::string code_block = Bytes({0x85, '&', 0x00, 0x00, 0x01, 0x00}) + std::string(128, 'C');
  // Only three bytes follow the 85 26 prefix, fewer than the four that offset and length take, so
  // the text stops right after the prefix.
  const std::string short_block = Bytes({0x85, '&', 0x00, 0x10, 0xAA});
  // In the queued row the leading 0x86 is the length: 6 header bytes plus 128 image bytes make
  // 134. A code block standing behind another command is cut at its prefix, without offset, length
  // or "len=".
  const std::vector<CmdTextCase> cases = {
      {login, false, "8512..."},
      {login, true, "8512..."},
      {code_block, false, "852600000100... len=128"},
      {code_block, true, "852600000100... len=128"},
      {Bytes({0x86}) + code_block, false, "86852600000100... len=128"},  // queued, length first
      {short_block, false, "8526..."},
      {short_block, true, "8526..."},
      {Bytes({0x85, 'I', 1}) + code_block, false, "8549018526..."},
      {Bytes({0x02, 0x85, 0x12, 'p', 'w'}), false, "028512..."},  // behind a user switch
      // The earliest prefix decides: a login must not show through a later cut.
      {Bytes({0x85, 0x12, 'p', 0x85, '&', 1}), true, "8512..."},
      {Bytes({0x85, 0x20, 1, 2}), true, "8520..."},
      {Bytes({0x85, '>', 1, 2}), true, "853E..."},
      {Bytes({0x85, '%', 'i', 0x01, 0x11, 0x22, 0x33, 0x44}), false, "85256901..."},
      {Bytes({0x85, '%', 'i', 0x02, 0x11}), false, "8525690211"},
      {Bytes({0x81}), true, "81"},
  };
  TTestDevice d;
  for (const CmdTextCase& c : cases) {
    // One device serves all rows, so the setting has to take effect on the next call.
    d.SetUp().ShortCmdLog = c.short_log;
    EXPECT_EQ(d.CmdToText(c.cmd), c.text) << c.text;
  }
}

TEST(BaseDevice, CommandClassifiers) {
  // 0xC1 is 'A' with the top bit set, so that bit does not change the answer; 0xB5 does the same
  // for '5' further down.
  for (int c : {0x0A, int(' '), int('A'), int('_'), 0xC1})
    EXPECT_TRUE(TQZ_BaseDevice::Is7020Cmd(Bytes({c}))) << c;
  // '0' and '?' are 0x30 and 0x3F, the ends of the span that channel commands use, and '`' comes
  // right after the accepted '_'. Two bytes are refused even if each alone would pass.
  for (const std::string& s : {Bytes({'0'}), Bytes({'?'}), Bytes({'`'}), Bytes({'A', 'A'})}) {
    EXPECT_FALSE(TQZ_BaseDevice::Is7020Cmd(s)) << s;
  }
  for (const std::string& s : {Bytes({'5'}), Bytes({';'}), Bytes({'?', 7}), Bytes({0xB5})}) {
    EXPECT_TRUE(TQZ_BaseDevice::IsChannelCmd(s)) << s;
  }
  // A second byte is accepted after '?' but not after '5', and an empty string is no command.
  for (const std::string& s :
       {Bytes({'<'}), Bytes({'5', '5', '5'}), std::string(), Bytes({'5', 1})}) {
    EXPECT_FALSE(TQZ_BaseDevice::IsChannelCmd(s)) << s;
  }
  EXPECT_TRUE(TQZ_BaseDevice::IsReadNVSCmd(Bytes({0x85, 'G', 'i', 0x05})));
  EXPECT_TRUE(TQZ_BaseDevice::IsReadNVSCmd(Bytes({0x85, 'E'})));
  EXPECT_FALSE(TQZ_BaseDevice::IsReadNVSCmd(Bytes({0x85, '%'})));
  // The test looks at the first byte only, so a read behind a user switch is not recognised.
  EXPECT_FALSE(TQZ_BaseDevice::IsReadNVSCmd(Bytes({0x02, 0x85, 'E'})));
}

TEST(BaseDevice, ContextToolReopensAnOpenPort) {
  TTestDevice d(QZ_Remote);
  d.SetContextTool(false);  // same value: nothing
  EXPECT_EQ(d.close_calls, 0);
  std::string err;
  d.OpenPort(err);
  // 77 is a marker: it shows that reopening puts the address back to 0.
  d.FSession.RepeatAddress = 77;
  d.SetContextTool(true);
  EXPECT_TRUE(d.Identity().ContextTool);
  EXPECT_EQ(d.close_calls, 1);
  // One open comes from the test itself and one from the reopening.
  EXPECT_EQ(d.open_calls, 2);
  EXPECT_TRUE(d.FSession.PortIsOpened);
  EXPECT_TRUE(d.FSession.ForcedClose);
  EXPECT_EQ(d.FSession.RepeatAddress, 0u);

  TTestDevice closed(QZ_CDC);
  closed.SetContextTool(true);
  // The close is called even though the port was never open, but nothing is opened after it and no
  // forced close is noted.
  EXPECT_EQ(closed.close_calls, 1);
  EXPECT_EQ(closed.open_calls, 0);
  EXPECT_FALSE(closed.FSession.ForcedClose);
}

TEST(BaseDevice, ClosedDeviceWithUnreadDataCountsAsConnected) {
  TTestDevice d;
  EXPECT_FALSE(d.IsConnected());
  // The port stays closed; the single unread byte alone makes the device count as connected, so a
  // loop that reads while connected still gets it.
  d.FeedReceive("r");
  EXPECT_TRUE(d.IsConnected());
  EXPECT_EQ(d.GetReceiveCount(), 1u);
}

TEST(BaseDevice, ToolsReadAllTakesEverythingInPieces) {
  TTestDevice d;
  // A tools read takes its count as one byte, so 600 bytes need several: 255, 255 and 90. The
  // fourth request is for 255 again, although nothing is held.
  std::string data(600, '\0');
  // The values repeat every 256 bytes while the pieces are 255 long, so a lost or swapped piece
  // shows up in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i);
  d.FeedTools(data);
  std::string all;
  d.ToolsReadAll(all);
  EXPECT_EQ(all, data);
  // The last call finds the buffer empty and ends the loop.
  EXPECT_EQ(d.tools_read_sizes, (std::vector<uint8_t>{255, 255, 90, 255}));
  // The string still holds the 600 bytes of the first read, so an empty read has to clear it.
  d.ToolsReadAll(all);
  EXPECT_TRUE(all.empty());
}

// An in-order read of tools data (FPGA codes, status answers, flash blocks)
// takes no NVS answer that names its item, wherever it stands: a late answer
// to the feature query (NVS integer 5) is no FPGA code. The plain tools read
// takes what is held as it is, named answers too.
TEST(BaseDevice, InOrderToolsReadsTakeNoNamedAnswer) {
  const uint32_t feature = TToolsAnswers::Item('i', 5);
  const std::string late = Bytes({0x05, 0x03, 0x00, 0x00});
  const std::string codes = "UUUUDDDD";
  struct TCase {
    const char* name;
    std::vector<std::pair<std::string, uint32_t>> delivered;
    std::string held;  // as it came
  };
  const TCase cases[] = {
      {"late answer in front", {{late, feature}, {codes, TToolsAnswers::kNoItem}}, late + codes},
      {"late answer behind", {{codes, TToolsAnswers::kNoItem}, {late, feature}}, codes + late},
      {"late answer between pieces",
       {{"UUUU", TToolsAnswers::kNoItem}, {late, feature}, {"DDDD", TToolsAnswers::kNoItem}},
       "UUUU" + late + "DDDD"},
  };
  // The first two reads are the in-order ones, which leave named answers out; the other two return
  // the bytes as held.
  enum TRead { kAllData, kData, kAll, kPlain };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (TRead read : {kAllData, kData, kAll, kPlain}) {
      SCOPED_TRACE(read);
      TTestDevice d;
      // Delivered through ToolsAnswers, which is told for each piece whether it belongs to an
      // item.
      for (const auto& [data, item] : c.delivered) ASSERT_TRUE(d.ToolsAnswers.Deliver(data, item));
      std::string got;
      switch (read) {
        case kAllData:
          d.ToolsReadAllData(got);
          break;
        case kData:
          // Asks for 8 bytes while 12 are held, so in the third case the codes must be joined from
          // both sides of the answer.
          d.ToolsReadData(got, static_cast<uint8_t>(codes.size()));
          break;
        case kAll:
          d.ToolsReadAll(got);
          break;
        case kPlain:
          d.ToolsRead(got, static_cast<uint8_t>(c.held.size()));
          break;
      }
      EXPECT_EQ(got, read == kAllData || read == kData ? codes : c.held);
      // Holds for the in-order reads too: the named answer they pass over is dropped, even when it
      // stands behind the data.
      EXPECT_EQ(d.ToolsBuffer->Count(), 0u);
    }
  }
  // A read of nothing drops nothing: the read of the item still finds it.
  TTestDevice d;
  ASSERT_TRUE(d.ToolsAnswers.Deliver(late, feature));
  std::string none;
  d.ToolsReadData(none, 0);
  EXPECT_TRUE(none.empty());
  uint32_t dropped = 0;
  EXPECT_EQ(d.TakeNVSAnswer('i', 5, 4, true, dropped), late);
}

// The flash-block read takes its block whole past a named answer in front.
TEST(BaseDevice, TheFlashBlockReadTakesNoNamedAnswer) {
  TTestDevice d(QZ_CDC, peerColdfire);
  d.FReported.FirmwareVersionNumber = 20;
  // The first call only brings the state to 1, where the block is awaited; the second, made after
  // the delivery, takes it and ends in state 3.
  d.ReadFlash();
  ASSERT_EQ(d.FSession.FlashReadState, 1);
  std::string flash(76, '\x11');
  // The serial number is read big-endian from bytes 48 to 51. If the four bytes of the named
  // answer were counted in, the read would land on filler and give 0x11111111.
  flash.replace(48, 4, Bytes({0x00, 0x04, 0xA3, 0xF7}));
  ASSERT_TRUE(d.ToolsAnswers.Deliver(Bytes({0x05, 0x03, 0x00, 0x00}), TToolsAnswers::Item('i', 5)));
  ASSERT_TRUE(d.ToolsAnswers.Deliver(flash, TToolsAnswers::kNoItem));
  d.ReadFlash();
  EXPECT_EQ(d.FSession.FlashReadState, 3);
  EXPECT_EQ(d.FSession.FlashData.Get(), flash);
  EXPECT_EQ(d.FReported.SerialNumberValue, 0x0004A3F7);
}

// A transport that reads the device inside ToolsRead (HID in tools mode):
// nothing is ever held in the tools buffer.
class DirectToolsDevice : public TTestDevice {
 public:
  void ToolsRead(std::string& S, uint8_t N) override {
    // The last piece may be shorter than N, so the erase goes by what was handed out. With nothing
    // pending the result is empty, which ends the loop in ToolsReadAll.
    S = pending.substr(0, N);
    pending.erase(0, S.size());
  }
  std::string pending;
};

TEST(BaseDevice, ToolsReadAllAsksATransportThatReadsItself) {
  DirectToolsDevice d;
  // 300 bytes take a read of 255 and one of 45, so the loop must not rely on the buffer's count,
  // which stays 0.
  d.pending = std::string(300, 'h');
  std::string all;
  d.ToolsReadAll(all);
  EXPECT_EQ(all, std::string(300, 'h'));
}

TEST(BaseDevice, ReadsAndPeeksDeliverAllOrNothing) {
  TTestDevice d;
  d.FeedReceive("abcdef");
  std::string s;
  // Seven bytes are asked for and six held: the result is empty, and all six stay for the next
  // peek.
  d.DevicePeek(s, 7);
  EXPECT_TRUE(s.empty());
  EXPECT_GE(d.check_thread_end_calls, 1);
  d.DevicePeek(s, 3);
  EXPECT_EQ(s, "abc");
  // Confirms two of the three peeked bytes, so the next read starts at 'c'.
  EXPECT_TRUE(d.ConfirmPeekedData(2));
  d.DeviceRead(s, 2);
  EXPECT_EQ(s, "cd");
  uint8_t c = 0;
  EXPECT_TRUE(d.DevicePeekChar(c));
  EXPECT_EQ(c, 'e');
  EXPECT_FALSE(d.CheckThreadEnd());  // the reads left the device connected
  EXPECT_EQ(d.GetReceiveCount(), 2u);
}

TEST(BaseDevice, BlockingReadWaitsOnceForData) {
  TTestDevice d;
  d.SetBlockingIO(true);
  d.SetUp().ReadTimeoutMs = kLongerThanAnyTestMs;  // only the data ends the wait
  std::thread writer([&] {
    // Gives the reader time to be waiting before the data arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    d.FeedReceive("xyz");
  });
  std::string s;
  d.DeviceRead(s, 3);
  writer.join();
  EXPECT_EQ(s, "xyz");

  // An error seen by the thread check stops the wait that only data ends.
  d.FResult.LastResult = QZ_DeviceNotConnected;
  d.DeviceRead(s, 3);
  EXPECT_TRUE(s.empty());
}

TEST(BaseDevice, BlockingIOCannotChangeWhileOpen) {
  TTestDevice d;
  std::string err;
  d.OpenPort(err);
  d.SetBlockingIO(true);
  // The change is ignored without an error; the caller has to close the port first.
  EXPECT_FALSE(d.Identity().BlockingIO);
  d.ClosePort();
  d.SetBlockingIO(true);
  EXPECT_TRUE(d.Identity().BlockingIO);
}

TEST(BaseDevice, ErrorsAreSetAndCleared) {
  TTestDevice d;
  d.SetSystemErrorText(5, "OpenPort", "Input/output error");
  EXPECT_EQ(d.FResult.LastResult, QZ_System_Err);
  EXPECT_EQ(d.FResult.SystemLastError, 5);
  EXPECT_EQ(d.FResult.ErrorText.Get(), "OpenPort: (5)=Input/output error");
  d.ClearError();
  EXPECT_EQ(d.FResult.LastResult, QZ_No_Err);
  EXPECT_EQ(d.FResult.SystemLastError, 0);
  EXPECT_EQ(d.FResult.ErrorText.Get(), "");
  d.SetSystemError(2, "Open");
  // Here the text comes from the system and differs between platforms, so only the prefix is
  // compared, and the next line checks that something follows it.
  EXPECT_EQ(d.FResult.ErrorText.Get().rfind("Open: (2)=", 0), 0u);
  EXPECT_GT(d.FResult.ErrorText.Get().size(), std::string("Open: (2)=").size());
}

// A data loss of the stream is held until a reader takes it: the device's
// own success does not wipe it, a recovery is told after it, another error
// taken first has it shown again, and a new stream forgets it. Each row is a
// history of steps and the error it leaves shown.
TEST(BaseDevice, AHeldDataLossIsToldOnceToItsReader) {
  // Own is the device clearing its own error after a success, Take is the reader clearing what it
  // was shown, and Fail is an unrelated write error.
  enum class Step { Loss, Recovered, Own, Take, Forget, Fail };
  struct Case {
    const char* name;
    std::vector<std::pair<Step, std::string>> steps;
    QZ_Result result;
    std::string text;
    // True only while the held loss is also the error on show: it is false when another error
    // covers the loss, though that loss is still kept.
    bool held;  // ShowsHeldDataLoss
  };
  using S = Step;
  const std::string lost = "Data lost! Data transfer restarted";
  const std::string back = "Data transmission recovered";
  const std::vector<Case> cases = {
      {"a loss is shown", {{S::Loss, lost}}, QZ_Err_Reconnected, lost, true},
      {"the device's own success keeps it shown",
       {{S::Loss, lost}, {S::Own, ""}},
       QZ_Err_Reconnected,
       lost,
       true},
      {"the reader takes it", {{S::Loss, lost}, {S::Take, ""}}, QZ_No_Err, "", false},
      {"taken once, it is gone for good",
       {{S::Loss, lost}, {S::Take, ""}, {S::Own, ""}},
       QZ_No_Err,
       "",
       false},
      {"a recovery without a loss is shown at once",
       {{S::Recovered, back}},
       QZ_No_Err_Recovered,
       back,
       false},
      {"a recovery waits behind the loss",
       {{S::Loss, lost}, {S::Recovered, back}, {S::Own, ""}},
       QZ_Err_Reconnected,
       lost,
       true},
      {"the recovery follows once the loss is taken",
       {{S::Loss, lost}, {S::Recovered, back}, {S::Take, ""}},
       QZ_No_Err_Recovered,
       back,
       false},
      {"the recovery is told once",
       {{S::Loss, lost}, {S::Recovered, back}, {S::Take, ""}, {S::Take, ""}},
       QZ_No_Err,
       "",
       false},
      {"another error hides the loss",
       {{S::Loss, lost}, {S::Fail, "w"}},
       QZ_WriteError,
       "w",
       false},
      {"another error taken shows the loss again",
       {{S::Loss, lost}, {S::Fail, "w"}, {S::Take, ""}},
       QZ_Err_Reconnected,
       lost,
       true},
      {"a later loss replaces the held one",
       {{S::Loss, "first"}, {S::Loss, lost}, {S::Own, ""}},
       QZ_Err_Reconnected,
       lost,
       true},
      {"a new stream forgets the loss",
       {{S::Loss, lost}, {S::Forget, ""}, {S::Own, ""}},
       QZ_No_Err,
       "",
       false},
      {"a new stream forgets a waiting recovery",
       {{S::Loss, lost}, {S::Recovered, back}, {S::Forget, ""}, {S::Own, ""}},
       QZ_No_Err,
       "",
       false},
      {"a forgotten loss still shown is no held loss",
       {{S::Loss, lost}, {S::Forget, ""}},
       QZ_Err_Reconnected,
       lost,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TTestDevice d;
    for (const auto& [step, text] : c.steps) {
      switch (step) {
        case S::Loss:
          d.FResult.ReportDataLoss(text);
          break;
        case S::Recovered:
          d.FResult.ReportRecovered(text);
          break;
        case S::Own:
          d.FResult.ClearOwnError();
          break;
        case S::Take:
          // Clears only what is shown, and the next thing waiting moves up: after Loss, Recovered,
          // Take the recovery is shown, and a second Take leaves no error.
          d.ClearError();
          break;
        case S::Forget:
          d.FResult.ForgetDataLoss();
          break;
        case S::Fail:
          // Sets the fields directly, so the held loss stays untouched underneath.
          d.FResult.LastResult = QZ_WriteError;
          d.FResult.ErrorText = text;
          break;
      }
    }
    EXPECT_EQ(d.FResult.LastResult, c.result);
    EXPECT_EQ(d.FResult.ErrorText.Get(), c.text);
    EXPECT_EQ(d.FResult.ShowsHeldDataLoss(), c.held);
  }
}

TEST(BaseDevice, WaitSleepRunsOnTheTestClock) {
  ScopedManualClock clock(100);
  TTestDevice d;
  // The wait moves the manual clock from 100 to at least 60100, so no real minute passes.
  d.WaitSleep(60000);
  EXPECT_GE(GetTicks(), 60100u);
}

TEST(BaseDevice, SmallDefaults) {
  TTestDevice d(QZ_HID);
  EXPECT_TRUE(d.IsUSB());
  EXPECT_FALSE(TTestDevice(QZ_Remote).IsUSB());
  EXPECT_EQ(d.SimulateDataLoss(), QZ_DLL_internalError);
  EXPECT_TRUE(d.IsSameDevice(&d));
  EXPECT_EQ(d.GetIP(), "");
  EXPECT_EQ(d.GetPendingCmdsCount(), 0);
  // Returns whether a save was running: false without a stream, true once one is set.
  EXPECT_FALSE(d.StopSaveBinaryData());
  d.BinaryDataStream = std::make_unique<TMemoryStream>();
  d.SaveBinaryData("ab", 2);
  EXPECT_TRUE(d.StopSaveBinaryData());
  EXPECT_EQ(d.Stats().Statistics.Get().RunningSince, -1);
  d.SetDeviceBufferAmount(300);
  EXPECT_EQ(d.Stats().Statistics.Get().DeviceBufferAmount.Value, 300u);
}

}  // namespace
