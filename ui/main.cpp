#include <cstdio>

#include "logger.h"
#include "source_slots.h"

int main() {
  // The logging unit first, then the device library's slots (its loggers);
  // the end runs in the opposite order.
  LogInitialize();
  InitSources();
  std::puts(
      "Q+Z VRX2 Uploader 1.0.0: the device layer is being built; the window is not yet part of "
      "this program.");
  FinalizeSources();
  LogFinalize();
  return 0;
}
