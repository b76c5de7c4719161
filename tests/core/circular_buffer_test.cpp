/*
 * Exercises a bounded byte ring whose writes are taken whole or refused and whose reads and skips
 * cross the physical end. Bytes go in through WriteAnsi and are looked at through PeekAll, which
 * leaves them in place for the next step. The bytes 0xBF and 0xBD end a frame; an insert that
 * finds data but no frame end waits, and a later write places it. Clearing a buffer that holds
 * data raises a flag that blocks peeks until CheckBufferCleared takes it down. Towards the end a
 * writer and a reader share one buffer, and the event they wait on is checked by itself.
 */
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "circular_buffer.h"
#include "log_capture.h"
#include "qz_event.h"
#include "wait_until.h"

namespace {

// Builds the string byte by byte because a literal with a zero in it would end there when
// converted. Bytes({1, 0xBF, 0x00, 0x07}) therefore has four characters.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

// Count and peek are two separate calls, so the result is the whole content only while no other
// thread uses the buffer. While the cleared flag is up, the result is empty even if bytes are
// held.
std::string PeekAll(TCircularBuffer& b) {
  std::string s;
  b.PeekAnsiString(s, b.Count());
  return s;
}

TEST(CircularBuffer, FullBufferRefusesTheWholeWrite) {
  TCircularBuffer b(-1, nullptr, 4096, true);
  EXPECT_TRUE(b.WriteAnsi(std::string(4096, 'x')));
  // The full 4096 bytes are usable, so full and empty have to be told apart without keeping a slot
  // free.
  EXPECT_FALSE(b.WriteAnsi("y"));
  EXPECT_EQ(b.Count(), 4096u);
  // One byte out makes room for exactly one byte in: "y" fits and "z" is refused again.
  EXPECT_TRUE(b.Skip(1));
  EXPECT_TRUE(b.WriteAnsi("y"));
  EXPECT_FALSE(b.WriteAnsi("z"));
  EXPECT_EQ(b.GetFill().OverallMax, 4096u);
}

TEST(CircularBuffer, WriteAcrossTheEndIsPeekedBackInOrder) {
  TCircularBuffer b(-1, nullptr, 16, false);
  ASSERT_TRUE(b.WriteAnsi("0123456789ab"));
  // Two bytes stay held at indexes 10 and 11, and the next write starts at index 12.
  ASSERT_TRUE(b.Skip(10));
  ASSERT_TRUE(b.WriteAnsi("cdefghijkl"));  // 4 bytes to the end, 6 from the start
  EXPECT_EQ(PeekAll(b), "abcdefghijkl");
  std::string s;
  // A read removes what it returns, unlike the peek before it: 5 of the 12 bytes go and 7 stay.
  b.ReadAnsiString(s, 5);
  EXPECT_EQ(s, "abcde");
  EXPECT_EQ(PeekAll(b), "fghijkl");
}

TEST(CircularBuffer, SkipAcrossTheEndWraps) {
  TCircularBuffer b(-1, nullptr, 16, false);
  ASSERT_TRUE(b.WriteAnsi(std::string(12, 'a')));
  ASSERT_TRUE(b.Skip(12));
  ASSERT_TRUE(b.WriteAnsi(std::string(8, 'b')));  // 4 bytes to the end, 4 from the start
  ASSERT_TRUE(b.Skip(8));                         // the read side passes the end too
  // Both sides stand at index 4 now, since 12 + 8 - 16 = 4. If only one of them had wrapped, the
  // peek would not find these four bytes.
  ASSERT_TRUE(b.WriteAnsi("wxyz"));
  std::string s;
  b.PeekAnsiString(s, 4);
  EXPECT_EQ(s, "wxyz");
  EXPECT_EQ(b.Count(), 4u);
}

TEST(CircularBuffer, ShortPeekDeliversNothingAndClearsTheEvent) {
  TQZ_Event event;
  TCircularBuffer b(-1, &event, 64, true);
  ASSERT_TRUE(b.WriteAnsi(std::string(9, 'a')));
  std::string s = "old";
  // A peek gives all the bytes asked for or none. With 9 held and 10 asked for, the old text in s
  // is replaced by an empty string, so callers can test s alone.
  b.PeekAnsiString(s, 10);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(event.WaitFor(0), TQZ_Event::kTimeout);  // cleared by the failed peek
  EXPECT_EQ(b.Count(), 9u);
  // A read follows the same rule as the peek and, when it comes up short, removes nothing.
  b.ReadAnsiString(s, 10);
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(b.Count(), 9u);
}

TEST(CircularBuffer, EventStaysSetWhenResetOnEmptyIsOff) {
  TQZ_Event event;
  TCircularBuffer b(-1, &event, 64, true);
  b.SetResetEventOnEmpty(false);
  b.WriteAnsi("a");
  uint8_t c = 0;
  // Neither the successful peek nor the short one (2 asked for, 1 held) may clear the event that
  // the write set.
  b.PeekChar(c);
  std::string s;
  b.PeekAnsiString(s, 2);
  // A wait that succeeds clears the event itself, so this can be asked only once.
  EXPECT_EQ(event.WaitFor(0), TQZ_Event::kSignaled);
}

TEST(CircularBuffer, SkipAndPeekEdges) {
  TCircularBuffer b(-1, nullptr, 64, true);
  // Skipping nothing succeeds even on an empty buffer, while skipping one byte more than is held
  // fails.
  EXPECT_TRUE(b.Skip(0));
  EXPECT_FALSE(b.Skip(1));
  uint8_t c = 0;
  EXPECT_FALSE(b.PeekChar(c));
  b.WriteAnsi(Bytes({0xBF, 2}));
  EXPECT_TRUE(b.PeekChar(c));
  EXPECT_EQ(c, 0xBF);
  std::string s = "x";
  // A peek of zero bytes still empties the target string, although two bytes are held.
  b.PeekAnsiString(s, 0);
  EXPECT_TRUE(s.empty());
  // A skip is all or nothing too: 3 asked for with 2 held removes none.
  EXPECT_FALSE(b.Skip(3));
  EXPECT_EQ(b.Count(), 2u);
}

TEST(CircularBuffer, WriteRangeChecks) {
  TCircularBuffer b(-1, nullptr, 64, true);
  // A zero in either number is refused. Positions in the source count from 1, so 2, 2 picks "bc"
  // out of "abc".
  EXPECT_FALSE(b.WriteAnsiString("abc", 0, 2));
  EXPECT_FALSE(b.WriteAnsiString("abc", 1, 0));
  EXPECT_FALSE(b.WriteAnsiString("abc", 2, 3));  // past the end of the source
  EXPECT_TRUE(b.WriteAnsiString("abc", 2, 2));
  EXPECT_EQ(PeekAll(b), "bc");
  // An empty write reports false although there is room, so false does not by itself mean that the
  // buffer is full.
  EXPECT_FALSE(b.WriteAnsi(""));
}

TEST(CircularBuffer, ClearWithDataNeedsAcknowledgement) {
  TQZ_Event event;
  TCircularBuffer b(-1, &event, 64, true);
  b.WriteAnsi("abc");
  b.Clear();
  EXPECT_EQ(b.Count(), 0u);
  // The clear also resets the event set by the write, so a reader is not woken for bytes that are
  // gone.
  EXPECT_EQ(event.WaitFor(0), TQZ_Event::kTimeout);
  // Writes are still taken while the flag is up. The new bytes are only held back from peeks, so
  // that a reader learns of the gap before it sees what follows.
  b.WriteAnsi("def");
  std::string s;
  b.PeekAnsiString(s, 3);
  EXPECT_TRUE(s.empty());
  uint8_t c;
  EXPECT_FALSE(b.PeekChar(c));
  // The first call returns true and takes the flag down, which opens the buffer for peeks; the
  // call after the peek finds it down.
  EXPECT_TRUE(b.CheckBufferCleared());
  b.PeekAnsiString(s, 3);
  EXPECT_EQ(s, "def");
  EXPECT_FALSE(b.CheckBufferCleared());

  b.Skip(3);
  b.Clear();  // empty: no loss to acknowledge
  EXPECT_FALSE(b.GetBufferCleared());
  // This raises the flag even on an empty buffer, where Clear does not.
  b.SetReceivedDataIgnored();
  EXPECT_TRUE(b.CheckBufferCleared());
}

TEST(CircularBuffer, ResetCountsRestartsAndDropsTheWaitingInsert) {
  TCircularBuffer b(-1, nullptr, 64, true);
  b.WriteAnsi("abc");
  b.InsertAnsiString(Bytes({7, 0xBF}));  // no frame end held: waits
  ASSERT_EQ(b.GetPendingInsert(), Bytes({7, 0xBF}));
  b.Reset();
  const TQZ_StatValue fill = b.GetFill();
  // The reset counts as one restart and forgets the peak: OverallMax is 0 although three bytes
  // were held before.
  EXPECT_EQ(fill.RestartCount, 1);
  EXPECT_EQ(fill.OverallMax, 0u);
  EXPECT_TRUE(fill.NewMax);
  EXPECT_TRUE(b.GetPendingInsert().empty());
  // Reset threw away "abc", so the flag is up and has to be taken down before PeekAll can deliver.
  EXPECT_TRUE(b.CheckBufferCleared());
  // A waiting insert that had survived would go first into the empty buffer and give 7, 0xBF, 1,
  // 0xBF.
  EXPECT_TRUE(b.WriteAnsi(Bytes({1, 0xBF})));
  EXPECT_EQ(PeekAll(b), Bytes({1, 0xBF}));
}

// Frames inserted after a clear must not land behind one that waited for the
// stream the clear threw away.
TEST(CircularBuffer, ClearDropsTheWaitingInsert) {
  TCircularBuffer b(-1, nullptr, 64, true);
  b.WriteAnsi("ab");
  b.InsertAnsiString(Bytes({0x55, 0xBF}));
  b.Clear();
  // Takes the flag down; otherwise PeekAll at the end would return an empty string.
  b.CheckBufferCleared();
  EXPECT_TRUE(b.GetPendingInsert().empty());
  // With nothing held there is no unfinished frame to respect, so this frame is placed at once,
  // ahead of "cd".
  EXPECT_TRUE(b.InsertAnsiString(Bytes({0x66, 0xBF})));
  EXPECT_TRUE(b.WriteAnsi("cd"));
  EXPECT_EQ(PeekAll(b), Bytes({0x66, 0xBF, 'c', 'd'}));
}

// What waits for a frame end is bounded by the room beside the held frame, so
// a stream of inserts during one long frame can never block later writes.
TEST(CircularBuffer, WaitingInsertsAreBoundedByTheRoomLeft) {
  TLogCapture log;
  TCircularBuffer b(log.Id(), nullptr, 16, true);
  b.WriteAnsi(std::string(4, 'a'));  // a frame still arriving
  const std::string frame = std::string(6, 'f') + Bytes({0xBF});
  EXPECT_TRUE(b.InsertAnsiString(frame));  // 4 + 7 fit
  for (int i = 0; i < 100; ++i) {
    // 4 + 7 + 7 = 18 is more than 16. Each refusal leaves the first waiting frame as it was.
    EXPECT_FALSE(b.InsertAnsiString(frame));  // 4 + 7 + 7 would not
  }
  EXPECT_EQ(b.GetPendingInsert(), frame);
  // The write carries the frame end that releases the insert: 4 + 7 + 3 = 14 bytes fit. The frame
  // goes directly behind 0xBF, so the 2 that starts the next frame ends up after it.
  EXPECT_TRUE(b.WriteAnsi(Bytes({1, 0xBF, 2})));
  EXPECT_EQ(PeekAll(b), std::string(4, 'a') + Bytes({1, 0xBF}) + frame + Bytes({2}));
  EXPECT_NE(log.Text().find("CircularBuffer.InsertAnsiString: no room for the frame waiting for "
                            "a frame end, dropped"),
            std::string::npos);
}

struct InsertCase {
  // Becomes part of the test name, so it has to be unique and made of letters, digits or
  // underscores.
  const char* name;
  std::string held;
  std::string frame;
  std::string expected;
};

class InsertAtBoundary : public testing::TestWithParam<InsertCase> {};

TEST_P(InsertAtBoundary, PlacesTheFrame) {
  const InsertCase& c = GetParam();
  TCircularBuffer b(-1, nullptr, 64, true);
  // An empty write would be refused, so the case without held bytes uses the new buffer as it is.
  if (!c.held.empty()) b.WriteAnsi(c.held);
  EXPECT_TRUE(b.InsertAnsiString(c.frame));
  EXPECT_EQ(PeekAll(b), c.expected);
  EXPECT_TRUE(b.GetPendingInsert().empty());
}

// The frame goes behind the last frame end held, and the bytes after that move back. For 1, 0xBF,
// 2, 0xBF, 3, 4 that is behind index 3, not index 1, so that 3, 4 stays together as the beginning
// of a frame.
INSTANTIATE_TEST_SUITE_P(
    Cases, InsertAtBoundary,
    testing::Values(InsertCase{"Empty", "", Bytes({0x55, 0xBF}), Bytes({0x55, 0xBF})},
                    InsertCase{"BetweenFrameEndAndTail", Bytes({1, 0xBF, 0x00, 0x07}),
                               Bytes({0x55, 0xBF}), Bytes({1, 0xBF, 0x55, 0xBF, 0x00, 0x07})},
                    InsertCase{"AfterLastFrameEnd", Bytes({1, 2, 0xBF}), Bytes({0x55, 0xBF}),
                               Bytes({1, 2, 0xBF, 0x55, 0xBF})},
                    InsertCase{"AlternativeFrameEnd", Bytes({1, 0xBD, 9}), Bytes({0x55, 0xBF}),
                               Bytes({1, 0xBD, 0x55, 0xBF, 9})},
                    InsertCase{"LastOfSeveralFrameEnds", Bytes({1, 0xBF, 2, 0xBF, 3, 4}),
                               Bytes({0x55, 0xBF}), Bytes({1, 0xBF, 2, 0xBF, 0x55, 0xBF, 3, 4})}),
    [](const testing::TestParamInfo<InsertCase>& info) { return info.param.name; });

TEST(CircularBuffer, InsertWithTailAcrossTheWrap) {
  TCircularBuffer b(-1, nullptr, 16, true);
  b.WriteAnsi(std::string(12, 'x'));
  b.Skip(12);
  b.WriteAnsi(Bytes({1, 2, 0xBF, 3, 4, 5, 6, 7}));  // frame end at index 14, tail wraps
  // The bytes occupy indexes 12 to 15 and 0 to 3. With the first three left in place, the new
  // frame needs indexes 15 and 0, and the five tail bytes move on by two to 1 to 5. Both the moved
  // tail and the new frame have to respect the wrap.
  EXPECT_TRUE(b.InsertAnsiString(Bytes({0x55, 0xBF})));
  EXPECT_EQ(PeekAll(b), Bytes({1, 2, 0xBF, 0x55, 0xBF, 3, 4, 5, 6, 7}));
}

TEST(CircularBuffer, PendingInsertWaitsForTheNextFrameEnd) {
  TCircularBuffer b(-1, nullptr, 64, true);
  b.WriteAnsi(Bytes({0x10, 0x11}));  // a frame still arriving
  const std::string frame = Bytes({0x55, 0x66, 0xBF});
  // True means accepted, not placed: the count stays at 2 while the frame waits.
  EXPECT_TRUE(b.InsertAnsiString(frame));
  EXPECT_EQ(b.Count(), 2u);
  EXPECT_EQ(b.GetPendingInsert(), frame);

  b.WriteAnsi(Bytes({0x12}));  // no frame end yet: the insert keeps waiting
  EXPECT_EQ(b.GetPendingInsert(), frame);

  // The write is split behind its 0xBF: the waiting frame goes in there, and 0x20, 0x21 follow as
  // the start of the next frame.
  EXPECT_TRUE(b.WriteAnsi(Bytes({0x13, 0x14, 0x15, 0xBF, 0x20, 0x21})));
  EXPECT_EQ(PeekAll(b),
            Bytes({0x10, 0x11, 0x12, 0x13, 0x14, 0x15, 0xBF, 0x55, 0x66, 0xBF, 0x20, 0x21}));
  EXPECT_TRUE(b.GetPendingInsert().empty());
}

TEST(CircularBuffer, PendingInsertGoesFirstIntoAnEmptyBuffer) {
  TCircularBuffer b(-1, nullptr, 64, true);
  b.WriteAnsi("ab");
  b.InsertAnsiString(Bytes({0x55, 0xBF}));
  b.Skip(2);  // a reader dropped the unfinished frame
  // An empty buffer counts as a boundary, so the waiting frame goes ahead of "cd" although "cd"
  // has no frame end.
  EXPECT_TRUE(b.WriteAnsi("cd"));
  EXPECT_EQ(PeekAll(b), Bytes({0x55, 0xBF, 'c', 'd'}));
}

TEST(CircularBuffer, PendingInsertThatDoesNotFitRefusesTheWrite) {
  TCircularBuffer b(-1, nullptr, 16, true);
  b.WriteAnsi(std::string(8, 'a'));
  // Accepted, since 8 held and 7 waiting make 15 of 16.
  b.InsertAnsiString(std::string(6, 'f') + Bytes({0xBF}));
  // Alone the three bytes would fit (8 + 3 = 11), but their frame end would release the insert.
  // Refusing everything keeps both the held bytes and the waiting frame for a later try.
  EXPECT_FALSE(b.WriteAnsi(Bytes({1, 0xBF, 2})));  // 8 + 7 + 3 > 16
  EXPECT_EQ(b.Count(), 8u);
  EXPECT_FALSE(b.GetPendingInsert().empty());
}

TEST(CircularBuffer, InsertRefusedWhenItDoesNotFit) {
  TCircularBuffer b(-1, nullptr, 16, true);
  b.WriteAnsi(std::string(15, 'a'));
  // 15 + 2 = 17 is too much, so the frame is refused at once and not left waiting.
  EXPECT_FALSE(b.InsertAnsiString(Bytes({0x55, 0xBF})));
  EXPECT_EQ(b.Count(), 15u);
  EXPECT_TRUE(b.GetPendingInsert().empty());
}

TEST(CircularBuffer, NoEOLAppendsInsertions) {
  TCircularBuffer b(-1, nullptr, 64, true);
  // From here on 0xBF is ordinary data: the insert goes behind 'X' at the end instead of between
  // 0xBF and 'X'.
  b.SetNoEOL();
  b.WriteAnsi(Bytes({'V', 'R', 0xBF, 'X'}));
  EXPECT_TRUE(b.InsertAnsiString(Bytes({0x55, 0xBF})));
  EXPECT_EQ(PeekAll(b), Bytes({'V', 'R', 0xBF, 'X', 0x55, 0xBF}));
}

// The exact lines of the ring buffer: each action on a new 64-byte buffer
// logs these lines and no others.
TEST(CircularBuffer, LogLinesAreExact) {
  struct Case {
    const char* name;
    std::function<void(TCircularBuffer&)> action;
    // Lines expected after the creation line, in order; the comparison is exact, so changed
    // wording or an extra line fails the case.
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"create", [](TCircularBuffer&) {}, {}},
      {"clear with data",
       [](TCircularBuffer& b) {
         b.WriteAnsi("ab");
         b.Clear();
       },
       {"CircularBuffer.Clear: set BufferCleared"}},
      {"clear when empty",
       [](TCircularBuffer& b) { b.Clear(); },
       {"CircularBuffer.Clear: without set BufferCleared"}},
      {"clear when empty and cleared",
       [](TCircularBuffer& b) {
         // The flag is already up, so the Clear that follows adds no line of its own.
         b.SetReceivedDataIgnored();
         b.Clear();
       },
       {"CircularBuffer.SetReceivedDataIgnored: set BufferCleared"}},
      {"data ignored twice",
       [](TCircularBuffer& b) {
         b.SetReceivedDataIgnored();
         b.SetReceivedDataIgnored();
       },
       {"CircularBuffer.SetReceivedDataIgnored: set BufferCleared"}},
      {"peeks after a clear",
       [](TCircularBuffer& b) {
         b.SetReceivedDataIgnored();
         b.WriteAnsi("ab");
         std::string s;
         b.PeekAnsiString(s, 2);
         uint8_t c;
         b.PeekChar(c);
       },
       {"CircularBuffer.SetReceivedDataIgnored: set BufferCleared",
        "CircularBuffer.PeekAnsiString nichts liefern, BufferCleared",
        "CircularBuffer.PeekChar nichts liefern, BufferCleared"}},
      {"short peek",
       [](TCircularBuffer& b) {
         std::string s;
         // A peek that is merely short stays silent; only one blocked by the flag is logged.
         b.PeekAnsiString(s, 2);
       },
       {}},
      {"no frame end marks", [](TCircularBuffer& b) { b.SetNoEOL(); }, {"CircularBuffer.SetNoEOL"}},
      {"waiting insert without room",
       [](TCircularBuffer& b) {
         b.WriteAnsi(std::string(40, 'a'));
         // 40 + 21 = 61 of 64 can wait; the second frame would make 82 and gives the error line.
         b.InsertAnsiString(std::string(20, 'f') + Bytes({0xBF}));
         b.InsertAnsiString(std::string(20, 'f') + Bytes({0xBF}));
       },
       {"ERROR: CircularBuffer.InsertAnsiString: no room for the frame waiting for a frame end, "
        "dropped"}},
      {"reset drops the waiting insert",
       [](TCircularBuffer& b) {
         b.WriteAnsi("ab");
         b.InsertAnsiString(Bytes({0x55, 0xBF}));
         // Reset goes through Clear, hence its two lines: first the lost bytes, then the dropped
         // insert.
         b.Reset();
       },
       {"CircularBuffer.Clear: set BufferCleared", "CircularBuffer.Clear: waiting insert dropped"}},
  };
  for (const Case& c : cases) {
    TLogCapture log;
    {
      // The inner scope ends the buffer before the lines are collected, so a line logged on
      // destruction would count as well.
      TCircularBuffer b(log.Id(), nullptr, 64, true);
      c.action(b);
    }
    std::vector<std::string> lines;
    for (const std::string& line : log.Lines()) {
      // Keeps lines from other sources out of the exact comparison.
      if (line.find("CircularBuffer.") != std::string::npos) lines.push_back(line);
    }
    const std::string create = "CircularBuffer.Create BufferSize=64=0x00000040";
    // front() and erase() below need at least one line.
    ASSERT_FALSE(lines.empty()) << c.name;
    EXPECT_EQ(lines.front(), create) << c.name;
    lines.erase(lines.begin());
    EXPECT_EQ(lines, c.lines) << c.name;
  }
}

TEST(CircularBuffer, FillStatisticFollowsTheCount) {
  TCircularBuffer b(-1, nullptr, 64, true);
  b.WriteAnsi(std::string(10, 'a'));
  b.Skip(5);
  // The value follows the count, 10 - 5 = 5, while Max still shows the 10 reached before the skip.
  TQZ_StatValue fill = b.GetFill();
  EXPECT_EQ(fill.Value, 5u);
  EXPECT_EQ(fill.Max, 10u);
  b.Skip(5);
  fill = b.GetFill();
  // Once the buffer has run empty, the second query gives 0, so Max is no lifetime peak;
  // OverallMax is.
  EXPECT_EQ(fill.Max, 0u);
  EXPECT_EQ(fill.OverallMax, 10u);
  EXPECT_NE(b.GetLastWriteTime(), WallTime{});
}

// A reader that peeks, fails and then waits must never miss a write that
// happens between its failed peek and its wait; and whether it reads in one
// step or peeks and then skips, it gets every byte in order (run under
// ThreadSanitizer, which sees any step outside the lock).
class CircularBufferThreads : public testing::TestWithParam<bool> {};

TEST_P(CircularBufferThreads, WaitingReaderNeverLosesAWakeUp) {
  const bool peek_and_skip = GetParam();
  TQZ_Event event;
  TCircularBuffer b(-1, &event, 1024, true);
  constexpr int kPieces = 20000;
  // 1024 is not a multiple of 7, so pieces keep crossing the end of the ring at changing places.
  constexpr uint32_t kPiece = 7;
  int timeouts = 0;
  std::string received;
  std::thread writer([&] {
    std::string piece(kPiece, '\0');
    for (int i = 0; i < kPieces; ++i) {
      // Piece i holds i to i + 6 modulo 256, so piece 250 is 250 to 255 and then 0. A lost,
      // doubled or swapped piece breaks the pattern.
      for (uint32_t k = 0; k < kPiece; ++k) piece[k] = static_cast<char>(i + k);
      while (!b.WriteAnsi(piece)) std::this_thread::yield();
      if (i % 3 == 0) std::this_thread::yield();
    }
  });
  std::string s;
  while (received.size() < kPieces * kPiece) {
    if (peek_and_skip) {
      b.PeekAnsiString(s, kPiece);
      // This thread alone removes bytes, so what the peek returned must still be there to skip.
      if (!s.empty() && !b.Skip(kPiece)) break;
    } else {
      b.ReadAnsiString(s, kPiece);
    }
    // Only an empty result leads to the wait. That failed peek or read also cleared the event, so
    // a write after it sets the event again.
    if (!s.empty()) {
      received += s;
      continue;
    }
    // Long enough that a lost wake-up shows as a time-out.
    if (event.WaitFor(5000) == TQZ_Event::kTimeout) ++timeouts;
  }
  // Joined before the ASSERT, which can leave the function: destroying a thread that is still
  // joinable ends the program.
  writer.join();
  EXPECT_EQ(timeouts, 0);
  ASSERT_EQ(received.size(), kPieces * kPiece);
  bool in_order = true;
  for (int i = 0; i < kPieces && in_order; ++i) {
    for (uint32_t k = 0; k < kPiece; ++k) {
      // The cast matters where char is signed: a byte above 127 would not equal the plain number.
      // One flag replaces 140000 separate checks.
      in_order = in_order && received[i * kPiece + k] == static_cast<char>(i + k);
    }
  }
  EXPECT_TRUE(in_order);
}

INSTANTIATE_TEST_SUITE_P(Readers, CircularBufferThreads, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                           return info.param ? "PeekAndSkip" : "ReadAnsiString";
                         });

TEST(QZEvent, WaitOnASetEventReturnsAtOnceAndClearsIt) {
  TQZ_Event event;
  event.SetEvent();
  EXPECT_EQ(event.WaitFor(kLongerThanAnyTestMs), TQZ_Event::kSignaled);
  // The first wait consumed the signal, so one set wakes one wait.
  EXPECT_EQ(event.WaitFor(0), TQZ_Event::kTimeout);
}

TEST(QZEvent, WaitOnAClearedEventTimesOut) {
  TQZ_Event event;
  event.SetEvent();
  event.ResetEvent();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(event.WaitFor(200), TQZ_Event::kTimeout);
  // Allows the wait to end up to 5 ms early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(195));
}

TEST(QZEvent, SetFromAnotherThreadWakesTheWaiter) {
  TQZ_Event event;
  std::thread setter([&] {
    // The pause makes it likely that the wait has begun. The result does not depend on it, because
    // an event set earlier stays set until a wait takes it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    event.SetEvent();
  });
  EXPECT_EQ(event.WaitFor(TQZ_Event::kInfinite), TQZ_Event::kSignaled);
  setter.join();
}

}  // namespace
