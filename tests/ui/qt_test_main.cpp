// The window tests' main: a QApplication on the offscreen platform, so that
// no test needs a display, and dialog hooks that never block.
#include <gtest/gtest.h>

#include <QApplication>
#include <cstdlib>

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
#ifdef QZ_TEST_DISPLAY_INPUT
  // Input posted as a display server posts it is delivered by Qt's own
  // dispatcher of window-system events; the offscreen platform's GLib one
  // never takes such events.
  ::setenv("QT_NO_GLIB", "1", 1);
#endif
  QApplication app(argc, argv);
  QApplication::setApplicationName("QZ_VRX2_FirmwareUploader");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
