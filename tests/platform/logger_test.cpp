/*
 * Drives the logger through its id-based functions and reads back the files it wrote. The fixture
 * gives each test a new logger, an empty directory, a fixed UTC start time and a faked disk-space
 * answer, so line texts and file names are known beforehand, and a test moves the log time by
 * advancing the manual clock. The tests go from line layout through the size modes, error-only
 * files, refused and failing files and exception files to threads and the release of all loggers.
 * The logger list, the disk query and the clock belong to the whole process, so a test must put
 * back what it replaces.
 */
#include "logger.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "manual_clock.h"
#include "qz_exception.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Log times are local times; the tests pin the zone so the texts are known.
class UtcZone : public ::testing::Environment {
 public:
  // tzset makes the C library read TZ again; setting the variable alone need not change a zone
  // already loaded.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};
// The variable exists so that the registration runs during static initialisation, before the tests
// start. The test framework owns the object and deletes it.
const auto* const utc_zone = ::testing::AddGlobalTestEnvironment(new UtcZone);

// 2025-01-02 03:04:05.678 UTC
const WallTime kStart =
    std::chrono::sys_days{std::chrono::year{2025} / 1 / 2} + 3h + 4min + 5s + 678ms;

// Gives the kernel's id of the calling thread, so it must run on the thread whose log lines are to
// be checked. The buffer holds 16 digits and the closing zero.
std::string ThreadHex() {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(::syscall(SYS_gettid)));
  return buf;
}

// The 30-column prefix: time (columns 0-11) and thread (13-28), blank when unchanged.
std::string Prefix(const std::string& time, const std::string& thread) {
  // Each text overwrites as many blanks as it is long, so the width stays 30, and an empty text
  // leaves its column blank.
  std::string p(30, ' ');
  p.replace(0, time.size(), time);
  p.replace(13, thread.size(), thread);
  return p;
}

std::string ReadFile(const fs::path& p) {
  // Binary mode keeps the "\r\n" line ends as they are. A file that cannot be opened gives an
  // empty text.
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Splits at "\r\n" and drops it. Empty lines inside the text are kept, but a line end at the very
// end adds none: "a\r\n\r\nb\r\n" gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::vector<fs::path> FilesIn(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  // A directory is listed in no fixed order; sorting lets tests compare whole lists.
  std::sort(files.begin(), files.end());
  return files;
}

// The manual clock is a member, so it is in place before SetUp and still there in TearDown, where
// the last close stamps its lines.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clock_.SetWall(kStart);
    // The process id and the test's name keep parallel runs apart; anything left by an earlier run
    // with the same id is removed first.
    dir_ = fs::temp_directory_path() /
           ("qz_logger_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // A full disk must not decide these tests; the guard's own tests replace this.
    SetDiskSpaceQuery([](TDiskSpace& s, const std::string&) {
      // 500 of 1000 is 50% free, far above the 10% that a new file needs.
      s.Size = 1000;
      s.Free = 500;
    });
    id_ = CreateLogger();
    ASSERT_GE(id_, 0);
  }
  void TearDown() override {
    // An empty name closes the file, which comes before its directory is removed. The logger
    // itself stays in the list, so ids grow from test to test until LogFinalize.
    LogOpen(id_, "", false);
    LogEnableMemory(id_, false);
    SetDiskSpaceQuery(nullptr);
    fs::remove_all(dir_);
  }
  std::string File(const std::string& name) const { return (dir_ / name).string(); }

  ScopedManualClock clock_;
  fs::path dir_;
  int id_ = kLogIdNone;
};

}  // namespace

TEST(LogIds, UnknownIdsDoNothing) {
  // No logger, a negative id and an id far past the end of the list.
  for (int id : {kLogIdNone, -7, 1 << 20}) {
    EXPECT_EQ(GetLogger(id), nullptr);
    Log(id, "x");
    LogWarning(id, "x");
    LogError(id, "x");
    LogException(id, "x", std::runtime_error("y"));
    LogWrite(id, "x");
    LogEndLine(id);
    LogOpen(id, "/nonexistent/x.txt", true);
    EXPECT_FALSE(LogIsOpen(id));
    EXPECT_EQ(LogLastError(id), "");
    LogSetHeader(id, {"a"});
    EXPECT_TRUE(LogGetHeader(id).empty());
    LogSetLimits(id, logCreateNew, 5);
    LogEnableMemory(id, true);
    // For a known logger an empty directory name throws; with an unknown id the call returns
    // before that check.
    LogSetDirectory(id, "");
  }
  const int id = CreateLogger();
  EXPECT_EQ(GetLogger(id)->Id(), id);
  EXPECT_EQ(CreateLogger(), id + 1);
}

TEST(LogModes, Names) {
  EXPECT_EQ(LogModeToStr(logUnlimited), "logUnlimited");
  EXPECT_EQ(LogModeToStr(logOverwrite), "logOverwrite");
  EXPECT_EQ(LogModeToStr(logCreateNew), "logCreateNew");
  // A value outside the enumeration falls back to its number.
  EXPECT_EQ(LogModeToStr(static_cast<TLogMode>(5)), "5");
}

TEST_F(LoggerTest, LineLayoutOfAFile) {
  const std::string name = File("app.txt");
  // The empty header string still gives a line of its own, made of the blank prefix alone.
  LogSetHeader(id_, {"Program: test", ""});
  LogOpen(id_, name, false);
  ASSERT_TRUE(LogIsOpen(id_)) << LogLastError(id_);
  EXPECT_EQ(LogLastError(id_), "");
  Log(id_, "first");
  Log(id_, "same millisecond");
  // One millisecond later the time column is filled again, once; the lines after it in the same
  // millisecond leave it blank.
  clock_.Advance(1);
  LogWarning(id_, "careful");
  LogError(id_, "broken");
  // Joined at once, so the order of the lines is fixed. Only the thread changed here, so the time
  // column stays blank, and the next line shows this thread's id again.
  std::thread([&] { Log(id_, "other thread"); }).join();
  Log(id_, "back");
  // The pieces gather in one line under one prefix until LogEndLine ends it.
  LogWrite(id_, "part one");
  LogWrite(id_, ", part two");
  LogEndLine(id_);
  LogEndLine(id_);  // nothing: the line is already ended
  LogOpen(id_, "", false);

  const std::string me = ThreadHex();
  const std::vector<std::string> expected = {
      Prefix("03:04:05.678", me) + "2025-01-02 03:04:05 Log file opened: " + name,
      Prefix("", "") + "ID=" + std::to_string(id_) +
          ", SizeLimit=0, Type=logUnlimited, errorLog=False",
      Prefix("", "") + "Program: test",
      Prefix("", ""),
      "",  // a new logger's first line begins with an empty line
      Prefix("", "") + "first",
      Prefix("", "") + "same millisecond",
      Prefix("03:04:05.679", "") + "WARN:  careful",
      Prefix("", "") + "ERROR: broken",
      Prefix("", "X") + "other thread",  // thread column checked below
      Prefix("", me) + "back",
      Prefix("", "") + "part one, part two",
      Prefix("", "") + "Log file closed, 2025-01-02 03:04:05",
  };
  std::vector<std::string> lines = Lines(ReadFile(name));
  ASSERT_EQ(lines.size(), expected.size()) << ReadFile(name);
  // The other thread's id is not known beforehand. With the length proved equal, the column is
  // checked for 16 hex digits that differ from this thread's, then replaced by the X that the
  // expected line carries.
  ASSERT_EQ(lines[9].size(), expected[9].size());
  EXPECT_NE(lines[9].substr(13, 16), me);
  EXPECT_EQ(lines[9].substr(13, 16).find_first_not_of("0123456789ABCDEF"), std::string::npos);
  lines[9].replace(13, 16, "X" + std::string(15, ' '));
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(lines[i], expected[i]) << i;
  EXPECT_EQ(ReadFile(name).substr(ReadFile(name).size() - 2), "\r\n");
}

TEST_F(LoggerTest, OpeningTheSameNameTwiceKeepsTheFileUntilTheLimitsChange) {
  const std::string name = File("app.txt");
  { std::ofstream(name) << "old content\n"; }
  LogOpen(id_, name, false);
  EXPECT_FALSE(Contains(ReadFile(name), "old content"));  // opening empties the file
  Log(id_, "kept");
  // Same name and same limits: the open file is left alone and not emptied.
  LogOpen(id_, name, false);
  EXPECT_TRUE(Contains(ReadFile(name), "kept"));
  LogSetLimits(id_, logUnlimited, 12345);  // unlimited: the limit stays 0, nothing changed
  LogOpen(id_, name, false);
  EXPECT_TRUE(Contains(ReadFile(name), "kept"));
  // The mode has changed, so the same name now opens the file afresh. A limit of 0 stands for the
  // default of 20 MiB, shown as 20971520.
  LogSetLimits(id_, logOverwrite, 0);
  LogOpen(id_, name, false);
  const std::string text = ReadFile(name);
  EXPECT_FALSE(Contains(text, "kept"));
  EXPECT_TRUE(Contains(text, "SizeLimit=20971520, Type=logOverwrite"));
}

TEST_F(LoggerTest, HeaderOnlyFilesAreDeletedAtCloseInEveryMode) {
  for (TLogMode mode : {logUnlimited, logOverwrite, logCreateNew}) {
    LogSetLimits(id_, mode, 100000);
    LogOpen(id_, File("app.txt"), false);
    ASSERT_TRUE(LogIsOpen(id_));
    // The file is on disk as soon as it is opened; the close deletes it because nothing was logged
    // after the header.
    EXPECT_EQ(FilesIn(dir_).size(), 1u);
    LogOpen(id_, "", false);
    EXPECT_TRUE(FilesIn(dir_).empty()) << LogModeToStr(mode);
  }
  // One line after the header keeps it.
  LogOpen(id_, File("app.txt"), false);
  Log(id_, "content");
  LogOpen(id_, "", false);
  EXPECT_EQ(FilesIn(dir_).size(), 1u);
}

TEST_F(LoggerTest, ErrorOnlyFileIsKeptOnlyWithAnErrorLine) {
  const std::string name = File("err.txt");
  // The error-only flag decides whether the file outlives its close, and a warning does not save
  // it.
  LogOpen(id_, name, true);
  EXPECT_TRUE(Contains(ReadFile(name), "errorLog=True"));
  Log(id_, "plain");
  LogWarning(id_, "a warning is no error");
  LogOpen(id_, "", false);
  EXPECT_FALSE(fs::exists(name));

  LogOpen(id_, name, true);
  LogWarning(id_, "a warning");
  LogError(id_, "an error");
  LogOpen(id_, "", false);
  EXPECT_TRUE(fs::exists(name));
  EXPECT_TRUE(Contains(ReadFile(name), "ERROR: an error"));
}

TEST_F(LoggerTest, SwitchingToAnotherNameDeletesNothing) {
  LogOpen(id_, File("a.txt"), true);
  // Neither file holds an error, so closing with an empty name would delete a.txt; a change of
  // name only ends it with the closing line.
  LogOpen(id_, File("b.txt"), true);
  EXPECT_TRUE(fs::exists(File("a.txt")));
  EXPECT_TRUE(Contains(ReadFile(File("a.txt")), "Log file closed, "));
}

TEST_F(LoggerTest, CreateNewNamesCarryTheTime) {
  // The time goes before the last point of the file's own name. A point in the directory part does
  // not count, so d.dir/app gets the time at its end.
  struct Case {
    std::string base;
    std::string file;
  } cases[] = {
      {File("app.txt"), File("app_20250102_030405.txt")},
      {File("app"), File("app_20250102_030405")},
      {File("app.log.txt"), File("app.log_20250102_030405.txt")},
      {File("d.dir/app"), File("d.dir/app_20250102_030405")},
  };
  fs::create_directories(dir_ / "d.dir");
  LogSetLimits(id_, logCreateNew, 0);
  for (const auto& c : cases) {
    LogOpen(id_, c.base, false);
    EXPECT_EQ(GetLogger(id_)->FileName(), c.file);
    EXPECT_TRUE(fs::exists(c.file)) << c.file;
    EXPECT_TRUE(Contains(ReadFile(c.file), "Log file opened: " + c.file));
    EXPECT_TRUE(Contains(ReadFile(c.file), "SizeLimit=20971520, Type=logCreateNew"));
  }
}

TEST_F(LoggerTest, SizeLimitRotatesIntoNewFilesWithoutOverwritingInTheSameSecond) {
  constexpr uint32_t kLimit = 1000;
  LogSetLimits(id_, logCreateNew, kLimit);
  LogOpen(id_, File("app.txt"), false);
  const std::string first = File("app_20250102_030405.txt");
  ASSERT_EQ(GetLogger(id_)->FileName(), first);
  // A rotation shows as a change of FileName. After the loop n is one past the number of the line
  // that reached the limit.
  int n = 0;
  while (GetLogger(id_)->FileName() == first) Log(id_, "line " + std::to_string(n++));
  // The clock has not moved, so the name with the time is taken and a counter is added: first _1,
  // then _2 further down.
  const std::string second = File("app_20250102_030405_1.txt");
  EXPECT_EQ(GetLogger(id_)->FileName(), second);

  const std::string text = ReadFile(first);
  const std::vector<std::string> lines = Lines(text);
  ASSERT_GE(lines.size(), 4u);
  // The size is checked after the line is written, so that line stays whole in the old file, which
  // ends at or above the limit.
  EXPECT_GE(text.size(), kLimit);
  // The line that reached the limit, then the rotation lines.
  EXPECT_EQ(lines[lines.size() - 4].substr(30), "line " + std::to_string(n - 1));
  EXPECT_EQ(lines[lines.size() - 3].substr(30), "LogSizeLimit (1000) reached 2025-01-02 03:04:05");
  EXPECT_EQ(lines[lines.size() - 2].substr(30), "Continue in next Log file: " + second);
  EXPECT_EQ(lines[lines.size() - 1].substr(30), "Log file closed, 2025-01-02 03:04:05");
  // Without the limit line the file was still below the limit.
  size_t before_limit_line = 0;
  // Sums up all lines but the three rotation lines, with 2 for each line end that Lines removed.
  // Taking the limit line away again must leave less than 1000.
  for (size_t i = 0; i + 3 < lines.size(); ++i) before_limit_line += lines[i].size() + 2;
  EXPECT_LT(before_limit_line - (lines[lines.size() - 4].size() + 2), kLimit);

  // The new file shows time and thread in its first line again.
  const std::string next = ReadFile(second);
  // The logger forgets the last time and thread it showed when it changes files; otherwise this
  // column would be blank, as the clock stands still.
  EXPECT_EQ(next.substr(0, 12), "03:04:05.678");
  EXPECT_TRUE(Contains(next, "Log file opened: " + second));

  while (GetLogger(id_)->FileName() == second) Log(id_, "more " + std::to_string(n++));
  EXPECT_EQ(GetLogger(id_)->FileName(), File("app_20250102_030405_2.txt"));
  // In a new second the plain name is free, so the next file has no counter. The current file
  // keeps the name it was opened with.
  clock_.Advance(1000);
  const std::string third = GetLogger(id_)->FileName();
  while (GetLogger(id_)->FileName() == third) Log(id_, "later " + std::to_string(n++));
  EXPECT_EQ(GetLogger(id_)->FileName(), File("app_20250102_030406.txt"));
  EXPECT_EQ(FilesIn(dir_).size(), 4u);
}

// The limit is reached when the file holds at least the limit: a line that
// ends exactly on it rotates at once, one that ends a byte short does not.
TEST_F(LoggerTest, SizeLimitReachedExactlyByALinesEndRotatesAtOnce) {
  constexpr uint32_t kLimit = 1000;
  constexpr size_t kLineFrame = 30 + 2;  // prefix and line end
  for (const uint32_t short_by : {0u, 1u}) {
    LogSetLimits(id_, logCreateNew, kLimit);
    clock_.Advance(1000);  // a new name for each round
    LogOpen(id_, File("exact" + std::to_string(short_by) + ".txt"), false);
    const std::string first = GetLogger(id_)->FileName();
    Log(id_, "start");  // past the empty line that a new logger's first line brings
    // The size on disk can be used here because a logged line reaches the file before Log returns.
    const auto held = static_cast<size_t>(fs::file_size(first));
    // Strictly below the limit, so the unsigned length on the next line cannot wrap below zero,
    // even when short_by is 1.
    ASSERT_LT(held + kLineFrame, kLimit);
    // Fills the file to exactly kLimit - short_by. If it held 300 bytes, 668 letters and the frame
    // of 32 would bring it to 1000.
    Log(id_, std::string(kLimit - short_by - held - kLineFrame, 'x'));
    EXPECT_EQ(GetLogger(id_)->FileName() != first, short_by == 0) << short_by;
    // Nothing was added after the long line, not even rotation lines.
    if (short_by == 1) {
      EXPECT_EQ(fs::file_size(first), kLimit - 1);
    }
    LogOpen(id_, "", false);
  }
}

TEST_F(LoggerTest, OverwriteModeKeepsOneFileAndMarksTheNewestEnd) {
  constexpr uint32_t kLimit = 2000;
  const std::string name = File("ring.txt");
  LogSetLimits(id_, logOverwrite, kLimit);
  LogOpen(id_, name, true);  // error-only has no time limit in this mode
  // The shortest line takes 30 + 7 + 2 = 39 bytes, so 200 lines are at least 7800 bytes and the
  // file starts over several times.
  for (int i = 0; i < 200; ++i) Log(id_, "entry " + std::to_string(i));
  clock_.Advance(31 * 60 * 1000);
  Log(id_, "after half an hour");
  EXPECT_EQ(FilesIn(dir_).size(), 1u);
  // The file may pass the limit by the line that reached it and the lines that record this; 200
  // bytes leave room for them.
  EXPECT_LT(fs::file_size(name), kLimit + 200);
  LogError(id_, "the newest");
  LogOpen(id_, "", false);

  const std::string text = ReadFile(name);
  EXPECT_FALSE(Contains(text, "LogTimeLimit"));
  EXPECT_TRUE(Contains(text, "LogSizeLimit (2000) reached "));
  EXPECT_TRUE(Contains(text, "Log file overwritten: " + name + ", 2025-01-02 03:04:05"));
  const std::string stars(57, '*');
  EXPECT_TRUE(Contains(text, "ERROR: the newest\r\n"));
  // Older lines of the round before may follow the newest ones, so the close marks the place: two
  // lines of stars, the closing line and two more lines of stars.
  const std::string block_start = "\r\n" + stars + "\r\n" + stars + "\r\n";
  const size_t block = text.find(block_start);
  ASSERT_NE(block, std::string::npos);
  EXPECT_LT(text.find("ERROR: the newest"), block);
  const std::vector<std::string> after = Lines(text.substr(block + block_start.size()));
  // At least three lines, not exactly three, because older text may come after the block.
  ASSERT_GE(after.size(), 3u);
  // The start at 03:04:05 plus the 31 minutes advanced above.
  EXPECT_EQ(after[0].substr(30), "Log file closed, 2025-01-02 03:35:05");
  EXPECT_EQ(after[1], stars);
  EXPECT_EQ(after[2], stars);
}

TEST_F(LoggerTest, ErrorOnlyFilesEndAfterHalfAnHour) {
  LogSetLimits(id_, logCreateNew, 0);
  LogOpen(id_, File("err.txt"), true);
  const std::string first = File("err_20250102_030405.txt");
  Log(id_, "no error here");
  // The limit lies beyond 1800000 ms: at exactly that age the file goes on, and one millisecond
  // more ends it.
  clock_.Advance(30 * 60 * 1000);
  Log(id_, "exactly half an hour: no limit yet");
  EXPECT_EQ(GetLogger(id_)->FileName(), first);
  clock_.Advance(1);
  Log(id_, "past the limit");
  // The ended file had no error line: gone.
  const std::string second = File("err_20250102_033405.txt");
  EXPECT_EQ(GetLogger(id_)->FileName(), second);
  EXPECT_FALSE(fs::exists(first));
  // A deleted file is not remembered as the previous one.
  EXPECT_EQ(GetLogger(id_)->PrevFileName(), "");

  LogError(id_, "something failed");
  // The second file was opened at 03:34:05, so 31 minutes later the third is named for 04:05:05.
  clock_.Advance(31 * 60 * 1000);
  Log(id_, "rotate again");
  const std::string third = File("err_20250102_040505.txt");
  EXPECT_EQ(GetLogger(id_)->FileName(), third);
  ASSERT_TRUE(fs::exists(second));
  const std::string kept = ReadFile(second);
  EXPECT_TRUE(Contains(kept, "LogTimeLimit (half an hour) reached 2025-01-02 04:05:05"));
  EXPECT_TRUE(Contains(kept, "Continue in next Log file: " + third));
  // This file had an error line, so it stays on disk and is remembered.
  EXPECT_EQ(GetLogger(id_)->PrevFileName(), second);

  // Both the ended file and the one before it hold an error: both stay.
  LogError(id_, "failed again");
  clock_.Advance(31 * 60 * 1000);
  Log(id_, "and again");
  EXPECT_TRUE(Contains(ReadFile(third), "keep Previous logfile: " + second +
                                            " ErrorOccurred: actual=True Previous=True"));
  // A file without an error after one with an error: deleted when it ends.
  clock_.Advance(31 * 60 * 1000);
  Log(id_, "no error in the fourth file");
  // The fourth file was opened by the rotation at 04:36:05 and ends here without an error line.
  EXPECT_FALSE(fs::exists(File("err_20250102_043605.txt")));

  // The file opened by the last rotation has no error either, so this close deletes it and leaves
  // the two with errors.
  LogOpen(id_, "", false);
  EXPECT_EQ(FilesIn(dir_), (std::vector<fs::path>{second, third}));
}

TEST_F(LoggerTest, UnlimitedErrorOnlyFileWithAnErrorIsNotEmptiedByTheTimeRotation) {
  LogOpen(id_, File("err.txt"), true);
  LogError(id_, "worth keeping");
  clock_.Advance(31 * 60 * 1000);
  Log(id_, "past the limit");
  // Names in unlimited mode carry no time, and opening err.txt again would empty it. Since it
  // holds an error, the next file gets a counter instead.
  EXPECT_EQ(GetLogger(id_)->FileName(), File("err_1.txt"));
  EXPECT_TRUE(Contains(ReadFile(File("err.txt")), "ERROR: worth keeping"));
  EXPECT_TRUE(
      Contains(ReadFile(File("err.txt")), "Continue in next Log file: " + File("err_1.txt")));
  // Without an error the ended file goes, and its name is free again.
  clock_.Advance(31 * 60 * 1000);
  Log(id_, "no error in err_1");
  EXPECT_FALSE(fs::exists(File("err_1.txt")));
  EXPECT_TRUE(fs::exists(File("err.txt")));
  // The kept file is not reopened (and so emptied) by a later rotation either.
  EXPECT_TRUE(Contains(ReadFile(File("err.txt")), "ERROR: worth keeping"));
  EXPECT_NE(GetLogger(id_)->FileName(), File("err.txt"));
}

TEST_F(LoggerTest, FreeDiskGuardRefusesTheFile) {
  SetDiskSpaceQuery([](TDiskSpace& s, const std::string&) {
    s.Size = 10000;
    // 999 of 10000 is 9.99%, just under the 10% needed; the last query of this test gives exactly
    // 10%, which is enough.
    s.Free = 999;
  });
  LogEnableMemory(id_, true);
  const std::string name = File("app.txt");
  LogOpen(id_, name, false);
  EXPECT_FALSE(LogIsOpen(id_));
  EXPECT_EQ(LogLastError(id_),
            "Insufficient free disk space (9.99%), Logfile not created: " + name);
  EXPECT_FALSE(fs::exists(name));
  Log(id_, "into the ring");
  // The refusal itself leaves no line in the ring, so the logged one stands alone.
  ASSERT_EQ(GetLogger(id_)->MemLines().size(), 1u);
  EXPECT_EQ(GetLogger(id_)->MemLines()[0].substr(30), "into the ring");

  // An exception from the query does not reach the caller: its class and message go into
  // ErrorText, and the free share counts as 0, which refuses the file.
  SetDiskSpaceQuery([](TDiskSpace&, const std::string&) { throw EReadError("no such disk"); });
  TDiskSpace space;
  GetDiskSpace(space, name);
  EXPECT_EQ(space.ErrorText, "EReadError: no such disk");
  EXPECT_EQ(GetFreeDiskPercent(name), 0.0);
  // A refused name is not kept as the current one, so the same name is tried again.
  LogOpen(id_, name, false);
  EXPECT_EQ(LogLastError(id_),
            "Insufficient free disk space (0.00%), Logfile not created: " + name);

  SetDiskSpaceQuery([](TDiskSpace& s, const std::string&) {
    s.Size = 10000;
    s.Free = 1000;
  });
  LogOpen(id_, name, false);
  EXPECT_TRUE(LogIsOpen(id_));
  EXPECT_EQ(LogLastError(id_), "");
}

TEST(DiskSpace, RealQuery) {
  // Brings back the real query, as this test runs without the fixture.
  SetDiskSpaceQuery(nullptr);
  TDiskSpace space;
  GetDiskSpace(space, fs::temp_directory_path().string() + "/x.txt");
  EXPECT_GT(space.Size, 0);
  EXPECT_GE(space.Free, 0);
  EXPECT_EQ(space.ErrorText, "");
  GetDiskSpace(space, "no_directory_part.txt");
  EXPECT_EQ(space.Size, -1);
  EXPECT_EQ(space.Free, -1);
  EXPECT_EQ(GetFreeDiskPercent("no_directory_part.txt"), 100.0);  // unknown: allowed
  // A directory that does not exist leaves the size at -1 and raises nothing.
  GetDiskSpace(space, "/nonexistent_dir_qz/x.txt");
  EXPECT_EQ(space.Size, -1);
}

TEST_F(LoggerTest, FilesThatCannotBeCreatedLeaveTheReason) {
  const std::string name = File("missing/app.txt");
  // The logger does not create the missing directory for a log file, and the failed name is not
  // kept as BaseFileName.
  LogOpen(id_, name, false);
  EXPECT_FALSE(LogIsOpen(id_));
  EXPECT_EQ(LogLastError(id_), "Logfile not created: " + name);
  EXPECT_EQ(GetLogger(id_)->BaseFileName(), "");
  // A device that refuses every write: the header already fails.
  LogOpen(id_, "/dev/full", false);
  EXPECT_FALSE(LogIsOpen(id_));
  EXPECT_EQ(LogLastError(id_), "Logfile not created: /dev/full");
  Log(id_, "dropped");  // no file, no ring: nothing happens
}

TEST_F(LoggerTest, AFailedWriteReleasesTheFileSilently) {
  // A file size limit makes the write fail the way a full disk would.
  const std::string name = File("app.txt");
  LogOpen(id_, name, false);
  ASSERT_TRUE(LogIsOpen(id_));
  // By default this signal ends the process when a write passes the file size limit; ignored, it
  // lets the write fail with an error that the logger can handle.
  const auto previous_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Only the soft limit is lowered. The hard limit stays, so the old value can be set again
  // without special rights.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The count bounds the loop in case no write ever fails.
  int lines = 0;
  while (LogIsOpen(id_) && lines < 1000) Log(id_, "line " + std::to_string(lines++));
  // Put back before the checks, because the limit holds for all files this process writes.
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous_handler);

  EXPECT_FALSE(LogIsOpen(id_));
  EXPECT_LT(lines, 1000);
  EXPECT_EQ(LogLastError(id_), "");
  // The name stays although the file is released, which is why opening the same name below does
  // nothing until the limits change.
  EXPECT_EQ(GetLogger(id_)->BaseFileName(), name);
  const std::string text = ReadFile(name);
  EXPECT_FALSE(Contains(text, "Log file closed"));
  Log(id_, "skipped");
  LogOpen(id_, name, false);  // the same name: nothing happens
  EXPECT_FALSE(LogIsOpen(id_));
  EXPECT_EQ(ReadFile(name), text);
  LogSetLimits(id_, logOverwrite, 0);
  LogOpen(id_, name, false);
  EXPECT_TRUE(LogIsOpen(id_));
}

TEST_F(LoggerTest, ExceptionFileFromTheRing) {
  LogEnableMemory(id_, true);
  // Neither directory exists yet; the logger creates both, and the slash at the end of the name
  // does no harm.
  LogSetDirectory(id_, (dir_ / "exceptions" / "deep/").string());
  EXPECT_EQ(GetLogger(id_)->Directory(), (dir_ / "exceptions" / "deep/").string());
  for (int i = 0; i < TLogger::kMemSize + 5; ++i) Log(id_, "line " + std::to_string(i));
  // The file name carries milliseconds: 678 + 12 gives the .690 below.
  clock_.Advance(12);
  LogException(id_, "Reading failed", EReadError("Stream read error"));

  const fs::path file = dir_ / "exceptions" / "deep" /
                        ("ExceptionLog_" + std::to_string(id_) + "_20250102_030405.690.txt");
  ASSERT_TRUE(fs::exists(file));
  const std::string text = ReadFile(file);
  std::vector<std::string> lines;
  std::istringstream in(text);
  // Split at "\n" alone: unlike log files, an exception file has no "\r", as checked at the end.
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), static_cast<size_t>(TLogger::kMemSize));
  EXPECT_EQ(lines.front().substr(30), "line 8");  // oldest first after the wrap
  EXPECT_EQ(lines[lines.size() - 3], Prefix("03:04:05.690", "") + "ERROR: Reading failed");
  EXPECT_EQ(lines[lines.size() - 2].substr(30), "EXCEP: EReadError Stream read error");
  EXPECT_EQ(lines[lines.size() - 1].substr(30), "ExceptAdr:   $0000000000000000");
  EXPECT_EQ(text.find('\r'), std::string::npos);

  // A later exception writes the ring again into another file.
  clock_.Advance(1);
  LogException(id_, "again", std::runtime_error("boom"));
  EXPECT_EQ(FilesIn(dir_ / "exceptions" / "deep").size(), 2u);
}

TEST_F(LoggerTest, ExceptionWithAFileOpenMakesNoExceptionFile) {
  LogEnableMemory(id_, true);
  LogSetDirectory(id_, dir_.string());
  const std::string name = File("app.txt");
  LogOpen(id_, name, false);
  // With a file open, the three exception lines go into it and none of them reaches the ring.
  LogException(id_, "failed", Exception("bad"));
  EXPECT_EQ(FilesIn(dir_), std::vector<fs::path>{name});
  const std::vector<std::string> lines = Lines(ReadFile(name));
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3].substr(30), "ERROR: failed");
  EXPECT_EQ(lines[lines.size() - 2].substr(30), "EXCEP: Exception bad");
  EXPECT_EQ(lines[lines.size() - 1].substr(30), "ExceptAdr:   $0000000000000000");
  EXPECT_TRUE(GetLogger(id_)->MemLines().empty());  // the ring takes lines only without a file
}

TEST_F(LoggerTest, LibraryExceptionFileGoesBesideTheWorkingDirectory) {
  const fs::path saved = fs::current_path();
  fs::create_directories(dir_ / "run");
  fs::current_path(dir_ / "run");
  LogEnableMemory(id_, true);
  // ExtractCurrentDirPath gives the parent of the working directory, so it must be called after
  // the change into run.
  LogSetDirectory(id_, ExtractCurrentDirPath());
  LogException(id_, "x", std::runtime_error("y"));
  // Return before the checks, since TearDown removes the directory the process would otherwise be
  // in.
  fs::current_path(saved);
  const fs::path file =
      fs::canonical(dir_) / ("ExceptionLog_" + std::to_string(id_) + "_20250102_030405.678.txt");
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(fs::is_empty(dir_ / "run"));
}

TEST_F(LoggerTest, SetDirectoryRefusesAnEmptyNameAndKeepsTheRoot) {
  // The throw leaves the directory as it was, here still empty.
  EXPECT_THROW(LogSetDirectory(id_, ""), Exception);
  EXPECT_EQ(GetLogger(id_)->Directory(), "");
  LogSetDirectory(id_, "/");
  EXPECT_EQ(GetLogger(id_)->Directory(), "/");
}

TEST_F(LoggerTest, HeaderIsACopy) {
  LogSetHeader(id_, {"a", "b"});
  TStringList h = LogGetHeader(id_);
  h.push_back("c");
  EXPECT_EQ(LogGetHeader(id_), (TStringList{"a", "b"}));
  LogSetHeader(id_, {});
  EXPECT_TRUE(LogGetHeader(id_).empty());
}

TEST_F(LoggerTest, ConcurrentLinesStayWhole) {
  const std::string name = File("threads.txt");
  // The 8000 lines take at least 47 bytes each, 376000 in all, so a limit of 65536 makes the
  // logger rotate while the threads write.
  LogSetLimits(id_, logCreateNew, 64 * 1024);
  LogOpen(id_, name, false);
  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kLines; ++i) {
        // The four threads advance the clock by 80 ms in all. From .678 this stays within one
        // second, so the rotations also need the counted names.
        if (i % 100 == 0) clock_.Advance(1);
        Log(id_, "thread " + std::to_string(t) + " line " + std::to_string(i));
      }
    });
  }
  for (auto& th : threads) th.join();
  LogOpen(id_, "", false);

  // Every line arrives once and whole, whichever file it landed in.
  std::vector<std::vector<int>> seen(kThreads);
  int files = 0;
  for (const fs::path& f : FilesIn(dir_)) {
    ++files;
    for (const std::string& line : Lines(ReadFile(f))) {
      // Skips header, rotation and closing lines. In the others, "thread " fills columns 30 to 36,
      // the thread's digit is at 37, " line " follows at 38 and the number starts at 44; this
      // needs fewer than ten threads.
      if (line.size() < 30 || line.compare(30, 7, "thread ") != 0) continue;
      const int t = line[37] - '0';
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      ASSERT_EQ(line.compare(38, 6, " line "), 0) << line;
      seen[static_cast<size_t>(t)].push_back(std::stoi(line.substr(44)));
    }
  }
  EXPECT_GT(files, 1);
  std::vector<int> all(kLines);
  for (int i = 0; i < kLines; ++i) all[static_cast<size_t>(i)] = i;
  for (auto& s : seen) {
    // The files come in order of their names, where _10 stands before _2, so the numbers are
    // sorted first. A lost or doubled line then makes the list differ from 0 to 1999.
    std::sort(s.begin(), s.end());
    EXPECT_EQ(s, all);
  }
}

TEST(LogUnit, FinalizationLogsThroughIdZeroAndFreesEveryLogger) {
  ScopedManualClock clock;
  const fs::path dir = fs::temp_directory_path() / ("qz_logunit_" + std::to_string(getpid()));
  fs::create_directories(dir);
  // Removes the loggers that earlier tests left behind, so that the next ids are 0 and 1.
  LogFinalize();  // start from an empty list
  LogInitialize();
  ASSERT_EQ(CreateLogger(), 0);
  const int other = CreateLogger();
  // Nothing is logged to this file by the test, yet it is kept: the lines that the finalization
  // writes count as content.
  LogOpen(0, (dir / "lib.txt").string(), false);
  LogOpen(other, (dir / "other.txt").string(), false);
  Log(other, "content");
  // Frees the loggers and closes their files; a pointer taken from GetLogger before this call is
  // no longer valid.
  LogFinalize();
  EXPECT_EQ(GetLogger(0), nullptr);
  EXPECT_EQ(GetLogger(other), nullptr);
  const std::string lib = ReadFile(dir / "lib.txt");
  EXPECT_TRUE(Contains(lib, "LogUnit.finalization\r\n"));
  EXPECT_TRUE(Contains(lib, "TLogger.Destroy(0)\r\n"));
  EXPECT_TRUE(Contains(lib, "Log file closed, "));
  EXPECT_TRUE(Contains(ReadFile(dir / "other.txt"), "TLogger.Destroy(1)\r\n"));
  // Numbering starts again at 0, so an id kept from before the finalization may now name another
  // logger.
  LogInitialize();
  EXPECT_EQ(CreateLogger(), 0);
  fs::remove_all(dir);
}
