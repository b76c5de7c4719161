// A logger of its own whose lines a test reads back: it writes into a
// temporary file that Text() closes and returns, and Written() reads as it is.
#pragma once

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "logger.h"

class TLogCapture {
 public:
  TLogCapture() : id_(CreateLogger()) {
    char pattern[] = "/tmp/qz_log_XXXXXX";
    dir_ = mkdtemp(pattern);
    path_ = dir_ + "/capture.txt";
    LogOpen(id_, path_, false);
  }
  ~TLogCapture() {
    LogOpen(id_, "", false);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  TLogCapture(const TLogCapture&) = delete;
  TLogCapture& operator=(const TLogCapture&) = delete;

  int Id() const { return id_; }
  // The texts of the lines logged so far, each without its 30-column prefix
  // (time and thread); the file's header lines are left out. For tests that
  // pin whole lines. Closes the file, as Text() does.
  std::vector<std::string> Lines() {
    std::vector<std::string> lines;
    const std::string text = Text();
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find("\r\n", at);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(at, end - at);
      if (HasPrefix(line)) lines.push_back(line.substr(kPrefix));
      at = end + 2;
    }
    return lines;
  }

  // Everything written so far, the file left open: for a wait on a line that
  // another thread logs. The logger writes each line whole, in one write.
  std::string Written() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Everything logged so far; the file is closed, so call it once, at the end.
  std::string Text() {
    LogOpen(id_, "", false);
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  static constexpr size_t kPrefix = 30;
  // "hh:mm:ss.mmm" or blanks, a blank, 16 hex digits of the thread or
  // blanks, a blank.
  static bool HasPrefix(const std::string& line) {
    if (line.size() < kPrefix || line[12] != ' ' || line[29] != ' ') return false;
    const std::string time = line.substr(0, 12);
    const std::string thread = line.substr(13, 16);
    const bool time_ok =
        time == std::string(12, ' ') || (time[2] == ':' && time[5] == ':' && time[8] == '.' &&
                                         std::isdigit(static_cast<unsigned char>(time[0])));
    const bool thread_ok = thread == std::string(16, ' ') ||
                           thread.find_first_not_of("0123456789ABCDEF") == std::string::npos;
    return time_ok && thread_ok;
  }
  int id_;
  std::string dir_;
  std::string path_;
};
