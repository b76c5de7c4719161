/*
 * Holds a byte stream in a ring of fixed size, from which readers get either all the bytes they
 * ask for or none. Writes append at the end and are refused, not cut, when room is short. Whole
 * frames can also be inserted at a frame boundary; if none is held, the frame waits in
 * PendingInsert until a later write brings one or finds the buffer empty. After data was dropped,
 * reads deliver nothing until CheckBufferCleared has acknowledged the loss. Callers combine
 * several calls into one step with Lock and Unlock.
 */
#include "circular_buffer.h"

#include <cstring>
#include <exception>

#include "helpers.h"
#include "logger.h"

// Holds the buffer's lock for a scope; no effect on a buffer without one.
class TCircularBuffer::Guard {
 public:
  // The mutex is recursive because guarded methods call each other, as ReadAnsiString does with
  // PeekAnsiString.
  explicit Guard(TCircularBuffer& b) : mutex_(b.CritSect.get()) {
    if (mutex_) mutex_->lock();
  }
  ~Guard() {
    if (mutex_) mutex_->unlock();
  }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  std::recursive_mutex* mutex_;
};

// Size must be a power of two, since positions wrap with Mask: for 1024 the mask is 0x3FF and 1023
// + 1 becomes 0.
TCircularBuffer::TCircularBuffer(int32_t LogId, TQZ_Event* Event, uint32_t Size, bool ThreadSafe)
    : LogId(LogId),
      Size(Size),
      Mask(Size - 1),
      Data(std::make_unique<char[]>(Size)),
      CritSect(ThreadSafe ? std::make_unique<std::recursive_mutex>() : nullptr),
      Event(Event) {
  Log(LogId, "CircularBuffer.Create BufferSize=" + std::to_string(Size) + "=0x" +
                 UIntToHexDigits(Size, 8));
}

uint32_t TCircularBuffer::Count() {
  Guard g(*this);
  return Fill.Value;
}

// Returns the mark and takes it away in one step, which lets reads deliver again.
bool TCircularBuffer::CheckBufferCleared() {
  Guard g(*this);
  const bool was = BufferCleared;
  BufferCleared = false;
  return was;
}

void TCircularBuffer::Lock() {
  if (CritSect) CritSect->lock();
}

void TCircularBuffer::Unlock() {
  if (CritSect) CritSect->unlock();
}

bool TCircularBuffer::Skip(uint16_t N) {
  Guard g(*this);
  if (N > Fill.Value) return false;
  if (N == 0) return true;
  ReadPos = (ReadPos + N) & Mask;
  Fill.SetValue(Fill.Value - N);
  return true;
}

void TCircularBuffer::ClearEventIfEmptyRead() {
  if (Event && ResetEventOnEmpty) Event->ResetEvent();
}

// Copies without moving ReadPos. With Size 16, ReadPos 14 and n = 5, two bytes come from the end
// and three from the start. The caller makes sure that n bytes are held.
void TCircularBuffer::CopyOut(char* dest, uint32_t n) const {
  const uint32_t first = std::min(n, Size - ReadPos);
  std::memcpy(dest, Data.get() + ReadPos, first);
  if (first < n) std::memcpy(dest + first, Data.get(), n - first);
}

// Moves WritePos but not Fill, which the caller has to raise.
void TCircularBuffer::CopyIn(const char* src, uint32_t n) {
  const uint32_t first = std::min(n, Size - WritePos);
  std::memcpy(Data.get() + WritePos, src, first);
  if (first < n) std::memcpy(Data.get(), src + first, n - first);
  WritePos = (WritePos + n) & Mask;
}

bool TCircularBuffer::PeekChar(uint8_t& C) {
  Guard g(*this);
  if (Fill.Value == 0 || BufferCleared) {
    if (BufferCleared) Log(LogId, "CircularBuffer.PeekChar nichts liefern, BufferCleared");
    ClearEventIfEmptyRead();
    return false;
  }
  C = static_cast<uint8_t>(Data[ReadPos]);
  return true;
}

// Gives exactly N bytes or an empty string. Too few bytes also reset the event, if that is
// switched on, so a waiting reader sleeps until the next write.
void TCircularBuffer::PeekAnsiString(std::string& S, uint32_t N) {
  Guard g(*this);
  if (N == 0) {
    S.clear();
    return;
  }
  if (Fill.Value < N || BufferCleared) {
    S.clear();
    if (BufferCleared) Log(LogId, "CircularBuffer.PeekAnsiString nichts liefern, BufferCleared");
    ClearEventIfEmptyRead();
    return;
  }
  S.resize(N);  // keeps the caller's capacity
  CopyOut(S.data(), N);
}

void TCircularBuffer::ReadAnsiString(std::string& S, uint32_t N) {
  Guard g(*this);
  PeekAnsiString(S, N);
  // Empty means that nothing was delivered or asked for, so nothing may be consumed.
  if (S.empty()) return;
  // Skip is 16 bits wide; a longer read drops its bytes directly.
  ReadPos = (ReadPos + N) & Mask;
  Fill.SetValue(Fill.Value - N);
}

// Start counts from 1. The sums are made in 64 bits so that a large Len cannot wrap round and pass
// the checks. A length of 0 succeeds and still sets the event.
bool TCircularBuffer::WriteAnsiIntern(const std::string& S, uint32_t Start, uint32_t Len) {
  Guard g(*this);
  try {
    if (static_cast<uint64_t>(Len) + Fill.Value > Size) return false;
    if (Len > 0 && (Start == 0 || static_cast<uint64_t>(Start) - 1 + Len > S.size())) return false;
    LastWriteTime = Clock().Now();
    if (Len > 0) CopyIn(S.data() + (Start - 1), Len);
    Fill.SetValue(Fill.Value + Len);
    if (Event) Event->SetEvent();
    return true;
  } catch (const std::exception& e) {
    LogException(LogId, "TCircularBuffer.WriteAnsiIntern failed", e);
    throw;
  }
}

// Appends bytes and, if a frame is waiting, places it behind the first frame end among them.
// Without such an end the bytes are appended and the frame goes on waiting.
bool TCircularBuffer::WriteAnsiString(const std::string& S, uint32_t Start, uint32_t Len) {
  Guard g(*this);
  try {
    if (Start == 0 || Len == 0) return false;
    if (PendingInsert.empty()) return WriteAnsiIntern(S, Start, Len);
    if (static_cast<uint64_t>(Start) - 1 + Len > S.size()) return false;

    int64_t k = -1;
    for (uint32_t i = 0; i < Len; ++i) {
      if (IsFrameEnd(static_cast<uint8_t>(S[Start - 1 + i]))) {
        k = i;
        break;
      }
    }
    // With nothing held, no frame is open in the buffer, so the waiting one goes in first.
    if (Fill.Value == 0) {
      if (!WriteAnsiIntern(PendingInsert, 1, static_cast<uint32_t>(PendingInsert.size()))) {
        return false;
      }
      PendingInsert.clear();
      return WriteAnsiIntern(S, Start, Len);
    }
    if (k < 0) return WriteAnsiIntern(S, Start, Len);
    // Room for all three parts is checked beforehand, so that the writes below cannot stop
    // halfway.
    if (static_cast<uint64_t>(PendingInsert.size()) + Len + Fill.Value > Size) return false;
    // The bytes up to and including the frame end. With Len 5 and the end at index 2, three bytes
    // are written, then the waiting frame, then the other two.
    const uint32_t head = static_cast<uint32_t>(k) + 1;
    WriteAnsiIntern(S, Start, head);
    WriteAnsiIntern(PendingInsert, 1, static_cast<uint32_t>(PendingInsert.size()));
    PendingInsert.clear();
    return WriteAnsiIntern(S, Start + head, Len - head);
  } catch (const std::exception& e) {
    LogException(LogId, "TCircularBuffer.WriteAnsiString failed", e);
    throw;
  }
}

// Puts a whole frame behind the last complete one held, so that it does not split a frame still
// arriving. An empty buffer, or one with NoEOL set, simply gets it at the end.
bool TCircularBuffer::InsertAnsiString(const std::string& S) {
  Guard g(*this);
  try {
    const uint32_t len = static_cast<uint32_t>(S.size());
    if (static_cast<uint64_t>(S.size()) + Fill.Value > Size) return false;
    if (Fill.Value == 0 || NoEOL) return WriteAnsiIntern(S, 1, len);

    const uint32_t count = Fill.Value;
    uint32_t tail = 0;  // bytes held after the last frame end
    bool found = false;
    for (; tail < count; ++tail) {
      // Searches backwards from the newest byte; the mask brings positions below 0 back to the end
      // of the ring.
      if (IsFrameEnd(static_cast<uint8_t>(Data[(WritePos - 1 - tail) & Mask]))) {
        found = true;
        break;
      }
    }
    if (!found) {
      // The frame waits for the end of the one arriving, which stays held
      // until then: a wait that could never be written is refused now rather
      // than blocking every later write.
      if (static_cast<uint64_t>(PendingInsert.size()) + S.size() + count > Size) {
        LogError(LogId,
                 "CircularBuffer.InsertAnsiString: no room for the frame waiting for a "
                 "frame end, dropped");
        return false;
      }
      PendingInsert += S;
      return true;
    }
    if (tail == 0) return WriteAnsiIntern(S, 1, len);

    // The tail is the start of a frame still arriving: take it out, put the
    // new frame at the boundary and the tail back behind it.
    InsertPos = static_cast<int32_t>((WritePos - tail) & Mask);
    std::string tail_bytes(tail, '\0');
    // CopyOut reads from ReadPos, which is therefore moved to the tail for the copy and then put
    // back.
    const uint32_t saved_read = ReadPos;
    ReadPos = static_cast<uint32_t>(InsertPos);
    CopyOut(tail_bytes.data(), tail);
    ReadPos = saved_read;
    WritePos = static_cast<uint32_t>(InsertPos);
    // With 10 bytes held and a tail of 2, Fill drops to 8, then the frame and the 2 bytes are
    // written again. The room check at the top already covers both writes.
    Fill.SetValue(count - tail);
    WriteAnsiIntern(S, 1, len);
    InsertPos = -1;
    return WriteAnsiIntern(tail_bytes, 1, tail);
  } catch (const std::exception& e) {
    InsertPos = -1;
    LogException(LogId, "TCircularBuffer.InsertAnsiString failed", e);
    throw;
  }
}

void TCircularBuffer::Clear() {
  Guard g(*this);
  ReadPos = 0;
  WritePos = 0;
  if (Fill.Value != 0) {
    // Marked only when bytes were really lost; clearing an empty buffer does not block later
    // reads.
    BufferCleared = true;
    Log(LogId, "CircularBuffer.Clear: set BufferCleared");
  } else if (!BufferCleared) {
    Log(LogId, "CircularBuffer.Clear: without set BufferCleared");
  }
  Fill.SetValue(0);
  InsertPos = -1;
  // A waiting frame belonged to the stream just thrown away; kept, it would
  // land behind frames inserted after the clear.
  if (!PendingInsert.empty()) {
    Log(LogId, "CircularBuffer.Clear: waiting insert dropped");
    PendingInsert.clear();
  }
  ClearEventIfEmptyRead();
}

void TCircularBuffer::Reset() {
  Guard g(*this);
  Fill.Restart();
  Clear();
}

// Reports a loss that happened outside the buffer. The held bytes stay but are withheld until
// CheckBufferCleared.
void TCircularBuffer::SetReceivedDataIgnored() {
  Guard g(*this);
  if (!BufferCleared) Log(LogId, "CircularBuffer.SetReceivedDataIgnored: set BufferCleared");
  BufferCleared = true;
}

void TCircularBuffer::SetNoEOL() {
  Guard g(*this);
  NoEOL = true;
  Log(LogId, "CircularBuffer.SetNoEOL");
}

bool TCircularBuffer::GetBufferCleared() {
  Guard g(*this);
  return BufferCleared;
}

bool TCircularBuffer::GetNoEOL() {
  Guard g(*this);
  return NoEOL;
}

std::string TCircularBuffer::GetPendingInsert() {
  Guard g(*this);
  return PendingInsert;
}

WallTime TCircularBuffer::GetLastWriteTime() {
  Guard g(*this);
  return LastWriteTime;
}

TQZ_StatValue TCircularBuffer::GetFill() {
  Guard g(*this);
  return Fill;
}

void TCircularBuffer::SetResetEventOnEmpty(bool Flag) {
  Guard g(*this);
  ResetEventOnEmpty = Flag;
}
