// The device's side of the firmware road for tests: where a restarting device
// is on the network. A stand-in "ping" and "nslookup" first on PATH answer
// from a small state directory that the simulated devices and the tests set:
// an address answers pings (at once, or after a number of unanswered pings,
// as a device that restarts), or is silent; a host name resolves to a list of
// addresses. Nothing reaches the network or the machine's resolver.
//
// The scripts run in their own processes; every state change is written to a
// fresh file and renamed into place, so a ping never reads half of one.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "stand_in_path.h"

namespace qz_test {

class TSimRoadNet {
 public:
  TSimRoadNet();
  TSimRoadNet(const TSimRoadNet&) = delete;
  TSimRoadNet& operator=(const TSimRoadNet&) = delete;

  // The answers of the address to its next pings, one letter each: "y"
  // answered, "n" not; the last letter holds for every later ping.
  void Script(const std::string& ip, const std::string& answers);
  void Answer(const std::string& ip) { Script(ip, "y"); }
  void Silence(const std::string& ip) { Script(ip, "n"); }
  // Unanswered `unanswered` times, then answered (a device that restarts).
  void AnswerAfter(const std::string& ip, int unanswered) {
    Script(ip, std::string(unanswered, 'n') + "y");
  }
  // Answered `answers` times more, then silent (a device that goes away).
  void AnswerTimes(const std::string& ip, int answers) {
    Script(ip, std::string(answers, 'y') + "n");
  }
  // nslookup finds these addresses for the name (none: it finds nothing).
  void Resolve(const std::string& name, const std::vector<std::string>& addresses);
  // nslookup cannot be run any more.
  void RemoveResolver();

  // Every host that ping was asked about, in order; and how often one was.
  std::vector<std::string> Pinged() const;
  int PingCount(const std::string& host) const;
  // Every name nslookup was asked about, in order.
  std::vector<std::string> LookedUp() const;

 private:
  void WriteState(const std::string& file, const std::string& text) const;
  StandInPath path_;
};

}  // namespace qz_test
