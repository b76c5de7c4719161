// Byte streams: an abstract TStream with a memory and a file implementation.
// Read returns the count read (short at the end); ReadBuffer / WriteBuffer
// raise EReadError "Stream read error" / EWriteError "Stream write error" when
// short. A write past the end or a growing SetSize fills the gap with zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "qz_exception.h"

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
 public:
  virtual ~TStream() = default;
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;

  virtual size_t Read(void* buffer, size_t count) = 0;
  virtual size_t Write(const void* buffer, size_t count) = 0;
  // Returns the new position. Positions below 0 are clamped to 0.
  virtual int64_t Seek(int64_t offset, TSeekOrigin origin) = 0;
  virtual int64_t GetSize();
  virtual void SetSize(int64_t new_size) = 0;

  int64_t GetPosition() { return Seek(0, TSeekOrigin::soCurrent); }
  void SetPosition(int64_t pos) { Seek(pos, TSeekOrigin::soBeginning); }

  void ReadBuffer(void* buffer, size_t count);
  void WriteBuffer(const void* buffer, size_t count);

  // Byte-string forms: reads up to `count` bytes (fewer at the end).
  std::string ReadString(size_t count);
  void WriteString(const std::string& bytes) { WriteBuffer(bytes.data(), bytes.size()); }

  // Copies `count` bytes from the current position of `source`; count 0
  // copies the whole of `source` from its start. Returns the count copied.
  int64_t CopyFrom(TStream& source, int64_t count);
};

class TMemoryStream : public TStream {
 public:
  TMemoryStream() = default;
  explicit TMemoryStream(std::string bytes) : data_(std::move(bytes)) {}

  size_t Read(void* buffer, size_t count) override;
  size_t Write(const void* buffer, size_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override { return static_cast<int64_t>(data_.size()); }
  void SetSize(int64_t new_size) override;

  void Clear();
  // The stream's bytes. Valid until the next write or resize.
  char* Memory() { return data_.data(); }
  const std::string& Bytes() const { return data_; }

  void LoadFromStream(TStream& source);
  void SaveToStream(TStream& dest);
  void LoadFromFile(const std::string& file_name);
  void SaveToFile(const std::string& file_name);

 private:
  std::string data_;  // capacity grows geometrically (std::string)
  size_t position_ = 0;
};

// File open modes; fmCreate creates or truncates the file for reading and writing.
enum TFileMode : unsigned {
  fmOpenRead = 0,
  fmOpenWrite = 1,
  fmOpenReadWrite = 2,
  fmCreate = 0xFF00,
};

class TFileStream : public TStream {
 public:
  // Raises EFCreateError / EFOpenError with the file name and the system's reason.
  TFileStream(const std::string& file_name, unsigned mode);
  ~TFileStream() override;

  size_t Read(void* buffer, size_t count) override;
  size_t Write(const void* buffer, size_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  void SetSize(int64_t new_size) override;

  const std::string& FileName() const { return file_name_; }

 private:
  std::string file_name_;
  int fd_ = -1;
};
