// Every bind of a test process to an IPv4 address with a port of its own
// choice is noted, so that a check after the whole run can name two tests
// that bind the same point and may run side by side (see listen_points.h).
// The test executables link with --wrap=bind: every bind of the test code,
// the simulators and the program's own libraries comes here first.
//
// A note is one line in a file of the process's own in $QZ_LISTEN_NOTES:
// "address:port", the run (the executable, its arguments and
// $QZ_LISTEN_RUN), the resource locks of the run ($QZ_LISTEN_LOCKS, "-" for
// none), the test under way, and "kernel" for a port the kernel handed this
// process before (bound again, not chosen). Without $QZ_LISTEN_NOTES nothing
// is noted.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>

extern "C" int __real_bind(int fd, const sockaddr* address, socklen_t size);

namespace {

// The executable's name and its arguments, as the run is told apart by
// them: one CTest entry runs one test through --gtest_filter.
std::string RunOfProcess() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string run;
  std::string arg;
  bool first = true;
  while (std::getline(in, arg, '\0')) {
    if (first) {
      run = arg.substr(arg.rfind('/') + 1);
      first = false;
    } else {
      run += " " + arg;
    }
  }
  if (const char* tag = std::getenv("QZ_LISTEN_RUN")) run += std::string(" ") + tag;
  return run;
}

std::string TestUnderWay() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (info == nullptr) return "-";
  return std::string(info->test_suite_name()) + "." + info->name();
}

class TListenNotes {
 public:
  void Bound(const sockaddr_in& address, bool fixed) {
    const char* dir = std::getenv("QZ_LISTEN_NOTES");
    if (dir == nullptr || *dir == '\0') return;
    const uint16_t port = ntohs(address.sin_port);
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, ip, sizeof ip);
    std::lock_guard<std::mutex> guard(lock_);
    if (!fixed) {
      kernel_ports_.insert(port);
      return;
    }
    if (run_.empty()) run_ = RunOfProcess();
    const char* locks = std::getenv("QZ_LISTEN_LOCKS");
    const std::string line = std::string(ip) + ":" + std::to_string(port) + "\t" + run_ + "\t" +
                             (locks != nullptr && *locks != '\0' ? locks : "-") + "\t" +
                             TestUnderWay() + (kernel_ports_.count(port) ? "\tkernel" : "") + "\n";
    if (!noted_.insert(std::string(dir) + "\n" + line).second) return;
    ::mkdir(dir, 0755);
    const std::string file = std::string(dir) + "/" + std::to_string(::getpid());
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const ssize_t written = ::write(fd, line.data(), line.size());
    (void)written;
    ::close(fd);
  }

 private:
  std::mutex lock_;  // guards all below
  std::string run_;
  std::set<uint16_t> kernel_ports_;
  std::set<std::string> noted_;  // the directory and line of each note written
};

// Never destroyed: a thread may bind while the process ends.
TListenNotes& Notes() {
  static TListenNotes* notes = new TListenNotes;
  return *notes;
}

}  // namespace

extern "C" int __wrap_bind(int fd, const sockaddr* address, socklen_t size) {
  if (address == nullptr || size < sizeof(sockaddr_in) || address->sa_family != AF_INET)
    return __real_bind(fd, address, size);
  sockaddr_in in{};
  std::memcpy(&in, address, sizeof in);
  const int saved = errno;
  // A fixed point is noted whether or not it can be had: the test that
  // finds it taken is one of the two to name.
  if (in.sin_port != 0) Notes().Bound(in, true);
  errno = saved;
  const int result = __real_bind(fd, address, size);
  if (result == 0 && in.sin_port == 0) {
    const int error = errno;
    socklen_t length = sizeof in;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length) == 0) Notes().Bound(in, false);
    errno = error;
  }
  return result;
}
