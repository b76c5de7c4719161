/*
 * Implements byte streams over two stores, a string in memory and a POSIX file descriptor. The
 * base class builds exact reads and writes, string reads, copies and size queries on the virtual
 * Read, Write and Seek that each store supplies. A stream has a single position, which reading and
 * writing share and advance, so data just written can be read back only after a seek. Loading or
 * saving a memory stream by file name goes through a file stream that is closed when the call
 * ends.
 */
#include "streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

// Finds the size by seeking to the end, then restores the position. File streams use this version;
// memory streams override it.
int64_t TStream::GetSize() {
  const int64_t pos = Seek(0, TSeekOrigin::soCurrent);
  const int64_t size = Seek(0, TSeekOrigin::soEnd);
  Seek(pos, TSeekOrigin::soBeginning);
  return size;
}

void TStream::ReadBuffer(void* buffer, size_t count) {
  if (count != 0 && Read(buffer, count) != count) throw EReadError("Stream read error");
}

void TStream::WriteBuffer(const void* buffer, size_t count) {
  if (count != 0 && Write(buffer, count) != count) throw EWriteError("Stream write error");
}

std::string TStream::ReadString(size_t count) {
  // Capping by the bytes left keeps a large count from allocating more than the stream holds: at
  // position 7 of 10, a count of 100 gives 3 bytes. A position past the end makes left negative,
  // which becomes 0.
  const int64_t left = GetSize() - GetPosition();
  std::string s(std::min<int64_t>(static_cast<int64_t>(count), std::max<int64_t>(left, 0)), '\0');
  s.resize(Read(s.data(), s.size()));
  return s;
}

int64_t TStream::CopyFrom(TStream& source, int64_t count) {
  if (count == 0) {
    source.SetPosition(0);
    count = source.GetSize();
  }
  // Copies in pieces to bound the buffer: 150000 bytes go as 65536, 65536 and 18928. If the source
  // ends early, ReadBuffer throws after the earlier pieces have already been written.
  constexpr size_t kChunk = 64 * 1024;
  std::string buf(static_cast<size_t>(std::min<int64_t>(count, kChunk)), '\0');
  int64_t left = count;
  while (left > 0) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(left, kChunk));
    source.ReadBuffer(buf.data(), n);
    WriteBuffer(buf.data(), n);
    left -= static_cast<int64_t>(n);
  }
  return count;
}

size_t TMemoryStream::Read(void* buffer, size_t count) {
  // Seek may leave the position past the end; without this test the unsigned subtraction below
  // would wrap to a huge length.
  if (position_ >= data_.size()) return 0;
  const size_t n = std::min(count, data_.size() - position_);
  std::memcpy(buffer, data_.data() + position_, n);
  position_ += n;
  return n;
}

size_t TMemoryStream::Write(const void* buffer, size_t count) {
  // An empty write returns before the resize, so it does not extend the data up to a position past
  // the end.
  if (count == 0) return 0;
  const size_t end = position_ + count;
  if (end > data_.size()) data_.resize(end, '\0');  // a gap before position_ becomes zeros
  std::memcpy(data_.data() + position_, buffer, count);
  position_ = end;
  return count;
}

int64_t TMemoryStream::Seek(int64_t offset, TSeekOrigin origin) {
  int64_t base = 0;
  if (origin == TSeekOrigin::soCurrent) base = static_cast<int64_t>(position_);
  if (origin == TSeekOrigin::soEnd) base = static_cast<int64_t>(data_.size());
  position_ = static_cast<size_t>(std::max<int64_t>(base + offset, 0));
  return static_cast<int64_t>(position_);
}

void TMemoryStream::SetSize(int64_t new_size) {
  data_.resize(static_cast<size_t>(std::max<int64_t>(new_size, 0)), '\0');
  position_ = std::min(position_, data_.size());
}

void TMemoryStream::Clear() {
  data_.clear();
  data_.shrink_to_fit();
  position_ = 0;
}

void TMemoryStream::LoadFromStream(TStream& source) {
  source.SetPosition(0);
  const int64_t size = source.GetSize();
  SetSize(size);
  // SetSize keeps the old position where it still fits, so it is reset here and reading starts at
  // the first loaded byte.
  position_ = 0;
  if (size > 0) source.ReadBuffer(data_.data(), static_cast<size_t>(size));
}

void TMemoryStream::SaveToStream(TStream& dest) {
  dest.WriteBuffer(data_.data(), data_.size());
}

void TMemoryStream::LoadFromFile(const std::string& file_name) {
  TFileStream f(file_name, fmOpenRead);
  LoadFromStream(f);
}

void TMemoryStream::SaveToFile(const std::string& file_name) {
  TFileStream f(file_name, fmCreate);
  SaveToStream(f);
}

TFileStream::TFileStream(const std::string& file_name, unsigned mode) : file_name_(file_name) {
  // Compared as a whole value, because the low two bits of fmCreate are 0 and the mask below would
  // take it for fmOpenRead.
  if (mode == fmCreate) {
    fd_ = ::open(file_name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0)
      throw EFCreateError("Cannot create file \"" + file_name + "\". " + std::strerror(errno));
    return;
  }
  int flags = O_RDONLY;
  if ((mode & 3) == fmOpenWrite) flags = O_WRONLY;
  if ((mode & 3) == fmOpenReadWrite) flags = O_RDWR;
  fd_ = ::open(file_name.c_str(), flags | O_CLOEXEC);
  if (fd_ < 0) throw EFOpenError("Cannot open file \"" + file_name + "\". " + std::strerror(errno));
}

TFileStream::~TFileStream() {
  if (fd_ >= 0) ::close(fd_);
}

size_t TFileStream::Read(void* buffer, size_t count) {
  size_t done = 0;
  auto* p = static_cast<char*>(buffer);
  while (done < count) {
    const ssize_t n = ::read(fd_, p + done, count - done);
    // A signal can interrupt the call before any byte is transferred, so it is repeated. End of
    // file or another error ends the loop with a short count, which ReadBuffer turns into an
    // exception.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

size_t TFileStream::Write(const void* buffer, size_t count) {
  size_t done = 0;
  auto* p = static_cast<const char*>(buffer);
  while (done < count) {
    const ssize_t n = ::write(fd_, p + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

int64_t TFileStream::Seek(int64_t offset, TSeekOrigin origin) {
  int whence = SEEK_SET;
  if (origin == TSeekOrigin::soCurrent) whence = SEEK_CUR;
  if (origin == TSeekOrigin::soEnd) whence = SEEK_END;
  off_t r = ::lseek(fd_, static_cast<off_t>(offset), whence);
  // lseek fails without moving when the target would be negative, so a failed backward seek is
  // repeated as a seek to 0.
  if (r < 0 && offset < 0) r = ::lseek(fd_, 0, SEEK_SET);
  return static_cast<int64_t>(r);
}

void TFileStream::SetSize(int64_t new_size) {
  const int64_t pos = GetPosition();
  if (::ftruncate(fd_, static_cast<off_t>(std::max<int64_t>(new_size, 0))) != 0)
    throw EWriteError("Stream write error");
  // ftruncate leaves the file offset alone, so a position beyond the new end is pulled back to it,
  // as in the memory stream.
  if (pos > new_size) Seek(0, TSeekOrigin::soEnd);
}
