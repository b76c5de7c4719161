#include "logger.h"
#include "program_main.h"
#include "source_slots.h"

#ifndef QZ_APP_TITLE
#define QZ_APP_TITLE "Q+Z VRX2 Uploader"
#endif

int main(int argc, char** argv) {
  // The logging unit first, then the device library's slots (its loggers);
  // the end runs in the opposite order.
  LogInitialize();
  InitSources();
  const int result = ProgramMain(argc, argv, QZ_APP_TITLE);
  FinalizeSources();
  LogFinalize();
  return result;
}
