/*
 * Checks the notes that listening sockets leave behind and the search for two test runs that could
 * bind the same point at once. The first half works on text alone: lines go through
 * ParseListenNote, and ListenCollisions turns the notes into messages. The second half opens real
 * listeners and reads back what was noted in the directory named by QZ_LISTEN_NOTES. That variable
 * belongs to the whole process, so the fixture puts it back after each test.
 */
#include "listen_points.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>

#include "raw_socket.h"

namespace {

TListenNote Note(const std::string& line) {
  const auto note = ParseListenNote(line);
  EXPECT_TRUE(note.has_value()) << line;
  // A line that does not parse fails the test, and the empty note lets it run on without reading
  // an empty optional.
  return note.value_or(TListenNote{});
}

// Note lines and the exact messages expected from them; no message means no collision.
struct CollisionCase {
  const char* what;
  std::vector<std::string> lines;
  std::vector<std::string> expected;
  // Lets a failure show the case name instead of the raw bytes of the struct.
  friend void PrintTo(const CollisionCase& c, std::ostream* os) { *os << c.what; }
};

class ListenCollisionsTest : public ::testing::TestWithParam<CollisionCase> {};

TEST_P(ListenCollisionsTest, NamesEachPointTwoRunsBind) {
  std::vector<TListenNote> notes;
  for (const std::string& line : GetParam().lines) notes.push_back(Note(line));
  // The two numbers are the range of ports the kernel hands out. Port 40000 lies inside it, 1024
  // and 20005 outside.
  EXPECT_EQ(ListenCollisions(notes, 32768, 60999), GetParam().expected);
}

// The rest of a note line after its point, split by tabs: the run, its locks and the test. For
// locks, "-" means none, "*" means the run has the machine to itself, and names are separated by
// commas. A fifth field "kernel" marks a port the kernel chose.
const std::string kA = "lan_test --gtest_filter=Lan.A\t-\tLan.A";
const std::string kB = "road_test --gtest_filter=Road.B\t-\tRoad.B";

INSTANTIATE_TEST_SUITE_P(
    Cases, ListenCollisionsTest,
    ::testing::Values(
        CollisionCase{"OnePointTwoRuns",
                      {"127.0.0.243:1024\t" + kA, "127.0.0.243:1024\t" + kB},
                      {"127.0.0.243:1024 is bound by Lan.A (lan_test) and by Road.B (road_test), "
                       "which may run side by side"}},
        CollisionCase{"OneRunTwice", {"127.0.0.243:1024\t" + kA, "127.0.0.243:1024\t" + kA}, {}},
        CollisionCase{"TestsOfOneProcess",
                      {"127.0.0.5:1024\tusb_test\t-\tUsb.A", "127.0.0.5:1024\tusb_test\t-\tUsb.B"},
                      {}},
        CollisionCase{
            "AnotherAddressOrPort",
            {"127.0.0.243:1024\t" + kA, "127.0.0.244:1024\t" + kB, "127.0.0.243:1025\t" + kB},
            {}},
        CollisionCase{"EveryAddressOfAPort",
                      {"0.0.0.0:20005\t" + kA, "127.0.0.9:20005\t" + kB},
                      {"0.0.0.0:20005 (with 127.0.0.9:20005) is bound by Lan.A (lan_test) and "
                       "by Road.B (road_test), which may run side by side"}},
        CollisionCase{"ASharedLock",
                      {"127.0.0.180:1024\tui_a --gtest_filter=A.A\tx,devui\tA.A",
                       "127.0.0.180:1024\tui_b --gtest_filter=B.B\tdevui\tB.B"},
                      {}},
        CollisionCase{"OtherLocks",
                      {"127.0.0.180:1024\tui_a --gtest_filter=A.A\topui\tA.A",
                       "127.0.0.180:1024\tui_b --gtest_filter=B.B\tdevui\tB.B"},
                      {"127.0.0.180:1024 is bound by A.A (ui_a) and by B.B (ui_b), which may run "
                       "side by side"}},
        CollisionCase{
            "ARunAlone",
            {"127.0.0.180:1024\tui_a --gtest_filter=A.A\t*\tA.A", "127.0.0.180:1024\t" + kB},
            {}},
        CollisionCase{"AFixedPortTheKernelHandsOut",
                      {"127.0.0.1:40000\t" + kA},
                      {"127.0.0.1:40000 is bound by Lan.A (lan_test): a fixed port the kernel may "
                       "give any other test's connection (32768-60999)"}},
        CollisionCase{
            "APortTheKernelGaveTheProcess",
            {"127.0.0.1:40000\t" + kA + "\tkernel", "127.0.0.1:40000\t" + kB + "\tkernel"},
            {}},
        CollisionCase{
            "OutsideATest",
            {"127.0.0.7:1024\tlan_test --gtest_filter=Lan.A\t-\t-", "127.0.0.7:1024\t" + kB},
            {"127.0.0.7:1024 is bound by Road.B (road_test) and by the run \"lan_test "
             "--gtest_filter=Lan.A\", which may run side by side"}}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(ListenNoteTest, ALineThatIsNoNoteIsLeftOut) {
  // Too few fields, no port, a port outside 1 to 65535 or not a number, and a fifth field other
  // than "kernel".
  for (const char* line :
       {"", "127.0.0.1:1024", "127.0.0.1:1024\tr\t-", "127.0.0.1\tr\t-\tT", "127.0.0.1:0\tr\t-\tT",
        "127.0.0.1:65536\tr\t-\tT", "127.0.0.1:x\tr\t-\tT", "127.0.0.1:1024\tr\t-\tT\tother"}) {
    EXPECT_FALSE(ParseListenNote(line).has_value()) << line;
  }
}

// The notes of this process while it lives, in a directory of its own
// rather than the run's: the check of the run does not see them, so its
// binds go to 127.0.10.1 and .2, where no other test binds.
class ListenNotesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string before setenv below replaces the value, since the pointer from getenv
    // may not outlive that.
    if (const char* run = std::getenv("QZ_LISTEN_NOTES")) run_dir_ = run;
    // The process id keeps runs side by side apart; what an earlier process with the same id left
    // is removed first.
    dir_ = std::filesystem::temp_directory_path() /
           ("listen_notes_test." + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    ::setenv("QZ_LISTEN_NOTES", dir_.c_str(), 1);
  }
  void TearDown() override {
    // Empty stands for a variable that was not set, so it is removed again rather than set to
    // nothing.
    if (run_dir_.empty())
      ::unsetenv("QZ_LISTEN_NOTES");
    else
      ::setenv("QZ_LISTEN_NOTES", run_dir_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }
  // The directory of the surrounding run, kept from SetUp to TearDown.
  std::string run_dir_;
  std::filesystem::path dir_;
};

TEST_F(ListenNotesTest, ABindToAFixedPortIsNotedWithItsTest) {
  { RawListener fixed("127.0.10.1", 1024); }
  // The listener is already closed here: a note outlasts its socket.
  const std::vector<TListenNote> notes = ReadListenNotes(dir_);
  // Stops the test here, as notes[0] below needs an entry.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Ip, "127.0.10.1");
  EXPECT_EQ(notes[0].Port, 1024);
  EXPECT_EQ(notes[0].Test, "ListenNotesTest.ABindToAFixedPortIsNotedWithItsTest");
  // The run may carry arguments such as a filter, so only the part before the first space is
  // compared.
  EXPECT_EQ(notes[0].Run.substr(0, notes[0].Run.find(' ')), "listen_points_test");
  EXPECT_FALSE(notes[0].Kernel);
}

TEST_F(ListenNotesTest, APortTheKernelChoseIsNotFixed) {
  uint16_t port = 0;
  {
    // Port 0 asks the kernel for a free port, and such a bind leaves no note.
    RawListener chosen("127.0.10.2", 0);
    port = chosen.Port();
  }
  EXPECT_TRUE(ReadListenNotes(dir_).empty());
  { RawListener again("127.0.10.2", port); }
  const std::vector<TListenNote> notes = ReadListenNotes(dir_);
  ASSERT_EQ(notes.size(), 1u);
  // The second bind names the port by number and so is noted, but marked as the kernel's because
  // this process got the port from it. ListenCollisions reports no such port as fixed.
  EXPECT_EQ(notes[0].Port, port);
  EXPECT_TRUE(notes[0].Kernel);
}

}  // namespace
