// The points (IPv4 address and port) that the tests of a run bound, as the
// test executables note them (listen_notes.cpp), and their check: no two
// runs that CTest may start side by side bind one point (0.0.0.0 holds its
// port on every address), unless they share a resource lock or one runs
// alone ("*"); and no test binds a fixed port of the range the kernel hands
// out to every other test's connections. A port the kernel handed the
// process itself is not fixed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct TListenNote {
  std::string Ip;
  uint16_t Port = 0;
  std::string Run;  // the executable and its arguments: one CTest entry
  std::vector<std::string> Locks;
  std::string Test;  // the test under way, "-" outside one
  bool Kernel = false;
};

// One line of a notes file; nothing for a line that is not a note.
std::optional<TListenNote> ParseListenNote(const std::string& line);
// Every note in the files of `dir` (none when it does not exist).
std::vector<TListenNote> ReadListenNotes(const std::string& dir);
// One text per point two runs bind that may run side by side, and per
// fixed port within [kernel_low, kernel_high]; sorted.
std::vector<std::string> ListenCollisions(const std::vector<TListenNote>& notes,
                                          uint16_t kernel_low, uint16_t kernel_high);
