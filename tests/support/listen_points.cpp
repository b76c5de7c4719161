/*
 * Turns the tab-separated lines of a notes directory into records and compares them. Reading drops
 * a line that does not parse, so a malformed note neither stops the check nor counts in it. The
 * comparison groups notes by port, as two binds can meet only on one port, tests the pairs within
 * a group and gathers its texts in a set, which sorts them and folds repeats.
 */
#include "listen_points.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

std::vector<std::string> Split(const std::string& text, char by) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, by)) parts.push_back(part);
  return parts;
}

bool Overlap(const TListenNote& a, const TListenNote& b) {
  return a.Port == b.Port && (a.Ip == b.Ip || a.Ip == "0.0.0.0" || b.Ip == "0.0.0.0");
}

// True means that the two runs cannot overlap in time. A "*" counts from either side: with no
// locks in `a` the loop is skipped, and the last search still finds it in `b`.
bool MayShare(const TListenNote& a, const TListenNote& b) {
  for (const std::string& lock : a.Locks) {
    if (lock == "*" || std::find(b.Locks.begin(), b.Locks.end(), lock) != b.Locks.end())
      return true;
  }
  return std::find(b.Locks.begin(), b.Locks.end(), "*") != b.Locks.end();
}

std::string Point(const TListenNote& n) {
  return n.Ip + ":" + std::to_string(n.Port);
}

// The test and its executable, or the whole run outside a test.
std::string Who(const TListenNote& n) {
  const std::string executable = n.Run.substr(0, n.Run.find(' '));
  return n.Test == "-" ? "the run \"" + n.Run + "\"" : n.Test + " (" + executable + ")";
}

}  // namespace

std::optional<TListenNote> ParseListenNote(const std::string& line) {
  const std::vector<std::string> f = Split(line, '\t');
  if (f.size() < 4 || f.size() > 5 || (f.size() == 5 && f[4] != "kernel")) return std::nullopt;
  const size_t colon = f[0].rfind(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  TListenNote n;
  n.Ip = f[0].substr(0, colon);
  const std::string port = f[0].substr(colon + 1);
  // At most five digits keep std::stoul from throwing; 99999 passes here and is refused by the
  // range test below.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  const unsigned long value = std::stoul(port);
  if (value == 0 || value > 65535) return std::nullopt;
  n.Port = static_cast<uint16_t>(value);
  n.Run = f[1];
  if (f[2] != "-") n.Locks = Split(f[2], ',');
  n.Test = f[3];
  n.Kernel = f.size() == 5;
  return n;
}

std::vector<TListenNote> ReadListenNotes(const std::string& dir) {
  std::vector<TListenNote> notes;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    std::ifstream in(entry.path());
    std::string line;
    while (std::getline(in, line)) {
      if (auto note = ParseListenNote(line)) notes.push_back(*note);
    }
  }
  return notes;
}

std::vector<std::string> ListenCollisions(const std::vector<TListenNote>& notes,
                                          uint16_t kernel_low, uint16_t kernel_high) {
  std::map<uint16_t, std::vector<const TListenNote*>> by_port;
  std::set<std::string> found;
  for (const TListenNote& n : notes) {
    if (n.Kernel) continue;
    by_port[n.Port].push_back(&n);
    // One note is enough here, and resource locks do not excuse it.
    if (n.Port >= kernel_low && n.Port <= kernel_high) {
      found.insert(Point(n) + " is bound by " + Who(n) + ": a fixed port the kernel may give " +
                   "any other test's connection (" + std::to_string(kernel_low) + "-" +
                   std::to_string(kernel_high) + ")");
    }
  }
  for (const auto& [port, group] : by_port) {
    for (size_t i = 0; i < group.size(); ++i) {
      for (size_t j = i + 1; j < group.size(); ++j) {
        const TListenNote& a = *group[i];
        const TListenNote& b = *group[j];
        // Binds of one run are not compared, so a test may close a port and bind it again.
        if (a.Run == b.Run || !Overlap(a, b) || MayShare(a, b)) continue;
        const bool ordered = std::make_pair(Point(a), Who(a)) < std::make_pair(Point(b), Who(b));
        const TListenNote& first = ordered ? a : b;
        const TListenNote& second = ordered ? b : a;
        std::string text = Point(first);
        if (Point(second) != text) text += " (with " + Point(second) + ")";
        found.insert(text + " is bound by " + Who(first) + " and by " + Who(second) +
                     ", which may run side by side");
      }
    }
  }
  return {found.begin(), found.end()};
}
