/*
 * Compares the program's built-in resources with the files whose paths the build supplies as
 * macros, then checks line splitting and the error for an unknown name. The expected bytes are
 * read when the test runs, so those files must still be in place.
 */
#include <gtest/gtest.h>

#include "program_resources.h"
#include "qz_exception.h"
#include "streams.h"

namespace {
std::string FileBytes(const std::string& path) {
  TMemoryStream s;
  s.LoadFromFile(path);
  return s.Bytes();
}
}  // namespace

TEST(ProgramResources, StreamIsACopyOfTheFileNamedByTheBuild) {
  for (const auto& [name, path] :
       {std::pair<const char*, const char*>{"FirmwareFile", QZ_TEST_FIRMWARE_FILE},
        {"FirmwareInfo", QZ_TEST_FIRMWARE_INFO},
        {"FpgaFile", QZ_TEST_FPGA_FILE},
        {"FpgaInfo", QZ_TEST_FPGA_INFO}}) {
    auto stream = LoadResourceStream(name);
    ASSERT_TRUE(stream) << name;
    EXPECT_EQ(stream->Bytes(), FileBytes(path)) << name;
    EXPECT_EQ(stream->GetPosition(), 0);
    // Each call gives a stream of its own.
    stream->SetSize(0);
    // The first copy is now empty, so a buffer shared between calls would fail this comparison.
    EXPECT_EQ(LoadResourceStream(name)->Bytes(), FileBytes(path)) << name;
  }
}

TEST(ProgramResources, StringsAreTheTextLines) {
  auto lines = LoadResourceStrings("FirmwareInfo");
  // These values mirror the firmware info file and must change with it.
  ASSERT_EQ(lines->size(), 2u);
  EXPECT_EQ((*lines)[0], "132");  // CR LF cut
  EXPECT_EQ((*lines)[1], "207");
}

TEST(ProgramResources, TextLines) {
  // A break ends a line instead of separating two: "a\rb\r" gives two lines, not three, and a lone
  // CR LF gives one empty line.
  const std::pair<std::string, TStringList> table[] = {
      {"", {}},
      {"132", {"132"}},
      {"132\r\n207\r\n", {"132", "207"}},
      {"a\nb", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},
      {"a\n\nb\r\n", {"a", "", "b"}},
      {"\r\n", {""}},
  };
  for (const auto& [text, lines] : table) EXPECT_EQ(TextLines(text), lines) << text;
}

TEST(ProgramResources, MissingResourceRaisesResourceNotFound) {
  try {
    LoadResourceStream("NoSuchResource");
    FAIL() << "no exception";
  } catch (const EResNotFound& e) {
    EXPECT_STREQ(e.ClassName(), "EResNotFound");
    EXPECT_EQ(e.Message(), "Resource NoSuchResource not found");
  }
  // Differs from the loadable "FirmwareFile" only in case.
  EXPECT_THROW(LoadResourceStrings("firmwarefile"), EResNotFound);  // names are exact
}
