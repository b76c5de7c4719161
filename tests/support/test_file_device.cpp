/*
 * Serves a file's bytes through the device interface and makes temporary files for tests. OpenPort
 * either opens a text file for DeviceRead to take line by line, or loads a binary file whole into
 * the receive buffer; Rewind opens again from the start.
 */
#include "test_file_device.h"

#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <stdexcept>

TTestFileDevice::TTestFileDevice(TSourceType kind, const std::string& path, int32_t log_id)
    : FileDevice(kind, log_id, 0), path_(path) {
  std::string ignored;
  if (!OpenPort(ignored)) throw std::runtime_error(ignored);
}

bool TTestFileDevice::OpenPort(std::string& ErrText) {
  if (SourceType == QZ_TxtFile) {
    // A read to the end leaves the stream's end and fail flags set; clear() drops them before the
    // file is opened again.
    lines_.close();
    lines_.clear();
    lines_.open(path_);
    end_reported_ = false;
    if (!lines_) {
      ErrText = "cannot open " + path_;
      return false;
    }
  } else {
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
      ErrText = "cannot open " + path_;
      return false;
    }
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ReceiveBuffer->Clear();
    ReceiveBuffer->CheckBufferCleared();
    if (!ReceiveBuffer->WriteAnsi(bytes)) {
      ErrText = "file larger than the receive buffer";
      return false;
    }
  }
  FSession.PortIsOpened = true;
  return true;
}

void TTestFileDevice::DeviceRead(std::string& S, uint8_t N) {
  if (SourceType != QZ_TxtFile || N != 0) {
    TQZ_BaseDevice::DeviceRead(S, N);
    return;
  }
  S.clear();
  if (std::getline(lines_, S)) {
    if (!S.empty() && S.back() == '\r') S.pop_back();
    return;
  }
  // A blank line also gives an empty S, so the end is told by FResult, once until OpenPort resets
  // the flag.
  if (!end_reported_) {
    end_reported_ = true;
    FResult.LastResult = QZ_Err_EndOfFile;
    FResult.ErrorText = std::string("End of file");
  }
}

void TTestFileDevice::Rewind() {
  ++rewind_calls;
  std::string ignored;
  OpenPort(ignored);
}

TTempFile::TTempFile(const std::string& bytes, const std::string& name) {
  // mkdtemp writes the final name into this array, so it can't be a constant.
  char pattern[] = "/tmp/qz_file_XXXXXX";
  dir_ = mkdtemp(pattern);
  path_ = dir_ + "/" + name;
  std::ofstream out(path_, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

TTempFile::~TTempFile() {
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}
