#include "sim_firmware_road.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace qz_test {

namespace {

std::vector<std::string> ReadLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace

TSimRoadNet::TSimRoadNet() : path_(StandInPath::Mode::kOnly) {
  std::filesystem::create_directories(path_.File("hosts"));
  std::filesystem::create_directories(path_.File("names"));
  const std::string hosts = path_.File("hosts");
  // The host is the last argument ("-c 1 -W 2 <host>"). A state file holds
  // the number of pings still to go unanswered.
  path_.Add("ping",
            "for h; do :; done\n"
            "printf '%s\\n' \"$h\" >> '" +
                path_.File("pinged") +
                "'\n"
                "f='" +
                hosts +
                "'/\"$h\"\n"
                "echo \"PING $h ($h) 56(84) bytes of data.\"\n"
                "if [ -f \"$f\" ]; then\n"
                "  read n < \"$f\"\n"
                "  if [ \"$n\" -eq 0 ]; then\n"
                "    echo \"64 bytes from $h: icmp_seq=1 ttl=64 time=0.05 ms\"\n"
                "    exit 0\n"
                "  fi\n"
                "  echo $((n - 1)) > \"$f.new\" && /bin/mv \"$f.new\" \"$f\"\n"
                "fi\n"
                "echo \"From $h icmp_seq=1 Destination Host Unreachable\"\n"
                "exit 1\n");
  path_.Add("nslookup",
            "printf '%s\\n' \"$1\" >> '" + path_.File("looked_up") +
                "'\n"
                "printf 'Server:\\t\\t127.0.0.53\\nAddress:\\t127.0.0.53#53\\n\\n'\n"
                "f='" +
                path_.File("names") +
                "'/\"$1\"\n"
                "if [ -f \"$f\" ] && [ -s \"$f\" ]; then\n"
                "  printf 'Non-authoritative answer:\\n'\n"
                "  while read a; do printf 'Name:\\t%s\\nAddress: %s\\n' \"$1\" \"$a\"; "
                "done < \"$f\"\n"
                "  exit 0\n"
                "fi\n"
                "printf \"** server can't find %s: NXDOMAIN\\n\" \"$1\"\n"
                "exit 1\n");
}

void TSimRoadNet::WriteState(const std::string& file, const std::string& text) const {
  const std::string fresh = file + ".w";
  {
    std::ofstream out(fresh, std::ios::trunc);
    out << text;
  }
  std::filesystem::rename(fresh, file);
}

void TSimRoadNet::AnswerAfter(const std::string& ip, int unanswered) {
  WriteState(path_.File("hosts/" + ip), std::to_string(unanswered) + "\n");
}

void TSimRoadNet::Silence(const std::string& ip) {
  std::error_code ignored;
  std::filesystem::remove(path_.File("hosts/" + ip), ignored);
}

void TSimRoadNet::Resolve(const std::string& name, const std::vector<std::string>& addresses) {
  std::string text;
  for (const std::string& a : addresses) text += a + "\n";
  WriteState(path_.File("names/" + name), text);
}

void TSimRoadNet::RemoveResolver() {
  std::error_code ignored;
  std::filesystem::remove(path_.File("nslookup"), ignored);
}

std::vector<std::string> TSimRoadNet::Pinged() const {
  return ReadLines(path_.File("pinged"));
}

int TSimRoadNet::PingCount(const std::string& host) const {
  int n = 0;
  for (const std::string& h : Pinged()) n += h == host;
  return n;
}

std::vector<std::string> TSimRoadNet::LookedUp() const {
  return ReadLines(path_.File("looked_up"));
}

}  // namespace qz_test
