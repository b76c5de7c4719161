// Run after every test of a CTest run: fails naming each point that two
// tests able to run side by side bound (listen_points.h).
#include <cstdio>
#include <fstream>

#include "listen_points.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: listen_check NOTES-DIRECTORY\n");
    return 2;
  }
  // The range of the network namespace the tests ran in; Linux's default.
  unsigned low = 32768;
  unsigned high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  const std::vector<TListenNote> notes = ReadListenNotes(argv[1]);
  const std::vector<std::string> collisions =
      ListenCollisions(notes, static_cast<uint16_t>(low), static_cast<uint16_t>(high));
  for (const std::string& c : collisions) std::printf("%s\n", c.c_str());
  std::printf("%zu binds noted, %zu collisions\n", notes.size(), collisions.size());
  return collisions.empty() ? 0 : 1;
}
