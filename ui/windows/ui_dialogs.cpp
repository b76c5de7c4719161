/*
 * Supplies the default hooks, built on the first call and shared through one mutable reference, so
 * a hook replaced there changes for later callers too. The box and dialog hooks block in a nested
 * event loop until answered; AskWhile relies on that loop to keep its timer polling the condition.
 */
#include "ui_dialogs.h"

#include <QApplication>
#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>
#include <QTimer>

namespace {

// How often a shown question looks whether it still holds.
constexpr int kQuestionHoldsPollMs = 50;

TQuestionAnswer AskWhile(const QString& caption, const QString& text,
                         const std::function<bool()>& holds) {
  if (!holds()) return TQuestionAnswer::Withdrawn;
  QMessageBox box(QMessageBox::Question, caption, text, QMessageBox::Yes | QMessageBox::No);
  QTimer poll;
  poll.setInterval(kQuestionHoldsPollMs);
  QObject::connect(&poll, &QTimer::timeout, &box, [&box, &holds] {
    // Ends exec() below; the No is a placeholder that the check after exec() turns into Withdrawn
    // while the condition stays false.
    if (!holds()) box.done(QMessageBox::No);
  });
  poll.start();
  const int answer = box.exec();
  // A click can land between two polls, after the condition has ended, so even a Yes needs this
  // second look.
  if (!holds()) return TQuestionAnswer::Withdrawn;
  return answer == QMessageBox::Yes ? TQuestionAnswer::Yes : TQuestionAnswer::No;
}

}  // namespace

TUiDialogs& UiDialogs() {
  static TUiDialogs dialogs{
      [](const QString& text) { QMessageBox::critical(nullptr, "Error", text); },
      [] { QApplication::beep(); },
      [](const QString& caption, const QString& text) {
        return QMessageBox::question(nullptr, caption, text, QMessageBox::Yes | QMessageBox::No) ==
               QMessageBox::Yes;
      },
      &AskWhile,
      [](const QString& caption, const QString& text) {
        return QMessageBox::question(nullptr, caption, text,
                                     QMessageBox::Ok | QMessageBox::Cancel) == QMessageBox::Ok;
      },
      [](QDialog& dialog) { return dialog.exec(); },
      [](TOpenFileRequest& r) {
        QFileDialog dialog(nullptr, QString(), r.Directory, r.Filter);
        dialog.setFileMode(QFileDialog::ExistingFile);
        dialog.setDefaultSuffix(r.DefaultExt.startsWith('.') ? r.DefaultExt.mid(1) : r.DefaultExt);
        const QStringList filters = dialog.nameFilters();
        // Index 2 picks filters[1]; 0 or a number past the end keeps the dialog's own selection.
        if (r.FilterIndex >= 1 && r.FilterIndex <= filters.size()) {
          dialog.selectNameFilter(filters[r.FilterIndex - 1]);
        }
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return false;
        r.FileName = dialog.selectedFiles().first();
        // indexOf gives -1 for no match, which becomes 0 here.
        r.FilterIndex = int(dialog.nameFilters().indexOf(dialog.selectedNameFilter())) + 1;
        r.Directory = dialog.directory().absolutePath();
        return true;
      },
  };
  return dialogs;
}
