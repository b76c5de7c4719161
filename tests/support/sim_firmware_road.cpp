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

// The host is the last argument ("-c 1 -W 2 <host>"). Its state file holds
// the answers of the next pings, one letter each ("y" answered, "n" not); the
// last letter stands for every later ping. @D@ is the directory.
constexpr const char* kPingScript = R"(for h; do :; done
printf '%s\n' "$h" >> '@D@/pinged'
f='@D@/hosts'/"$h"
echo "PING $h ($h) 56(84) bytes of data."
s=n
[ -f "$f" ] && read s < "$f"
rest=${s#?}
if [ -n "$rest" ]; then
  echo "$rest" > "$f.new" && /bin/mv "$f.new" "$f"
fi
case "$s" in
  y*) echo "64 bytes from $h: icmp_seq=1 ttl=64 time=0.05 ms"; exit 0 ;;
esac
echo "From $h icmp_seq=1 Destination Host Unreachable"
exit 1
)";

// nslookup's output for a name with the addresses of its state file.
constexpr const char* kNslookupScript = R"(printf '%s\n' "$1" >> '@D@/looked_up'
printf 'Server:\t\t127.0.0.53\nAddress:\t127.0.0.53#53\n\n'
f='@D@/names'/"$1"
if [ -s "$f" ]; then
  printf 'Non-authoritative answer:\n'
  while read a; do printf 'Name:\t%s\nAddress: %s\n' "$1" "$a"; done < "$f"
  exit 0
fi
printf "** server can't find %s: NXDOMAIN\n" "$1"
exit 1
)";

std::string WithDir(std::string script, const std::string& dir) {
  for (size_t at; (at = script.find("@D@")) != std::string::npos;) script.replace(at, 3, dir);
  return script;
}

}  // namespace

TSimRoadNet::TSimRoadNet() : path_(StandInPath::Mode::kOnly) {
  std::filesystem::create_directories(path_.File("hosts"));
  std::filesystem::create_directories(path_.File("names"));
  const std::string dir = path_.File("");
  path_.Add("ping", WithDir(kPingScript, dir));
  path_.Add("nslookup", WithDir(kNslookupScript, dir));
}

void TSimRoadNet::WriteState(const std::string& file, const std::string& text) const {
  const std::string fresh = file + ".w";
  {
    std::ofstream out(fresh, std::ios::trunc);
    out << text;
  }
  std::filesystem::rename(fresh, file);
}

void TSimRoadNet::Script(const std::string& ip, const std::string& answers) {
  WriteState(path_.File("hosts/" + ip), answers + "\n");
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
