// Runs after every uploader suite: no log file they wrote holds the test
// password or the image key, raw or as hexadecimal text.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "image_makers.h"
#include "image_secrets_data.h"
#include "uploader_test_log.h"

namespace {
std::string Hex(const std::string& bytes, bool upper) {
  static const char* digits[2] = {"0123456789abcdef", "0123456789ABCDEF"};
  std::string s;
  for (unsigned char c : bytes) {
    s += digits[upper][c >> 4];
    s += digits[upper][c & 15];
  }
  return s;
}
}  // namespace

TEST(UploaderLogScan, NoSecretInAnyLogFile) {
  const std::string base(reinterpret_cast<const char*>(kImageKeyBase.data()), kImageKeyBase.size());
  std::vector<std::string> secrets = {kTestPassword, base, Hex(base, true), Hex(base, false)};
  // Keys built from the base for the diversifiers the suites use.
  for (uint32_t d : {0x1A2B3C4Du, 0x5E6F7081u, 0xA1B2C3D4u, 0x01020304u}) {
    const std::string key = MakeImageKey(kImageKeyBase, d);
    secrets.push_back(key);
    secrets.push_back(Hex(key, true));
    secrets.push_back(Hex(key, false));
  }
  ASSERT_TRUE(std::filesystem::exists(QZ_UPLOADER_TEST_LOG_DIR));
  int files = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(QZ_UPLOADER_TEST_LOG_DIR)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    for (const std::string& secret : secrets)
      EXPECT_EQ(text.find(secret), std::string::npos)
          << entry.path() << " holds a secret (" << secret.size() << " bytes)";
  }
  EXPECT_GT(files, 0);
}
