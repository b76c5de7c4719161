/*
 * Keeps a list of sized, tagged pieces in step with the bytes of a circular buffer, so that a
 * reader can be given the bytes of one item. Deliver adds to both; Take and ReadData remove from
 * both. These three and DataCount hold the buffer's lock and call Reconcile before they use the
 * pieces, because the buffer may have been used directly in between. The private helpers expect
 * the lock to be held.
 */
#include "tools_answers.h"

#include <algorithm>

class TToolsAnswers::Guard {
 public:
  explicit Guard(TCircularBuffer& Buffer) : B(Buffer) { B.Lock(); }
  ~Guard() { B.Unlock(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  TCircularBuffer& B;
};

bool TToolsAnswers::Deliver(const std::string& Data, uint32_t Item) {
  Guard g(B);
  Reconcile();
  // Written first, so a refused write leaves no piece for bytes the buffer lacks.
  if (!B.WriteAnsi(Data)) return false;
  if (!Data.empty()) Pieces.push_back({Item, static_cast<uint32_t>(Data.size())});
  return true;
}

void TToolsAnswers::Reconcile() {
  const uint32_t held = B.Count();
  uint64_t indexed = 0;
  for (const TPiece& p : Pieces) indexed += p.Size;
  // What a reader took straight from the buffer came off its front.
  while (indexed > held && !Pieces.empty()) {
    TPiece& front = Pieces.front();
    // With pieces of 10 and 6 bytes and 12 bytes held, 4 are gone, so the front piece shrinks to
    // 6.
    const auto cut = static_cast<uint32_t>(std::min<uint64_t>(front.Size, indexed - held));
    front.Size -= cut;
    indexed -= cut;
    if (front.Size == 0) Pieces.pop_front();
  }
  if (held > indexed) Pieces.push_front({kNoItem, static_cast<uint32_t>(held - indexed)});
}

void TToolsAnswers::DropFront(uint32_t N) {
  std::string dropped;
  B.ReadAnsiString(dropped, N);
  Forget(N);
}

void TToolsAnswers::Forget(uint32_t N) {
  while (N > 0 && !Pieces.empty()) {
    TPiece& front = Pieces.front();
    const uint32_t cut = std::min(front.Size, N);
    front.Size -= cut;
    N -= cut;
    if (front.Size == 0) Pieces.pop_front();
  }
}

bool TToolsAnswers::Take(uint32_t Item, uint32_t Max, bool NamedOnly, std::string& Answer,
                         uint32_t& Dropped) {
  Answer.clear();
  Dropped = 0;
  Guard g(B);
  Reconcile();
  uint32_t before = 0;
  auto it = Pieces.begin();
  if (Item != kNoItem) {
    for (; it != Pieces.end() && it->Item != Item; ++it) before += it->Size;
  }
  if (Item != kNoItem && it != Pieces.end()) {
    const uint32_t size = it->Size;
    if (before > 0) DropFront(before);
    Dropped = before;
    B.ReadAnsiString(Answer, size);
    if (Answer.size() != size) return false;
    // DropFront has removed all pieces before the match, so the front piece is now the answer
    // itself.
    Pieces.pop_front();
    return true;
  }
  if (NamedOnly && Item != kNoItem) return false;
  uint32_t unnamed = 0;
  // Stops at the first named piece. Unnamed pieces of 3 and 4 bytes with Max 5 give 5 bytes, and
  // Forget leaves 2 of the second piece.
  for (const TPiece& p : Pieces) {
    if (p.Item != kNoItem) break;
    unnamed += p.Size;
  }
  const uint32_t n = std::min(unnamed, Max);
  if (n == 0) return false;
  B.ReadAnsiString(Answer, n);
  if (Answer.size() != n) return false;
  Forget(n);
  return true;
}

uint32_t TToolsAnswers::DropNamed() {
  uint32_t named = 0;
  for (const TPiece& p : Pieces)
    if (p.Item != kNoItem) named += p.Size;
  if (named == 0) return 0;
  std::string held;
  B.ReadAnsiString(held, B.Count());
  std::string kept;
  // The position also moves past dropped pieces; it fits the bytes because Reconcile made the
  // sizes add up to the buffer's count.
  size_t pos = 0;
  for (const TPiece& p : Pieces) {
    if (p.Item == kNoItem) kept.append(held, pos, p.Size);
    pos += p.Size;
  }
  Pieces.clear();
  if (!kept.empty() && B.WriteAnsi(kept))
    Pieces.push_back({kNoItem, static_cast<uint32_t>(kept.size())});
  return named;
}

void TToolsAnswers::ReadData(std::string& Data, uint32_t N, uint32_t& Dropped) {
  Data.clear();
  Guard g(B);
  Reconcile();
  Dropped = DropNamed();
  B.ReadAnsiString(Data, N);
  // Uses the length really read, so a read that gave nothing leaves the pieces as they are.
  Forget(static_cast<uint32_t>(Data.size()));
}

uint32_t TToolsAnswers::DataCount() {
  Guard g(B);
  Reconcile();
  uint32_t n = 0;
  for (const TPiece& p : Pieces)
    if (p.Item == kNoItem) n += p.Size;
  return n;
}

uint32_t TToolsAnswers::Clear() {
  Guard g(B);
  const uint32_t held = B.Count();
  B.Clear();
  B.CheckBufferCleared();
  Pieces.clear();
  return held;
}
