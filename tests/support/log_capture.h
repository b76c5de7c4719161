// A logger of its own whose lines a test reads back: it writes into a
// temporary file that Text() closes and returns.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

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
  // Everything logged so far; the file is closed, so call it once, at the end.
  std::string Text() {
    LogOpen(id_, "", false);
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  int id_;
  std::string dir_;
  std::string path_;
};
