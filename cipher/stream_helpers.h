// Helpers over the content of memory streams: blocks, chaining vectors and
// work buffers of the cipher live in memory streams, and WipeStream is how
// secret material is disposed of before a buffer is emptied or freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "streams.h"

// Sets Count bytes from Memory to 0 with a store the compiler cannot drop.
void ZeroFill(void* Memory, int32_t Count);

// All bytes of a non-empty stream become 0; size and position stay.
void ZeroStream(TMemoryStream* Stream);

// Zeroes a non-empty stream, then sets its size to 0; nothing for none or empty.
void WipeStream(TMemoryStream* Stream);

// A new stream with the size, bytes and position of Stream (empty for none).
std::unique_ptr<TMemoryStream> CloneStream(TMemoryStream* Stream);

// Dest's size becomes Source's size, then Source's bytes are copied into Dest.
void CopyStream(TMemoryStream& Source, TMemoryStream& Dest);

// Dest[0..n-1] ^= Source[0..n-1] with n the smaller size (0 when one is absent).
void XorStreams(TMemoryStream* Dest, TMemoryStream* Source);
// Dest[0..Count-1] ^= Source[0..Count-1]; the ranges are the same or apart.
void XorBytes(uint8_t* Dest, const uint8_t* Source, size_t Count);

// The address of byte Offset of the stream's content.
uint8_t* StreamBytePtr(TMemoryStream& Stream, int32_t Offset);
inline uint8_t* BytePtrOffset(void* Address, int32_t Offset) {
  return static_cast<uint8_t*>(Address) + Offset;
}

// Reads up to Count bytes from Source's position into Dest's content at
// Offset; returns the count read. Dest is grown when it is shorter than
// Offset + Count, so a short destination can never be written past its end.
int32_t ReadIntoStream(TStream& Source, TMemoryStream& Dest, int32_t Offset, int32_t Count);

// A write-only filter that drops the first DropLeft bytes written through it
// and passes the rest on to Dest (not owned).
class TDesalinationWriteStream : public TStream {
 public:
  size_t Read(void* buffer, size_t count) override;
  // Reports dropped bytes as written, so a caller that insists on a complete
  // write is satisfied.
  size_t Write(const void* buffer, size_t count) override;
  int64_t Seek(int64_t offset, TSeekOrigin origin) override;
  int64_t GetSize() override { return 0; }
  void SetSize(int64_t) override {}

  TStream* Dest() const { return FDest; }
  void SetDest(TStream* Value) { FDest = Value; }
  int32_t DropLeft() const { return FDropLeft; }
  void SetDropLeft(int32_t Value) { FDropLeft = Value; }

 private:
  TStream* FDest = nullptr;
  int32_t FDropLeft = 0;
};
