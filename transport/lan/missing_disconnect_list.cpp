/*
 * Holds owed slots in one vector, oldest first, and takes the mutex inside each method. The mutex
 * is not recursive, so a `take` that called back into the list would lock up.
 */
#include "missing_disconnect_list.h"

#include "helpers.h"

std::string MissingDisconnectEntry(uint8_t UserId, uint16_t Port) {
  return "UserID=" + std::to_string(UserId) + "Port=" + IntToHexDigits(Port, 4);
}

void TMissingDisconnectList::Add(const std::string& IP, const std::string& Entry) {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& item : items_) {
    if (item.IP == IP && item.Entry == Entry) return;
  }
  // New entries go to the back, so the front is the oldest: with 32 held, the 33rd pushes one out
  // first.
  if (items_.size() >= kMaxEntries) items_.erase(items_.begin());
  items_.push_back({IP, Entry});
}

void TMissingDisconnectList::Walk(
    const std::function<bool(size_t Index, const TMissingDisconnect& Item)>& take) {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<TMissingDisconnect> kept;
  for (size_t i = 0; i < items_.size(); ++i) {
    // Entries not taken keep their order: A, B, C with B taken leaves A, C.
    if (!take(i, items_[i])) kept.push_back(std::move(items_[i]));
  }
  items_.swap(kept);
}

size_t TMissingDisconnectList::Count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return items_.size();
}

std::vector<TMissingDisconnect> TMissingDisconnectList::Items() const {
  std::lock_guard<std::mutex> guard(lock_);
  return items_;
}

void TMissingDisconnectList::Clear() {
  std::lock_guard<std::mutex> guard(lock_);
  items_.clear();
}

TMissingDisconnectList& MissingDisconnectList() {
  static TMissingDisconnectList list;
  return list;
}
