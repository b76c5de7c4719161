// A file source over a real file: a binary file is served whole through the
// receive buffer, a text file line by line through DeviceRead with count 0.
// At the end of a text file the device reports QZ_Err_EndOfFile once.
#pragma once

#include <fstream>
#include <string>

#include "file_device.h"

class TTestFileDevice : public FileDevice {
 public:
  TTestFileDevice(TSourceType kind, const std::string& path, int32_t log_id = -1);

  bool CheckThreadEnd() override { return false; }
  bool ClosePort() override {
    FSession.PortIsOpened = false;
    return true;
  }
  bool OpenPort(std::string& ErrText) override;
  bool DeviceWrite(const std::string&) override { return true; }  // a file drops what it gets
  void DeviceRead(std::string& S, uint8_t N) override;
  void Rewind() override;

  int rewind_calls = 0;

 private:
  std::string path_;
  std::ifstream lines_;
  bool end_reported_ = false;
};

// Writes `bytes` into a new file in a fresh temporary directory; the
// directory goes with the object.
class TTempFile {
 public:
  explicit TTempFile(const std::string& bytes, const std::string& name = "source.bin");
  ~TTempFile();
  TTempFile(const TTempFile&) = delete;
  TTempFile& operator=(const TTempFile&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};
