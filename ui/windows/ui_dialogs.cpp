#include "ui_dialogs.h"

#include <QApplication>
#include <QDialog>
#include <QMessageBox>

TUiDialogs& UiDialogs() {
  static TUiDialogs dialogs{
      [](const QString& text) { QMessageBox::critical(nullptr, "Error", text); },
      [] { QApplication::beep(); },
      [](const QString& caption, const QString& text) {
        return QMessageBox::question(nullptr, caption, text, QMessageBox::Yes | QMessageBox::No) ==
               QMessageBox::Yes;
      },
      [](const QString& caption, const QString& text) {
        return QMessageBox::question(nullptr, caption, text,
                                     QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
      },
      [](QDialog& dialog) { return dialog.exec(); },
  };
  return dialogs;
}
