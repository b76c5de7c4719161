// The modal boxes, the beep and modal dialogs of the windows go through these
// hooks, so that headless tests can record them instead of blocking on them.
#pragma once

#include <QString>
#include <functional>

class QDialog;

struct TUiDialogs {
  std::function<void(const QString& text)> ErrorBox;
  std::function<void()> Beep;
  // A Yes/No question; true only for Yes.
  std::function<bool(const QString& caption, const QString& text)> YesNo;
  // An OK/Cancel confirmation; true only for OK.
  std::function<bool(const QString& caption, const QString& text)> Confirm;
  // Shows a dialog modally; returns its result code.
  std::function<int(QDialog& dialog)> ShowModal;
};

// The hooks in force; the defaults use the real boxes and dialogs.
TUiDialogs& UiDialogs();
