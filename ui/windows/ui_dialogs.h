// The modal boxes, the beep and modal dialogs of the windows go through these
// hooks, so that headless tests can record them instead of blocking on them.
#pragma once

#include <QString>
#include <functional>

class QDialog;

// The open dialog's settings and, after OK, its answer.
struct TOpenFileRequest {
  QString Directory;
  QString Filter;       // entries as the platform's dialog takes them, ";;" between
  int FilterIndex = 1;  // 1-based
  QString DefaultExt;   // with its leading dot
  QString FileName;
};

// The answer to a question that holds only while what it asks about does.
enum class TQuestionAnswer : uint8_t { No, Yes, Withdrawn };

struct TUiDialogs {
  std::function<void(const QString& text)> ErrorBox;
  std::function<void()> Beep;
  // A Yes/No question; true only for Yes.
  std::function<bool(const QString& caption, const QString& text)> YesNo;
  // A Yes/No question about what `holds` tells: once it no longer holds,
  // the box goes unanswered, and an answer given after that counts as none
  // (Withdrawn).
  std::function<TQuestionAnswer(const QString& caption, const QString& text,
                                const std::function<bool()>& holds)>
      YesNoWhile;
  // An OK/Cancel confirmation; true only for OK.
  std::function<bool(const QString& caption, const QString& text)> Confirm;
  // Shows a dialog modally; returns its result code.
  std::function<int(QDialog& dialog)> ShowModal;
  // An open-file dialog over Request; true with its chosen file, filter index
  // (1-based) and directory written back when the user pressed OK.
  std::function<bool(TOpenFileRequest& request)> OpenFile;
};

// The hooks in force; the defaults use the real boxes and dialogs.
TUiDialogs& UiDialogs();
