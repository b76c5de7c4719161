// Each uploader test logs into a file of its own under the suites' log
// directory; the log scan reads them all once every uploader suite has run.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "logger.h"

// The login password and the image key that the uploader suites use; neither
// may ever appear in a log file.
inline constexpr const char* kTestPassword = "Pw-uploader-7f3a";

class TUploaderTestLog {
 public:
  TUploaderTestLog() : id_(CreateLogger()) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : name)
      if (c == '/') c = '_';
    std::filesystem::create_directories(QZ_UPLOADER_TEST_LOG_DIR);
    path_ = std::string(QZ_UPLOADER_TEST_LOG_DIR) + "/" + name + ".log";
    LogOpen(id_, path_, false);
  }
  ~TUploaderTestLog() { LogOpen(id_, "", false); }
  TUploaderTestLog(const TUploaderTestLog&) = delete;
  TUploaderTestLog& operator=(const TUploaderTestLog&) = delete;

  int Id() const { return id_; }
  // Everything written so far, the file left open: for a wait on a line that
  // another thread logs. The logger writes each line whole, in one write.
  std::string Written() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Everything logged so far; closes the file, so call it once, at the end.
  std::string Text() {
    LogOpen(id_, "", false);
    std::ifstream in(path_, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  int id_;
  std::string path_;
};

// Position of `needle` in `text` at or after `from`; npos when absent.
inline size_t FindFrom(const std::string& text, const std::string& needle, size_t from = 0) {
  return from == std::string::npos ? std::string::npos : text.find(needle, from);
}
