#include "ui_dialogs.h"

#include <QApplication>
#include <QDialog>
#include <QMessageBox>

TUiDialogs& UiDialogs() {
  static TUiDialogs dialogs{
      [](const QString& text) {
        QMessageBox::critical(nullptr, QApplication::applicationDisplayName(), text);
      },
      [] { QApplication::beep(); },
      [](const QString& text) {
        return QMessageBox::question(nullptr, QApplication::applicationDisplayName(), text,
                                     QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
      },
      [](QDialog& dialog) { return dialog.exec(); },
  };
  return dialogs;
}
