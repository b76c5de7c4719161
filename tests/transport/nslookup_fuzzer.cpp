// Any nslookup output yields only IPv4 texts, none of the name server's
// "address#port" lines and none on 127.0.0.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "helpers.h"
#include "host_resolver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string output(reinterpret_cast<const char*>(data), size);
  for (const std::string& address : NslookupAddresses(output)) {
    if (!IsValidIP(address) || address.find('#') != std::string::npos ||
        address.find("127.0.0") != std::string::npos || output.find(address) == std::string::npos) {
      std::abort();
    }
  }
  return 0;
}
