/*
 * Works on the raw memory of memory streams: clears, copies and XORs their content, fills it from
 * another stream, and filters leading bytes out of written data. The helpers that take a stream by
 * pointer accept null. XorStreams only settles the common length and leaves the work to XorBytes.
 */
#include "stream_helpers.h"

#include <string.h>

#include <algorithm>
#include <cstring>

void ZeroFill(void* Memory, int32_t Count) {
  if (Memory != nullptr && Count > 0) explicit_bzero(Memory, static_cast<size_t>(Count));
}

void ZeroStream(TMemoryStream* Stream) {
  if (Stream == nullptr || Stream->GetSize() == 0) return;
  explicit_bzero(Stream->Memory(), static_cast<size_t>(Stream->GetSize()));
}

void WipeStream(TMemoryStream* Stream) {
  if (Stream == nullptr || Stream->GetSize() == 0) return;
  // Must come before SetSize(0), while the size still tells how many bytes to clear.
  explicit_bzero(Stream->Memory(), static_cast<size_t>(Stream->GetSize()));
  Stream->SetSize(0);
}

std::unique_ptr<TMemoryStream> CloneStream(TMemoryStream* Stream) {
  auto clone = std::make_unique<TMemoryStream>();
  if (Stream == nullptr) return clone;
  const int64_t size = Stream->GetSize();
  clone->SetSize(size);
  if (size > 0) std::memcpy(clone->Memory(), Stream->Memory(), static_cast<size_t>(size));
  clone->SetPosition(Stream->GetPosition());
  return clone;
}

void CopyStream(TMemoryStream& Source, TMemoryStream& Dest) {
  // memcpy must not be given overlapping ranges, so copying a stream onto itself ends here.
  if (&Source == &Dest) return;
  const int64_t size = Source.GetSize();
  Dest.SetSize(size);
  if (size > 0) std::memcpy(Dest.Memory(), Source.Memory(), static_cast<size_t>(size));
}

void XorStreams(TMemoryStream* Dest, TMemoryStream* Source) {
  if (Dest == nullptr || Source == nullptr) return;
  const size_t n = static_cast<size_t>(std::min(Dest->GetSize(), Source->GetSize()));
  XorBytes(reinterpret_cast<uint8_t*>(Dest->Memory()),
           reinterpret_cast<const uint8_t*>(Source->Memory()), n);
}

void XorBytes(uint8_t* Dest, const uint8_t* Source, size_t Count) {
  // 16 bytes at a time in the compiler's generic vector type; memcpy keeps
  // the access free of alignment and aliasing faults.
  using Bytes16 = uint8_t __attribute__((vector_size(16)));
  // For a Count of 37, whole is 32: two vector rounds, then five single bytes.
  const size_t whole = Count / 16 * 16;
  size_t i = 0;
  for (; i < whole; i += 16) {
    Bytes16 a, b;
    std::memcpy(&a, Dest + i, 16);
    std::memcpy(&b, Source + i, 16);
    a ^= b;
    std::memcpy(Dest + i, &a, 16);
  }
  for (; i < Count; ++i) Dest[i] ^= Source[i];
}

uint8_t* StreamBytePtr(TMemoryStream& Stream, int32_t Offset) {
  return reinterpret_cast<uint8_t*>(Stream.Memory()) + Offset;
}

int32_t ReadIntoStream(TStream& Source, TMemoryStream& Dest, int32_t Offset, int32_t Count) {
  if (Count <= 0 || Offset < 0) return 0;
  // Added in 64 bits, so a large Offset plus Count cannot overflow. Dest grows before its address
  // is taken, and keeps the grown size after a short read.
  const int64_t end = int64_t{Offset} + Count;
  if (Dest.GetSize() < end) Dest.SetSize(end);
  return static_cast<int32_t>(Source.Read(StreamBytePtr(Dest, Offset), static_cast<size_t>(Count)));
}

size_t TDesalinationWriteStream::Read(void*, size_t) {
  return 0;
}

size_t TDesalinationWriteStream::Write(const void* buffer, size_t count) {
  if (count < 1) return 0;
  // With 16 left to drop, a write of 10 drops all 10; the next write of 10 drops 6, passes on 4
  // and returns 10.
  const size_t dropped = FDropLeft > 0 ? std::min(static_cast<size_t>(FDropLeft), count) : 0;
  FDropLeft -= static_cast<int32_t>(dropped);
  size_t passed = 0;
  if (count > dropped && FDest != nullptr)
    passed = FDest->Write(static_cast<const uint8_t*>(buffer) + dropped, count - dropped);
  return dropped + passed;
}

int64_t TDesalinationWriteStream::Seek(int64_t offset, TSeekOrigin origin) {
  // Moves Dest itself; the count left to drop is unaffected.
  return FDest != nullptr ? FDest->Seek(offset, origin) : 0;
}
