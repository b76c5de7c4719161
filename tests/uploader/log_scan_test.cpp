// Runs after every uploader suite: no log file they wrote holds the test
// password, the image key or bytes of an image (the built-in firmware and
// FPGA images as the files hold them, and the plain images inside them),
// raw or as hexadecimal text.
#include <gtest/gtest.h>

#include <cctype>
#include <deque>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <unordered_set>

#include "dev_resources.h"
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

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

int Nibble(char c) {
  return c <= '9' ? c - '0' : (std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
}

// Every 16-byte window of the images; a log that holds one of them, raw or
// as hexadecimal digits, holds image bytes. Windows of few distinct bytes
// (runs of padding) would also match ordinary log text and are left out.
class TImageWindows {
 public:
  static constexpr size_t kWindow = 16;
  void Add(std::string image) {
    const std::string& kept = images_.emplace_back(std::move(image));
    for (size_t at = 0; at + kWindow <= kept.size(); ++at) {
      const std::string_view w(kept.data() + at, kWindow);
      if (std::set<char>(w.begin(), w.end()).size() >= 8) windows_.insert(w);
    }
  }
  size_t Count() const { return windows_.size(); }
  // The offset in Bytes of the first window of an image, or npos.
  size_t FindIn(std::string_view bytes) const {
    for (size_t at = 0; at + kWindow <= bytes.size(); ++at)
      if (windows_.count(bytes.substr(at, kWindow)) != 0) return at;
    return std::string::npos;
  }
  // The same for the bytes that runs of hexadecimal digits in Text spell,
  // at either digit alignment.
  size_t FindInHex(const std::string& text) const {
    size_t at = 0;
    while (at < text.size()) {
      if (!std::isxdigit(static_cast<unsigned char>(text[at]))) {
        ++at;
        continue;
      }
      size_t end = at;
      while (end < text.size() && std::isxdigit(static_cast<unsigned char>(text[end]))) ++end;
      for (size_t shift = 0; shift < 2 && end - at >= shift + 2 * kWindow; ++shift) {
        std::string bytes;
        for (size_t i = at + shift; i + 1 < end; i += 2)
          bytes += static_cast<char>(Nibble(text[i]) << 4 | Nibble(text[i + 1]));
        if (FindIn(bytes) != std::string::npos) return at;
      }
      at = end;
    }
    return std::string::npos;
  }

 private:
  std::deque<std::string> images_;  // the windows point into these
  std::unordered_set<std::string_view> windows_;
};

TImageWindows ImageWindows() {
  TImageWindows w;
  // As the files hold them (the firmware's halves encrypted, in pieces).
  for (const char* file : {QZ_TEST_FIRMWARE_FILE, QZ_TEST_FPGA_FILE}) {
    std::string bytes = ReadFile(file);
    EXPECT_FALSE(bytes.empty()) << file;
    w.Add(std::move(bytes));
  }
  // As they are sent: the decrypted halves and the plain FPGA image.
  w.Add(DevLanHalf());
  w.Add(DevUsbHalf());
  w.Add(DevFpgaPlain());
  return w;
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
  const TImageWindows images = ImageWindows();
  EXPECT_GT(images.Count(), 10000u);
  ASSERT_TRUE(std::filesystem::exists(QZ_UPLOADER_TEST_LOG_DIR));
  int files = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(QZ_UPLOADER_TEST_LOG_DIR)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    const std::string text = ReadFile(entry.path());
    for (const std::string& secret : secrets)
      EXPECT_EQ(text.find(secret), std::string::npos)
          << entry.path() << " holds a secret (" << secret.size() << " bytes)";
    EXPECT_EQ(images.FindIn(text), std::string::npos) << entry.path() << " holds image bytes";
    const size_t hex = images.FindInHex(text);
    EXPECT_EQ(hex, std::string::npos)
        << entry.path() << " holds image bytes as hexadecimal text at " << hex;
  }
  EXPECT_GT(files, 0);
}
