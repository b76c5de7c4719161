// Byte ring buffer of power-of-two size between a transport's writer thread
// and the thread that reads reports. It never overwrites, reads are split into
// peek and skip, a synthetic frame can be inserted at the next report
// boundary, and after a clear that dropped data readers get nothing until the
// loss is acknowledged (CheckBufferCleared).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "clock.h"
#include "qz_event.h"
#include "report_struct.h"

class TCircularBuffer {
 public:
  // Size must be a power of two. Event (not owned, may be null) is set after
  // every successful write. ThreadSafe gives the buffer its own lock.
  TCircularBuffer(int32_t LogId, TQZ_Event* Event, uint32_t Size, bool ThreadSafe);
  TCircularBuffer(const TCircularBuffer&) = delete;
  TCircularBuffer& operator=(const TCircularBuffer&) = delete;

  static bool IsFrameEnd(uint8_t c) { return c == 0xBF || c == 0xBD; }

  uint32_t Count();
  uint32_t GetSize() const { return Size; }
  bool CheckBufferCleared();
  void Lock();
  void Unlock();

  bool Skip(uint16_t N);
  bool PeekChar(uint8_t& C);
  // All or nothing: S is empty unless N bytes are held and not cleared.
  void PeekAnsiString(std::string& S, uint32_t N);
  void ReadAnsiString(std::string& S, uint32_t N);

  // Start is 1-based. A range outside S is refused.
  bool WriteAnsiIntern(const std::string& S, uint32_t Start, uint32_t Len);
  bool WriteAnsiString(const std::string& S, uint32_t Start, uint32_t Len);
  bool WriteAnsi(const std::string& S) {
    return WriteAnsiString(S, 1, static_cast<uint32_t>(S.size()));
  }
  bool InsertAnsiString(const std::string& S);

  void Clear();
  void Reset();
  void SetReceivedDataIgnored();
  void SetNoEOL();

  // Copies taken under the lock for other threads.
  bool GetBufferCleared();
  bool GetNoEOL();
  std::string GetPendingInsert();
  WallTime GetLastWriteTime();
  TQZ_StatValue GetFill();
  void SetResetEventOnEmpty(bool Flag);

  const int32_t LogId;

 private:
  class Guard;
  void ClearEventIfEmptyRead();
  void CopyOut(char* dest, uint32_t n) const;
  void CopyIn(const char* src, uint32_t n);

  const uint32_t Size;
  const uint32_t Mask;
  std::unique_ptr<char[]> Data;
  // Null: not thread-safe. Taken inside it: a logger's lock and the event's
  // own mutex, both leaves.
  std::unique_ptr<std::recursive_mutex> CritSect;
  TQZ_Event* const Event;

  // Everything below is guarded by CritSect when the buffer has one.
  uint32_t ReadPos = 0;
  uint32_t WritePos = 0;
  int32_t InsertPos = -1;
  bool BufferCleared = false;
  bool NoEOL = false;
  bool ResetEventOnEmpty = true;
  std::string PendingInsert;
  WallTime LastWriteTime{};
  TQZ_StatValue Fill;  // Fill.Value is the count of held bytes
};
