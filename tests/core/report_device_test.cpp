/*
 * Runs the report device against a scripted test device and checks how SendCommand either writes a
 * command at once or queues it, and how the command handlers drain that queue later. Most tests
 * build a Fixture, change the session state or the queue, call SendCommand or Handle, and then
 * read the writes the test device recorded. The state is shared: the direct-write flag, the
 * awaited answer and the delay live on the device, the queue and the done flag on the report
 * device. Tests of timing create the manual clock before the fixture, so that time moves only by
 * Advance. The rest covers error hand-over, saved reports, handler choice and FHR reads.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <vector>

#include "log_capture.h"
#include "manual_clock.h"
#include "report_device.h"
#include "test_device.h"

namespace {

// Takes ints because a value such as 0x85 in a list of signed chars would be a narrowing error.
// Bytes are appended one by one, so a zero byte stays in the string instead of ending it.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// Once written, this command leaves the session awaiting crt_readNVS, which the timeout tests rely
// on. A repeat shows up as the same four bytes written a second time.
const std::string kNVSRead = Bytes({0x85, 'E', 'i', 0x05});

// A device ready to take commands at once, like an open LAN or CDC device.
struct Fixture {
  // The 3 passed to the device comes back in the log lines as "TQZ_ReportDevice[3]". Tests that
  // read the log pass the id of their capture in place of -1.
  explicit Fixture(TPeerType peer = peerESP, TSourceType kind = QZ_Remote, int log_id = -1)
      : device(kind, peer, log_id, 3), rd(&device) {
    // Without this flag SendCommand queues even when nothing else holds the command, and the tests
    // of immediate writes would see no write.
    device.FSession.DirectCmdWrite = true;
  }
  // One command-handler call, as a reader makes it while commands wait.
  QZ_Result Handle() {
    // The answer is dropped here; tests that need the error text call BaseProcessCommand
    // themselves.
    std::string answer;
    return rd.BaseProcessCommand(answer);
  }
  // Must stay declared before rd: members are built in this order and destroyed in reverse, and rd
  // works on a pointer to the device for its whole life.
  TTestDevice device;
  TQZ_ReportDevice rd;
};

// The base case: direct writes on, queue empty, no command running, no delay and no awaited
// answer. The write happens inside SendCommand and leaves nothing for a later handler call.
TEST(ReportDevice, WritesAtOnceWhenNothingHoldsTheCommand) {
  Fixture f;
  std::string cmd = Bytes({0x85, 'B'});
  EXPECT_EQ(f.rd.SendCommand(cmd), QZ_No_Err);
  EXPECT_EQ(f.device.Writes(), std::vector<std::string>{Bytes({0x85, 'B'})});
  EXPECT_TRUE(f.rd.FCmdList.empty());
}

TEST(ReportDevice, QueuesWithoutDirectWrites) {
  Fixture f;
  f.device.FSession.DirectCmdWrite = false;
  std::string cmd = Bytes({0x85, 'B'});
  EXPECT_EQ(f.rd.SendCommand(cmd), QZ_No_Err);
  EXPECT_TRUE(f.device.Writes().empty());
  ASSERT_EQ(f.rd.FCmdList.size(), 1u);
  // DirectCmdWrite is still false here, yet the command goes out: the flag only steers
  // SendCommand, not the handler that drains the queue.
  f.Handle();
  EXPECT_EQ(f.device.Writes().size(), 1u);
  EXPECT_TRUE(f.rd.FCmdDone);
}

TEST(ReportDevice, CommandsSentDuringADelayGoOutInOrderOnePerCall) {
  ScopedManualClock clock;
  Fixture f(peerColdfire);
  // Set before the commands are sent, so that both of them meet a running delay and are queued,
  // although the fixture allows direct writes.
  f.device.SetDelayNextCmdMs(100);
  std::string a = "A1", b = "B2";
  f.rd.SendCommand(a);
  f.rd.SendCommand(b);
  EXPECT_EQ(f.rd.FCmdList.size(), 2u);
  f.Handle();  // delay still running
  EXPECT_TRUE(f.device.Writes().empty());
  clock.Advance(200);
  f.Handle();  // time passed, but a Coldfire device waits for its report
  EXPECT_TRUE(f.device.Writes().empty());
  // Clearing the delay stands in for the report that a Coldfire device waits for; the passing of
  // time alone did not release the queue.
  f.device.SetDelayNextCmdMs(0);
  f.Handle();
  EXPECT_EQ(f.device.Writes(), std::vector<std::string>{"A1"});
  // One call writes one command, so "B2" needs a call of its own after "A1".
  f.Handle();
  EXPECT_EQ(f.device.Writes(), (std::vector<std::string>{"A1", "B2"}));
  f.Handle();  // nothing left
  EXPECT_EQ(f.device.Writes().size(), 2u);
}

TEST(ReportDevice, LaterCommandsQueueBehindEarlierOnes) {
  Fixture f;
  // Placed in the queue directly, so the queue is the only reason to hold "new". If SendCommand
  // looked just at the device, which is ready, "new" would overtake "old".
  f.rd.FCmdList.push_back("old");
  std::string cmd = "new";
  f.rd.SendCommand(cmd);
  EXPECT_TRUE(f.device.Writes().empty());
  f.Handle();
  f.Handle();
  EXPECT_EQ(f.device.Writes(), (std::vector<std::string>{"old", "new"}));
}

TEST(ReportDevice, RunningCommandQueues) {
  Fixture f;
  // False means that an earlier command is still being worked on. That alone is enough to queue
  // the next one, even with an empty queue and a ready device.
  f.rd.FCmdDone = false;
  std::string cmd = "x";
  f.rd.SendCommand(cmd);
  EXPECT_EQ(f.rd.FCmdList.size(), 1u);
  EXPECT_TRUE(f.device.Writes().empty());
}

TEST(ReportDevice, AwaitedAnswerHoldsTheQueueAndIsLoggedMasked) {
  TLogCapture log;
  Fixture f(peerESP, QZ_Remote, log.Id());
  // Set before sending, because SendCommand decides by the answer awaited at that moment and names
  // it in its log line.
  f.device.SetCmdResponse(crt_readNVS);
  // A command that starts with 0x85 0x12 is logged as its first two bytes and dots, "8512...", so
  // the text that follows must appear nowhere in the log.
  std::string login = Bytes({0x85, 0x12}) + "hunter2";
  EXPECT_EQ(f.rd.SendCommand(login), QZ_No_Err);
  // Moves the wait from readNVS to another answer, so that the next call shows the handler holding
  // the queue for that one too.
  f.device.SetCmdResponse(crt_channel);
  f.Handle();
  EXPECT_TRUE(f.device.Writes().empty());
  EXPECT_EQ(f.rd.FCmdList.size(), 1u);
  // With no answer awaited any more, the next handler call may write the queued login.
  f.device.SetCmdResponse(crt_none);
  f.Handle();
  EXPECT_EQ(f.device.Writes().size(), 1u);
  const std::string text = log.Text();
  EXPECT_NE(text.find("TQZ_ReportDevice[3].SendCommand: Wait CmdResponse readNVS -> add to "
                      "CmdList=8512..."),
            std::string::npos);
  EXPECT_NE(text.find("TQZ_ReportDevice[3].BaseProcessCommand: cmd=8512..."), std::string::npos);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  // The log prints commands in hex, so a search for the plain text alone would miss a leak.
  EXPECT_EQ(text.find(StringToHex("hunter2")), std::string::npos);
}

// The exact lines with which SendCommand tells where a command went.
TEST(ReportDevice, SendCommandLinesAreExact) {
  const std::string cmd = Bytes({0x85, 'B'});
  // Each case has a setup that creates one reason to queue, or none, and the exact text expected
  // after the device name. A version request gives a second line whether it was written or queued.
  struct Case {
    const char* name;
    std::function<void(Fixture&)> setup;
    std::string command;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"written at once", [](Fixture&) {}, cmd, {".SendCommand: 8542"}},
      {"no direct writes",
       [](Fixture& f) { f.device.FSession.DirectCmdWrite = false; },
       cmd,
       {".SendCommand: add to CmdList=8542"}},
      {"queue not empty",
       [](Fixture& f) { f.rd.FCmdList.push_back("x"); },
       cmd,
       {".SendCommand: add to CmdList=8542"}},
      {"command delay",
       [](Fixture& f) { f.device.SetDelayNextCmdMs(100); },
       cmd,
       {".SendCommand: delay cmd for 100 -> add to CmdList=8542"}},
      {"command running",
       [](Fixture& f) { f.rd.FCmdDone = false; },
       cmd,
       {".SendCommand: Command is running -> add to CmdList=8542"}},
      {"answer awaited",
       [](Fixture& f) { f.device.SetCmdResponse(crt_channel); },
       cmd,
       {".SendCommand: Wait CmdResponse channel -> add to CmdList=8542"}},
      {"version request",
       [](Fixture&) {},
       "\x01",
       {".SendCommand: 01", ".SendCommand: version command"}},
      {"queued version request",
       [](Fixture& f) { f.device.FSession.DirectCmdWrite = false; },
       "\x81",
       {".SendCommand: add to CmdList=81", ".SendCommand: version command"}},
      {"login", [](Fixture&) {}, Bytes({0x85, 0x12}) + "pw", {".SendCommand: 8512..."}},
  };
  // On the test clock, so that the delay left is the delay set.
  ScopedManualClock clock;
  // Every case gets a new log and a new fixture, so neither lines nor session state carry over to
  // the next one.
  for (const Case& c : cases) {
    TLogCapture log;
    {
      // The inner block ends the fixture's life before the log is read. The peer is Coldfire, and
      // with the clock standing still the delay case prints the full 100.
      Fixture f(peerColdfire, QZ_Remote, log.Id());
      c.setup(f);
      // SendCommand takes a string it may overwrite, so it gets a copy and the constant table
      // stays as it is.
      std::string command = c.command;
      f.rd.SendCommand(command);
    }
    std::vector<std::string> lines;
    const std::string name = "TQZ_ReportDevice[3]";
    for (const std::string& line : log.Lines()) {
      // The 12 is the length of ".SendCommand". Together with the name it picks this method's
      // lines and skips what other methods log; the name is then cut off, so that ".SendCommand:
      // 8542" remains.
      if (line.compare(0, name.size() + 12, name + ".SendCommand") == 0) {
        lines.push_back(line.substr(name.size()));
      }
    }
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

// A queued command that goes out is logged as "{hex}" in the device's log and
// its stream log, except for the transports that log their writes themselves.
TEST(ReportDevice, WrittenCommandLineByTheSourceKind) {
  TLogCapture log;
  TLogCapture stream;
  // The device is told only log.Id(), and its stream log is looked for under the next id. If
  // another capture came between the two, the stream checks would look in the wrong place.
  ASSERT_EQ(stream.Id(), log.Id() + 1);
  struct Case {
    TSourceType kind;
    TPeerType peer;
    bool logged;
  };
  std::vector<Case> cases;
  // Walks the source kinds by number from QZ_Serial to QZ_PYR, each with both peers, so a kind
  // added inside that range is tested without a new row.
  for (int kind = QZ_Serial; kind <= QZ_PYR; ++kind) {
    for (TPeerType peer : {peerColdfire, peerESP}) {
      const auto k = static_cast<TSourceType>(kind);
      // The kinds that log their own writes. Serial belongs to them only with an ESP peer; with a
      // Coldfire peer the handler has to log the line.
      const bool own = k == QZ_CDC || k == QZ_Remote || k == QZ_CAN_Quelto || k == QZ_Simul ||
                       (k == QZ_Serial && peer == peerESP);
      cases.push_back({k, peer, !own});
    }
  }
  // Each case writes its own command, so that the lines tell the cases apart.
  for (size_t i = 0; i < cases.size(); ++i) {
    TTestDevice device(cases[i].kind, cases[i].peer, log.Id(), 3);
    TQZ_ReportDevice rd(&device);
    // Case 0 writes 85 40 and is looked up as "{8540}", case 1 writes 85 41, and so on. The
    // command is pushed straight into the queue, so SendCommand adds no line of its own.
    rd.FCmdList.push_back(Bytes({0x85, 0x40 + static_cast<int>(i)}));
    rd.FCmdDone = false;
    std::string answer;
    rd.BaseProcessCommand(answer);
    // An ASSERT, because a case without a write would make the search for its line below
    // meaningless.
    ASSERT_EQ(device.Writes().size(), 1u) << i;
  }
  // Read once after all cases have run; the distinct second byte is what ties a line to its case.
  const std::vector<std::string> lines = log.Lines();
  const std::vector<std::string> stream_lines = stream.Lines();
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string line = "{85" + IntToHexDigits(0x40 + static_cast<int>(i), 2) + "}";
    const bool in_log = std::find(lines.begin(), lines.end(), line) != lines.end();
    const bool in_stream =
        std::find(stream_lines.begin(), stream_lines.end(), line) != stream_lines.end();
    EXPECT_EQ(in_log, cases[i].logged)
        << SourceTypeToStr(cases[i].kind) << " " << PeerTypeToStr(cases[i].peer);
    EXPECT_EQ(in_stream, cases[i].logged)
        << SourceTypeToStr(cases[i].kind) << " " << PeerTypeToStr(cases[i].peer);
  }
}

// Pins the limit of the text path from both sides: nothing is repeated at 599 ms, and at 599 + 2 =
// 601 ms the same command is written again. The wait itself stays in place, so the repeat can be
// answered like the first read.
TEST(ReportDevice, NVSReadWithoutAnswerIsRepeatedAfter600ms) {
  ScopedManualClock clock;
  Fixture f;
  std::string read = kNVSRead;
  f.rd.SendCommand(read);  // written; the device now awaits the NVS answer
  ASSERT_EQ(f.device.FSession.CmdResponse, crt_readNVS);
  f.device.track_commands = false;  // repeats keep the first write's time
  clock.Advance(599);
  f.Handle();
  EXPECT_EQ(f.device.Writes().size(), 1u);
  // The counter moves only with a repeat, not with a handler call that merely finds the answer
  // still missing.
  EXPECT_EQ(f.rd.NVSRepeatCount(), 0u);
  clock.Advance(2);  // 601 ms
  f.Handle();
  EXPECT_EQ(f.device.Writes(), (std::vector<std::string>{kNVSRead, kNVSRead}));
  EXPECT_EQ(f.device.FSession.CmdResponse, crt_readNVS);
  EXPECT_EQ(f.rd.NVSRepeatCount(), 1u);  // readers by order learn of it
}

// The record path has its own, shorter limit, and it is exclusive: at exactly 500 ms nothing
// happens, at 501 ms the read is repeated. Both calls return QZ_No_Err.
TEST(ReportDevice, RecordPathRepeatsTheNVSReadAfter500ms) {
  ScopedManualClock clock;
  Fixture f;
  std::string read = kNVSRead;
  f.rd.SendCommand(read);
  f.device.track_commands = false;
  TQZ_ReportStruct rec;
  clock.Advance(500);
  EXPECT_EQ(f.rd.BaseProcessCommandStruct(rec), QZ_No_Err);
  EXPECT_EQ(f.device.Writes().size(), 1u);
  clock.Advance(1);
  EXPECT_EQ(f.rd.BaseProcessCommandStruct(rec), QZ_No_Err);
  EXPECT_EQ(f.device.Writes().size(), 2u);
  // The repeat is not handed to the caller as a record; NVSRepeatCount is where it shows.
  EXPECT_EQ(rec.Kind, rdNone);
  EXPECT_EQ(f.rd.NVSRepeatCount(), 1u);
}

TEST(ReportDevice, AwaitedNVSAnswerForAnotherCommandIsGivenUp) {
  ScopedManualClock clock;
  Fixture f;
  // The last command is not an NVS read although an NVS answer is awaited. There is nothing
  // sensible to repeat, so after the limit the wait is dropped instead.
  f.device.SetLastCommand(Bytes({0x85, 'B'}));
  f.device.SetCmdResponse(crt_readNVS);
  std::string next = "N";
  // Queued because of the awaited answer. It shows below that giving up the wait and writing the
  // next command take two separate handler calls.
  f.rd.SendCommand(next);
  clock.Advance(601);
  f.Handle();  // gives up the wait
  EXPECT_EQ(f.device.FSession.CmdResponse, crt_none);
  EXPECT_TRUE(f.device.Writes().empty());
  f.Handle();  // the queue moves on
  EXPECT_EQ(f.device.Writes(), std::vector<std::string>{"N"});
}

// A remaining delay of 1 is read differently for each peer. For ESP it is the last millisecond,
// and the command goes out and sets the delay to 0. For Coldfire it also means that the report is
// still to come, so the command is queued.
TEST(ReportDevice, LastMillisecondOfDelayDoesNotHoldAnESPCommand) {
  ScopedManualClock clock;
  Fixture esp(peerESP);
  esp.device.SetDelayNextCmdMs(10);
  // 10 - 9 leaves 1 ms. The clock is shared, so the second half of the test starts from this
  // moment and not from zero.
  clock.Advance(9);  // 1 ms left
  std::string cmd = "e";
  esp.rd.SendCommand(cmd);
  EXPECT_EQ(esp.device.Writes().size(), 1u);
  EXPECT_EQ(esp.device.FSession.DelayNextCmdMs, 0);

  Fixture cf(peerColdfire);
  cf.device.SetDelayNextCmdMs(10);
  clock.Advance(20);  // expired: the Coldfire device reports 1 until its report
  std::string cmd2 = "c";
  cf.rd.SendCommand(cmd2);
  EXPECT_TRUE(cf.device.Writes().empty());
  EXPECT_EQ(cf.rd.FCmdList.size(), 1u);
}

TEST(ReportDevice, VersionCommandClearsVersionReceivedEvenWhenQueued) {
  // Both one-byte forms count as a version request.
  for (int version : {0x81, 0x01}) {
    Fixture f;
    // Direct writes are off, so nothing is written here. The flag can only have been cleared by
    // SendCommand itself, not by the write.
    f.device.FSession.DirectCmdWrite = false;
    f.rd.FVersionReceived = true;
    std::string cmd = Bytes({version});
    EXPECT_EQ(f.rd.SendCommand(cmd), QZ_No_Err);
    EXPECT_FALSE(f.rd.FVersionReceived);
  }
  Fixture f;
  f.rd.FVersionReceived = true;
  // The first byte alone does not make a version request: with a second byte the command is an
  // ordinary one and FVersionReceived stays set, even though it is written at once.
  std::string two = Bytes({0x81, 0x00});
  f.rd.SendCommand(two);
  EXPECT_TRUE(f.rd.FVersionReceived);
}

TEST(ReportDevice, FailedDirectWriteHandsItsErrorTextBack) {
  Fixture f;
  // Makes one write fail with the given result and text; both have to reach the caller.
  f.device.FailWrites(QZ_WriteError, "bulk transfer failed", 1);
  std::string cmd = Bytes({0x85, 'B'});
  EXPECT_EQ(f.rd.SendCommand(cmd), QZ_WriteError);
  // The argument works in both directions: on failure the command bytes are replaced by the error
  // text, so a caller that wants to send again must keep its own copy.
  EXPECT_EQ(cmd, "bulk transfer failed");
  // The error has moved to the caller. Left on the device, it would be reported a second time by
  // the next check.
  EXPECT_EQ(f.device.FResult.LastResult, QZ_No_Err);
  EXPECT_EQ(f.device.FResult.ErrorText.Get(), "");
  EXPECT_TRUE(f.rd.FCmdList.empty());  // not queued again
}

TEST(ReportDevice, WriteFailureWithoutAReasonIsStillAFailure) {
  Fixture f;
  // The write fails but leaves no error code and no text. Passing that on unchanged would look
  // like success, so QZ_WriteError and a fixed text take its place.
  f.device.FailWrites(QZ_No_Err, "", 1);
  std::string cmd = "x";
  EXPECT_EQ(f.rd.SendCommand(cmd), QZ_WriteError);
  EXPECT_EQ(cmd, "Device write failed");
}

// The two handlers report a failed write in different ways. The text path returns the error code
// and puts the text in answer; the record path returns QZ_No_Err and delivers an rdError record
// with code and text.
TEST(ReportDevice, FailedQueuedWriteReturnsTheErrorOnBothPaths) {
  Fixture f;
  f.device.FSession.DirectCmdWrite = false;
  std::string a = "a", b = "b";
  f.rd.SendCommand(a);
  f.rd.SendCommand(b);
  // Two failures, one for each handler call below.
  f.device.FailWrites(QZ_Err_RequestDenied, "denied", 2);
  std::string answer;
  EXPECT_EQ(f.rd.BaseProcessCommand(answer), QZ_Err_RequestDenied);
  EXPECT_EQ(answer, "denied");
  TQZ_ReportStruct rec;
  EXPECT_EQ(f.rd.BaseProcessCommandStruct(rec), QZ_No_Err);
  EXPECT_EQ(rec.Kind, rdError);
  EXPECT_EQ(rec.ErrorCode, QZ_Err_RequestDenied);
  EXPECT_EQ(rec.GetErrorText(), "denied");
  // A command whose write failed has left the queue and is not tried again.
  EXPECT_TRUE(f.rd.FCmdList.empty());
  EXPECT_EQ(f.device.FResult.LastResult, QZ_No_Err);
}

TEST(ReportDevice, CheckDeviceErrorTakesTheErrorOver) {
  Fixture f;
  // Cleared first, so that finding it set further down proves that CheckDeviceError set it.
  f.rd.FIgnoreNextFormatError = false;
  std::string text = "untouched";
  EXPECT_EQ(f.rd.CheckDeviceError(text), QZ_No_Err);
  // Without an error the caller's text is left alone, so a report already in that string survives
  // the check.
  EXPECT_EQ(text, "untouched");
  f.device.FResult.LastResult = QZ_Err_Reconnected;
  f.device.FResult.ErrorText = "reconnected";
  EXPECT_EQ(f.rd.CheckDeviceError(text), QZ_Err_Reconnected);
  EXPECT_EQ(text, "reconnected");
  EXPECT_TRUE(f.rd.FIgnoreNextFormatError);
  // Taking the error over resets it on the device, so one error is reported once.
  EXPECT_EQ(f.device.FResult.LastResult, QZ_No_Err);
}

TEST(ReportDevice, DeleteCommandsAlwaysAsksTheDevice) {
  TLogCapture log;
  Fixture f(peerESP, QZ_Remote, log.Id());
  // With an empty queue the device is still asked to delete its commands, but no "DeleteCommands
  // 0" line is logged.
  EXPECT_EQ(f.rd.DeleteCommands(), QZ_No_Err);
  EXPECT_EQ(f.device.delete_commands_calls, 1);
  // Two queued commands give the count in the log line, "DeleteCommands 2".
  f.rd.FCmdList = {"a", "b"};
  f.rd.DeleteCommands();
  EXPECT_TRUE(f.rd.FCmdList.empty());
  EXPECT_EQ(f.device.delete_commands_calls, 2);
  const std::string text = log.Text();
  EXPECT_EQ(text.find("DeleteCommands 0"), std::string::npos);
  EXPECT_NE(text.find("TQZ_ReportDevice[3].DeleteCommands 2"), std::string::npos);
}

TEST(ReportDevice, SavedReportRing) {
  Fixture f;
  TQZ_ReportStruct rec;
  // Filled beforehand, so the pop from an empty ring must actively reset the record to rdNone and
  // not just leave it untouched.
  rec.SetMessage(0x7001, 1, "x");
  f.rd.PopSavedReport(rec);
  EXPECT_EQ(rec.Kind, rdNone);
  for (uint16_t id : {1, 2, 3}) {
    TQZ_ReportStruct r;
    r.SetMessage(id, 0, "");
    f.rd.PushSavedReport(r);
  }
  // Records come back in the order they were saved, and one more pop finds the ring empty again.
  for (uint16_t id : {1, 2, 3}) {
    f.rd.PopSavedReport(rec);
    EXPECT_EQ(rec.ReportId, id);
  }
  f.rd.PopSavedReport(rec);
  EXPECT_EQ(rec.Kind, rdNone);

  // Past its 15 places the ring drops its oldest record instead of all.
  for (uint16_t id = 1; id <= 17; ++id) {
    TQZ_ReportStruct r;
    r.SetMessage(id, 0, "");
    f.rd.PushSavedReport(r);
  }
  f.rd.PopSavedReport(rec);
  EXPECT_EQ(rec.ReportId, 3);
}

// Checks the state the constructor leaves behind. The buffer size and the start value of
// FIgnoreNextFormatError follow the source kind; the version, user id and serial line fields hold
// their values from before any report.
TEST(ReportDevice, DeviceBufferSizeAndSourceState) {
  TTestDevice cdc(QZ_CDC), lan(QZ_Remote), serial(QZ_Serial, peerColdfire);
  TQZ_ReportDevice a(&cdc), b(&lan), c(&serial);
  EXPECT_EQ(a.FDeviceBufferSize, 1048576);
  EXPECT_EQ(b.FDeviceBufferSize, 524288);
  EXPECT_TRUE(a.FIgnoreNextFormatError);
  EXPECT_FALSE(c.FIgnoreNextFormatError);
  EXPECT_EQ(c.FSerialLine.FSerialLastByte, 0x20);
  EXPECT_EQ(c.FSerialLine.FLastEOL, 0xFF);
  EXPECT_EQ(c.FSerialLine.FLastAckn, 0xFE);
  EXPECT_EQ(a.FName, "TQZ_ReportDevice[0]");
  EXPECT_EQ(a.FMajor, -1);
  EXPECT_EQ(a.FUserID, 255);
}

// One row of the handler table: a source kind and peer with the four methods the constructor must
// install. A nullptr means that no method is installed for that field.
struct HandlerCase {
  TSourceType kind;
  TPeerType peer;
  QZ_Result (TQZ_ReportDevice::*get_report)(std::string&);
  QZ_Result (TQZ_ReportDevice::*process)(std::string&);
  QZ_Result (TQZ_ReportDevice::*get_struct)(TQZ_ReportStruct&);
  QZ_Result (TQZ_ReportDevice::*process_struct)(TQZ_ReportStruct&);
};

TEST(ReportDevice, HandlersFollowSourceKindAndPeer) {
  using T = TQZ_ReportDevice;
  // Rows with the same kind and a different peer show where the peer decides: serial uses the ESP
  // reader for an ESP peer and SerialGetReport for Coldfire, and QZ_BinFile splits in the same
  // way.
  const std::vector<HandlerCase> cases = {
      {QZ_Serial, peerESP, &T::ESPGetReport, &T::BaseProcessCommand, &T::ESPGetReportStruct,
       &T::BaseProcessCommandStruct},
      {QZ_Serial, peerColdfire, &T::SerialGetReport, &T::ProcessCommandSerial,
       &T::UnknownGetReportStruct, &T::BaseProcessCommandStruct},
      {QZ_CDC, peerESP, &T::ESPGetReport, &T::BaseProcessCommand, &T::ESPGetReportStruct,
       &T::BaseProcessCommandStruct},
      {QZ_Remote, peerUnknown, &T::USBGetReport, &T::BaseProcessCommand, &T::UnknownGetReportStruct,
       &T::BaseProcessCommandStruct},
      {QZ_HID, peerColdfire, &T::USBGetReport, &T::BaseProcessCommand, &T::UnknownGetReportStruct,
       &T::BaseProcessCommandStruct},
      {QZ_BinFile, peerESP, &T::ESPGetReport, &T::FileProcessCommand, &T::ESPGetReportStruct,
       &T::FileProcessCommandStruct},
      {QZ_BinFile, peerUnknown, &T::FileGetBinReport, &T::FileProcessCommand,
       &T::UnknownGetReportStruct, &T::FileProcessCommandStruct},
      {QZ_TxtFile, peerESP, &T::FileGetTextReport, &T::FileProcessCommand, nullptr,
       &T::FileProcessCommandStruct},
      {QZ_TCP_Device, peerESP, &T::TCPGetReport, &T::BaseProcessCommand, nullptr, nullptr},
      {QZ_TCP_Archive, peerUnknown, &T::TCPArchiveGetReport, &T::BaseProcessCommand, nullptr,
       nullptr},
      {QZ_Simul, peerESP, &T::DemoGetReport, &T::DemoProcessCommand, &T::DemoGetReportStruct,
       &T::DemoProcessCommandStruct},
      {QZ_PYR, peerPYR, nullptr, nullptr, &T::PYRGetReportStruct, &T::BaseProcessCommandStruct},
      {QZ_RawFile, peerUnknown, nullptr, nullptr, nullptr, nullptr},
      {QZ_FPGANet, peerESP, nullptr, nullptr, nullptr, nullptr},
  };
  for (const HandlerCase& c : cases) {
    TTestDevice d(c.kind, c.peer);
    TQZ_ReportDevice rd(&d);
    // Names the failing row, since a comparison inside EXPECT_TRUE prints only true or false.
    const std::string where = SourceTypeToStr(c.kind) + "/" + PeerTypeToStr(c.peer);
    EXPECT_TRUE(rd.FGetReport == c.get_report) << where;
    EXPECT_TRUE(rd.FProcessCommand == c.process) << where;
    EXPECT_TRUE(rd.FGetReportStruct == c.get_struct) << where;
    EXPECT_TRUE(rd.FProcessCommandStruct == c.process_struct) << where;
  }
}

TEST(ReportDevice, MissingHandlersGiveAnErrorResult) {
  TTestDevice raw(QZ_RawFile);
  TQZ_ReportDevice rd(&raw);
  std::string report;
  // A field without a method can still be called. It returns an error and a text that names the
  // source kind, so callers need no check for null first.
  EXPECT_EQ(rd.FGetReport(report), QZ_DLL_internalError);
  EXPECT_NE(report.find("no handler for source kind QZ_RawFile"), std::string::npos);
  TQZ_ReportStruct rec;
  EXPECT_EQ(rd.FGetReportStruct(rec), QZ_DLL_internalError);
  // Here the record path gives both an error result and an rdError record, unlike a failed write,
  // which returns QZ_No_Err with the record.
  EXPECT_EQ(rec.Kind, rdError);

  // A PYR device has no text reader at all.
  TTestDevice pyr(QZ_PYR);
  TQZ_ReportDevice lib(&pyr);
  EXPECT_EQ(lib.FGetReport(report), QZ_DLL_internalError);
  EXPECT_NE(report.find("no handler for source kind"), std::string::npos);
  EXPECT_EQ(lib.FProcessCommand(report), QZ_DLL_internalError);
}

TEST(ReportDevice, HandlerFieldsCallTheInstalledMethod) {
  Fixture f;
  // The field takes a plain method pointer and calls it on the report device it belongs to, so the
  // call below names no object.
  f.rd.FProcessCommand = &TQZ_ReportDevice::BaseProcessCommand;
  f.rd.FCmdList.push_back("q");
  f.rd.FCmdDone = false;
  std::string answer;
  EXPECT_EQ(f.rd.FProcessCommand(answer), QZ_No_Err);
  EXPECT_EQ(f.device.Writes(), std::vector<std::string>{"q"});
  EXPECT_TRUE(f.rd.FCmdDone);
}

TEST(ReportDevice, FHRReadGoesThroughTheQueue) {
  Fixture f(peerESP);
  // With the count at 1 the read is written through rd, the count is kept in FHRLastReadCount, and
  // rd is remembered as the target.
  f.device.FSession.FHRReadCount = 1;
  EXPECT_TRUE(f.device.ReadFHRData(&f.rd));
  EXPECT_EQ(f.device.Writes(), std::vector<std::string>{Bytes({0x85, 'E', 'b', 2})});
  EXPECT_EQ(f.device.FSession.FHRLastReadCount, 1);
  EXPECT_EQ(f.device.FSession.FHRReportDevice, &f.rd);
  // A count of 4 ends the reading: the call returns false and the count goes back to 0.
  f.device.FSession.FHRReadCount = 4;
  EXPECT_FALSE(f.device.ReadFHRData(&f.rd));
  EXPECT_EQ(f.device.FSession.FHRReadCount, 0);
}

// The device outlives its report devices: a freed report device must not stay
// behind as the target of a running FHR read.
TEST(ReportDevice, FreedReportDeviceLeavesNoFHRReadTarget) {
  TTestDevice device(QZ_Remote, peerColdfire);
  device.FSession.DirectCmdWrite = true;
  {
    // Lives only inside this block while the device goes on, so its destructor has to take its
    // pointer out of the session.
    TQZ_ReportDevice rd(&device);
    ASSERT_TRUE(device.ReadFHRData(&rd));
    ASSERT_EQ(device.FSession.FHRReportDevice, &rd);
  }
  EXPECT_EQ(device.FSession.FHRReportDevice, nullptr);
  TQZ_ReportDevice other(&device);
  device.ReadFHRData(&other);
  { TQZ_ReportDevice unrelated(&device); }
  EXPECT_EQ(device.FSession.FHRReportDevice, &other);  // only its own target is dropped
  // Empties the record of writes, so the count below covers only the read that the slice report
  // starts.
  device.ClearWrites();
  std::string result;
  // Continues the read through the remembered target. With a stale pointer to the first report
  // device this call would use freed memory.
  device.Check7902Report(result, std::string(1, '\x01'));  // slice 1: reads slice 2 next
  EXPECT_EQ(device.Writes().size(), 1u);
}

}  // namespace
