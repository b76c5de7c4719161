// The configuration import file from outside: any bytes are loaded by the
// settings store and read by the import, which either takes every value or
// names the one that does not convert.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "app_settings.h"
#include "config_ini.h"

namespace {

// The input file of this run, removed when the run ends.
struct TInputFile {
  std::string path = "/tmp/qz_config_ini_fuzz_" + std::to_string(::getpid()) + ".ini";
  ~TInputFile() { std::remove(path.c_str()); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const TInputFile input;
  const std::string& path = input.path;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  TAppSettings store;
  store.LoadFromFile(path);
  TConfigIniValues values;
  std::string error;
  const bool ok = ReadConfigIni(store, values, error);
  if (ok != error.empty()) __builtin_trap();
  int64_t n = 0;
  TryParseIniInt64(std::string(reinterpret_cast<const char*>(data), size), n);
  return 0;
}
