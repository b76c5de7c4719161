// The main of the tests under a real window manager: a QApplication on the
// X display the wrapper (with_virtual_display.sh) started.
#include <gtest/gtest.h>

#include <QApplication>

#include "ui_dialogs.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("QZ_VRX2_FirmwareUploader");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
