// The window tests' main: a QApplication on the offscreen platform, so that
// no test needs a display, and dialog hooks that never block.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  QApplication::setApplicationName("QZ_VRX2_FirmwareUploader");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
