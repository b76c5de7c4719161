// Shared by the journeys: what every journey checks at its end (nothing of
// an operation is left behind in the process; the kernel's socket table and
// the process's open files are the witnesses, not the program's own
// bookkeeping), and the reading of the window's message list.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <QStringList>

#include "message_list.h"

namespace journey {

// TCP sockets of this machine whose far end is `ip` and whose near end is
// not (so not the simulated device's own sockets) and that are still open:
// established, connecting or closed by the peer only.
inline int OpenSocketsTo(const std::string& ip) {
  in_addr addr{};
  if (inet_pton(AF_INET, ip.c_str(), &addr) != 1) return -1;
  char far_hex[9];
  std::snprintf(far_hex, sizeof far_hex, "%08X", addr.s_addr);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // heading
  int open = 0;
  while (std::getline(table, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state;
    in >> slot >> local >> remote >> state;
    if (remote.compare(0, 8, far_hex) != 0 || local.compare(0, 8, far_hex) == 0) continue;
    if (state == "01" || state == "02" || state == "08") ++open;
  }
  return open;
}

// Files of this process that are USB device nodes (under umockdev's preload
// their real paths still end in dev/bus/usb/BBB/DDD).
inline int OpenUsbNodes() {
  int open = 0;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  while (dirent* e = readdir(dir)) {
    char target[512];
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    if (std::string(target).find("dev/bus/usb/") != std::string::npos) ++open;
  }
  closedir(dir);
  return open;
}

// The message list's lines: those of one kind, all of them as one text (for
// failure output), and whether a line reads exactly `text`.
inline QStringList LinesOfKind(const TMessageList& list, uint8_t kind) {
  QStringList lines;
  for (int i = 0; i < list.LineCount(); ++i) {
    if (list.LineKind(i) == kind) lines << list.LineText(i);
  }
  return lines;
}
inline std::string AllLines(const TMessageList& list) {
  std::string all;
  for (int i = 0; i < list.LineCount(); ++i) all += list.LineText(i).toStdString() + "\n";
  return all;
}
inline bool ListHolds(const TMessageList& list, const QString& text) {
  for (int i = 0; i < list.LineCount(); ++i) {
    if (list.LineText(i) == text) return true;
  }
  return false;
}

}  // namespace journey
