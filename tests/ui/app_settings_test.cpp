/*
 * Checks a settings store that keeps an ordered list of "Name=Value" lines, first in memory and
 * then against files. The table cases send their starting lines through StoreWith, which loads
 * them from a short-lived file and then detaches the store from it, so the lambda acts on memory
 * and the whole list is compared afterwards. The later tests load, create and save files in a
 * TempDir, including loads and saves that fail, and end with the counted lists. Reading can change
 * the store: a missing name is added with its default, which is why reads are checked by their
 * lines as well as their results.
 */
#include "app_settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

// Binary mode lets carriage returns and a byte order mark reach the comparison as they are. A file
// that cannot be opened also gives "", so an empty result alone does not show that the file
// exists.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Owns one directory and deletes it with its contents at the end of the scope. Do not copy it:
// both copies would delete the same path.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the six X characters, so this must be a writable array
    // and not a pointer to a literal.
    char pattern[] = "/tmp/qz_settings_XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ignored;
    // A test may have left the directory at mode 0555, where no entry can be removed, so the
    // owner's rights come back first. The error_code overloads keep the destructor from throwing.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// One case: the lines a store starts with, what is done to it, and the lines
// it holds afterwards.
struct StoreCase {
  // Becomes the last part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* name;
  Lines before;
  // May hold expectations of its own about the values read; the lines are compared after it
  // returns.
  std::function<void(TAppSettings&)> act;
  Lines after;
};

// Goes through the loader and not through writes, so a case can start with lines that a write
// would not produce, such as a second "K=2" or "Kx" without an equals sign. Loading also replaces
// the AutoSaveSettings line of a new store.
TAppSettings StoreWith(const Lines& lines) {
  TempDir dir;
  const std::string file = dir.File("s.ini");
  {
    // The inner block closes the stream, so the text is on disk before the load reads it.
    std::ofstream out(file);
    for (const auto& l : lines) out << l << "\n";
  }
  TAppSettings s;
  s.LoadFromFile(file);
  // The directory is gone once this function returns. Without a file name, a Save in a case just
  // changes the lines.
  s.FileName.clear();
  return s;
}

class StoreTable : public testing::TestWithParam<StoreCase> {};

// The lists are compared as a whole, so an extra line or a changed order fails too.
TEST_P(StoreTable, LinesAfterwards) {
  const StoreCase& c = GetParam();
  TAppSettings s = StoreWith(c.before);
  c.act(s);
  EXPECT_EQ(s.Lines(), c.after);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, StoreTable,
    testing::Values(StoreCase{"read_adds_missing_default",
                              {"A=1"},
                              [](TAppSettings& s) { EXPECT_EQ(s.ReadString("B", "x"), "x"); },
                              {"A=1", "B=x"}},
                    StoreCase{"read_ignores_case",
                              {"debug_log=True"},
                              [](TAppSettings& s) { EXPECT_TRUE(s.ReadBool("Debug_Log", false)); },
                              {"debug_log=True"}},
                    StoreCase{"first_of_two_counts_and_is_updated",
                              {"K=1", "K=2"},
                              [](TAppSettings& s) {
                                // The search ignores case and stops at the first match. The write
                                // then replaces that line, name included: "K=1" becomes "k=3", and
                                // the hidden "K=2" stays.
                                EXPECT_EQ(s.ReadInt("K", 0), 1);
                                s.WriteInt("k", 3);
                              },
                              {"k=3", "K=2"}},
                    StoreCase{"value_keeps_further_equals",
                              {"K=a=b"},
                              [](TAppSettings& s) { EXPECT_EQ(s.ReadString("K", ""), "a=b"); },
                              {"K=a=b"}},
                    StoreCase{"line_without_equals_kept_unmatched",
                              {"Kx", "K"},
                              [](TAppSettings& s) { EXPECT_EQ(s.ReadString("K", "d"), "d"); },
                              {"Kx", "K", "K=d"}},
                    StoreCase{"bool_is_true_only_for_True",
                              {"A=true", "B=TRUE", "C=1", "D=True"},
                              [](TAppSettings& s) {
                                // A value that is present but is not exactly "True" reads as
                                // false. The default is true here so that falling back to it would
                                // show.
                                EXPECT_FALSE(s.ReadBool("A", true));
                                EXPECT_FALSE(s.ReadBool("B", true));
                                EXPECT_FALSE(s.ReadBool("C", true));
                                EXPECT_TRUE(s.ReadBool("D", false));
                              },
                              {"A=true", "B=TRUE", "C=1", "D=True"}},
                    StoreCase{"bool_default_added_as_text",
                              {},
                              [](TAppSettings& s) {
                                // The results are ignored because the case is about the text added
                                // for each default.
                                s.ReadBool("X", true);
                                s.ReadBool("Y", false);
                              },
                              {"X=True", "Y=False"}},
                    StoreCase{"ints_signed_and_unsigned",
                              {"I=-12", "U=4294967295"},
                              [](TAppSettings& s) {
                                EXPECT_EQ(s.ReadInt("I", 0), -12);
                                // 4294967295 is the largest 32-bit unsigned value and would not
                                // fit a signed read.
                                EXPECT_EQ(s.ReadUInt("U", 0), 4294967295u);
                                EXPECT_EQ(s.ReadInt("J", -7), -7);
                              },
                              {"I=-12", "U=4294967295", "J=-7"}},
                    StoreCase{"bad_number_reads_default_and_keeps_line",
                              {"I=12x", "U=-1", "V=99999999999"},
                              [](TAppSettings& s) {
                                // The whole text has to be a number in range: "12x" is not cut to
                                // 12, "-1" does not wrap round to 4294967295, and 99999999999
                                // exceeds a 32-bit int. Unlike a missing name, the bad line is not
                                // replaced by the default.
                                EXPECT_EQ(s.ReadInt("I", 5), 5);
                                EXPECT_EQ(s.ReadUInt("U", 6), 6u);
                                EXPECT_EQ(s.ReadInt("V", 7), 7);
                              },
                              {"I=12x", "U=-1", "V=99999999999"}},
                    StoreCase{"write_same_value_keeps_spelling",
                              {"debug_log=True"},
                              [](TAppSettings& s) { s.WriteBool("Debug_Log", true); },
                              {"debug_log=True"}},
                    StoreCase{"write_changed_value_takes_spelling",
                              {"debug_log=True"},
                              [](TAppSettings& s) { s.WriteBool("Debug_Log", false); },
                              {"Debug_Log=False"}},
                    StoreCase{"write_empty_to_missing_adds_nothing",
                              {"A=1"},
                              [](TAppSettings& s) { s.WriteString("B", ""); },
                              {"A=1"}},
                    StoreCase{"write_empty_keeps_line_with_empty_value",
                              {"A=1"},
                              [](TAppSettings& s) { s.WriteString("A", ""); },
                              {"A="}},
                    StoreCase{"write_refuses_line_breaks_and_bad_names",
                              {"A=1"},
                              [](TAppSettings& s) {
                                // A line break in a value would turn into a second line on the
                                // next load, here planting "B=3". A name with "=" would come back
                                // split, as D with the value "E=1". The refused write leaves A at
                                // 1 and does not store a shortened value.
                                s.WriteString("A", "2\r\nB=3");
                                s.WriteString("C", "x\n");
                                s.WriteString("D=E", "1");
                                s.WriteString("", "1");
                              },
                              {"A=1"}},
                    StoreCase{"prefix_delete_is_case_sensitive",
                              {"File_0=a", "X=1", "file_1=b", "File_2=c"},
                              [](TAppSettings& s) { s.DeleteKeysWithPrefix("File_"); },
                              {"X=1", "file_1=b"}},
                    StoreCase{"host_addresses_never_touch_settings_keys",
                              {"Debug_Log=True", "FileCount=2", "Function=1"},
                              [](TAppSettings& s) {
                                // Host entries carry the prefix "HostAddress:", so the host
                                // "Function" cannot overwrite the setting "Function=1". Names must
                                // match whole: deleting "pc1" leaves "pc10", and deleting "F"
                                // leaves "Function". Five hosts are written and three deleted, so
                                // two remain.
                                for (const char* host : {"Debug", "F", "Function", "pc1", "pc10"}) {
                                  s.WriteHostAddress(host, "10.0.0.1");
                                }
                                s.DeleteHostAddress("Debug");
                                s.DeleteHostAddress("F");
                                s.DeleteHostAddress("pc1");
                                EXPECT_EQ(s.ReadHostAddress("pc10"), "10.0.0.1");
                                // Reading a host that is gone gives "" and adds no line, as the
                                // expected list shows.
                                EXPECT_EQ(s.ReadHostAddress("pc1"), "");
                              },
                              {"Debug_Log=True", "FileCount=2", "Function=1",
                               "HostAddress:Function=10.0.0.1", "HostAddress:pc10=10.0.0.1"}},
                    StoreCase{"save_without_file_sets_version",
                              {"A=1"},
                              [](TAppSettings& s) { s.Save(); },
                              {"A=1", "INI_Version=0"}}),
    [](const testing::TestParamInfo<StoreCase>& info) { return std::string(info.param.name); });

TEST(AppSettings, NewStoreHoldsTheAutoSaveLine) {
  TAppSettings s;
  EXPECT_FALSE(s.AutoSave);
  EXPECT_EQ(s.Lines(), Lines{"AutoSaveSettings=False"});
}

TEST(AppSettings, MissingFileIsCreatedEmpty) {
  TempDir dir;
  const std::string file = dir.File("QZ.ini");
  TAppSettings s;
  s.LoadFromFile(file);
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(s.LastError, 0);
  // Creating the file is a success, so LastError is 0, yet nothing was loaded. IsNew tells this
  // case from a failed load.
  EXPECT_FALSE(s.Loaded);
  EXPECT_TRUE(s.IsNew);
  EXPECT_EQ(s.FileName, file);
  EXPECT_EQ(ReadAll(file), "");
}

TEST(AppSettings, FileThatCannotBeCreatedKeepsTheList) {
  TempDir dir;
  TAppSettings s;
  // The parent directory does not exist, so creating the file fails for root as well, and the test
  // needs no skip.
  s.LoadFromFile(dir.File("missing/QZ.ini"));
  EXPECT_NE(s.LastError, 0);
  EXPECT_FALSE(s.Loaded);
  EXPECT_EQ(s.Lines(), Lines{"AutoSaveSettings=False"});
  // After a failed load the store still answers with defaults.
  EXPECT_EQ(s.ReadInt("Function", 2), 2);
  s.Save();  // fails silently
}

TEST(AppSettings, LoadAcceptsCrLfAndByteOrderMark) {
  TempDir dir;
  const std::string file = dir.File("s.ini");
  // The literal is split after the mark because a hexadecimal escape takes in all hex digits that
  // follow, and the "A" would become part of "\xBF". The last line has no line break and must
  // still be loaded.
  std::ofstream(file, std::ios::binary) << "\xEF\xBB\xBF"
                                           "A=1\r\nB=2\r\nC=3";
  TAppSettings s;
  s.LoadFromFile(file);
  EXPECT_TRUE(s.Loaded);
  EXPECT_FALSE(s.IsNew);
  EXPECT_EQ(s.Lines(), (Lines{"A=1", "B=2", "C=3"}));
}

TEST(AppSettings, SaveWritesEveryLineAndVersionLast) {
  TempDir dir;
  const std::string file = dir.File("s.ini");
  TAppSettings s;
  // The file does not exist yet, so loading creates it and empties the list. That is why no
  // AutoSaveSettings line is saved below.
  s.LoadFromFile(file);
  s.ReadBool("Debug_Log", false);
  s.WriteString("Host", "pc1");
  s.Save();
  // The default added by ReadBool is saved like a written value, and Save appends the version line
  // after the others.
  EXPECT_EQ(ReadAll(file), "Debug_Log=False\nHost=pc1\nINI_Version=0\n");
  // No temporary file is left beside it.
  int entries = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(AppSettings, SaveAsChangesTheFile) {
  TempDir dir;
  TAppSettings s;
  // Nothing was loaded, so the list still has the line a new store starts with.
  s.SaveAs(dir.File("export.ini"));
  EXPECT_EQ(ReadAll(dir.File("export.ini")), "AutoSaveSettings=False\nINI_Version=0\n");
}

TEST(AppSettings, SaveIntoAReadOnlyFileChangesNothing) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write every file";
  TempDir dir;
  const std::string file = dir.File("s.ini");
  std::ofstream(file) << "A=1\n";
  // Mode 0444 still allows the load and blocks writing alone.
  chmod(file.c_str(), 0444);
  TAppSettings s;
  s.LoadFromFile(file);
  s.WriteString("A", "2");
  s.Save();
  // The directory is writable, so moving a new file over this one would succeed. The text stays
  // the same only if Save respects the mode of the file itself.
  EXPECT_EQ(ReadAll(file), "A=1\n");
}

TEST(AppSettings, SaveIntoAReadOnlyDirectoryIsSwallowed) {
  if (geteuid() == 0) GTEST_SKIP() << "root may write every directory";
  TempDir dir;
  const std::string file = dir.File("s.ini");
  std::ofstream(file) << "A=1\n";
  TAppSettings s;
  s.LoadFromFile(file);
  s.WriteString("A", "2");
  // Set after the load, so that just the save meets it. The file itself stays writable, so a save
  // that wrote straight into it would change the text and fail the check below.
  chmod(dir.Path().c_str(), 0555);
  s.Save();
  EXPECT_EQ(ReadAll(file), "A=1\n");
}

TEST(AppSettings, RecentListShrinksLeavingOldEntries) {
  TAppSettings s = StoreWith({});
  for (int i = 0; i < 5; ++i) s.WriteString("File_" + std::to_string(i), "f" + std::to_string(i));
  s.WriteInt("FileCount", 5);
  // The shorter list overwrites entries 0 and 1 in place. Entries 2 to 4 stay in the store but lie
  // beyond the count of 2.
  s.WriteString("File_0", "g0");
  s.WriteString("File_1", "g1");
  s.WriteInt("FileCount", 2);
  EXPECT_EQ(s.Lines(), (Lines{"File_0=g0", "File_1=g1", "File_2=f2", "File_3=f3", "File_4=f4",
                              "FileCount=2"}));
}

TEST(AppSettings, ListsReadTheirNonEmptyEntriesAndWriteCountAndEntries) {
  struct Row {
    Lines before;
    std::vector<std::string> read;
    Lines after;  // after the read: missing names added with their defaults
  } rows[] = {
      {{}, {}, {"IPCount=0"}},
      {{"IPCount=3", "IP_0=a", "IP_1=", "IP_2=c"},
       {"a", "c"},
       {"IPCount=3", "IP_0=a", "IP_1=", "IP_2=c"}},
      {{"IPCount=2", "IP_1=b", "IP_7=x"}, {"b"}, {"IPCount=2", "IP_1=b", "IP_7=x", "IP_0="}},
      {{"IPCount=x", "IP_0=a"}, {}, {"IPCount=x", "IP_0=a"}},
  };
  // ReadList looks up each index below the count and skips empty values. With "IPCount=2", IP_0 is
  // missing and gets added as "IP_0=", IP_1 gives "b", and IP_7 lies beyond the count. A count of
  // "x" reads as 0, so no entry is looked up.
  for (const Row& r : rows) {
    TAppSettings s = StoreWith(r.before);
    EXPECT_EQ(s.ReadList("IPCount", "IP_"), r.read);
    EXPECT_EQ(s.Lines(), r.after);
  }
  TAppSettings s = StoreWith({"IPCount=3", "IP_0=a", "IP_1=b", "IP_2=c"});
  // Two entries set the count to 2. "IP_2=c" stays as a line, but the read below does not return
  // it.
  s.WriteList("IPCount", "IP_", {"z", "a"});
  EXPECT_EQ(s.Lines(), (Lines{"IPCount=2", "IP_0=z", "IP_1=a", "IP_2=c"}));
  EXPECT_EQ(s.ReadList("IPCount", "IP_"), (std::vector<std::string>{"z", "a"}));
}

}  // namespace
