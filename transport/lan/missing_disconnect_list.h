// The process-wide list of user slots that this program left occupied on LAN
// devices without a "DISCONN", kept until a later "CONNECT" to the same
// device frees them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// One entry: the device's IP beside the text "UserID=<id>Port=<hhhh>". The
// IP keeps one device from being sent another device's owed "DISCONN".
struct TMissingDisconnect {
  std::string IP;
  std::string Entry;
};

// "UserID=" + UserId in decimal + "Port=" + Port as 4 upper-case hex digits.
std::string MissingDisconnectEntry(uint8_t UserId, uint16_t Port);

class TMissingDisconnectList {
 public:
  // Owed slots of all devices the program met in one run: a few per device.
  // Beyond this the oldest go (a device has long freed their slots by then).
  static constexpr size_t kMaxEntries = 32;

  // An entry already there is not added twice.
  void Add(const std::string& IP, const std::string& Entry);
  // Visits every entry once, in order, under the list's lock; `take` decides
  // for each whether it leaves the list. The visit neither skips nor overruns
  // an entry when one is taken out. `take` must not use the list.
  void Walk(const std::function<bool(size_t Index, const TMissingDisconnect& Item)>& take);
  size_t Count() const;
  std::vector<TMissingDisconnect> Items() const;
  void Clear();

 private:
  mutable std::mutex lock_;  // guards items_; a leaf but for the logger
  std::vector<TMissingDisconnect> items_;
};

// The one list of the process, created on first use, never freed with a
// device.
TMissingDisconnectList& MissingDisconnectList();
