/*
 * Keeps a configuration window's display, its change state and its buttons in step with the record
 * of a device. SetConfig stores that record in FFlash and shows it; keys typed into a field pass
 * through FilterEditKey, which marks the field red and calls MarkChanged, and undo shows FFlash
 * again. The constructor creates no buttons or labels, so AddUndoWriteButtons and
 * BuildSerialNumberGroup must run before the methods that use them.
 */
#include "config_editor.h"

#include <QApplication>

#include "app_settings.h"
#include "config_model.h"
#include "logger.h"
#include "ui_dialogs.h"
#include "ui_slot.h"

// Unmarking takes the colours from the application's palette for this kind of widget, so no
// earlier colour has to be remembered.
void SetMarkColour(QWidget* w, bool red) {
  QPalette p = w->palette();
  const QPalette base = QApplication::palette(w);
  for (const auto role : {QPalette::Text, QPalette::WindowText, QPalette::ButtonText}) {
    p.setColor(role, red ? QColor(Qt::red) : base.color(role));
  }
  w->setPalette(p);
}

// The order of the tests matters: Escape, Backspace and the Ctrl keys are settled before the
// character is looked at. In an IP field '7' gives Accept, ',' gives Comma and 'a' gives Drop.
TKeyVerdict FilterKey(TKeyFilter filter, const QKeyEvent& key) {
  if (key.key() == Qt::Key_Escape) return TKeyVerdict::Escape;
  if (key.key() == Qt::Key_Backspace) return TKeyVerdict::Accept;
  const bool ctrl = (key.modifiers() & Qt::ControlModifier) != 0;
  if (ctrl && (key.key() == Qt::Key_C || key.key() == Qt::Key_V)) {
    return filter == TKeyFilter::Name ? TKeyVerdict::Drop : TKeyVerdict::Accept;
  }
  if (ctrl) return TKeyVerdict::Drop;
  const QString text = key.text();
  // Keys without printable text, such as the arrows, stay with the field and do not count as a
  // change.
  if (text.isEmpty() || !text[0].isPrint()) return TKeyVerdict::Pass;
  const char16_t c = text[0].unicode();
  const bool digit = c >= '0' && c <= '9';
  bool allowed = false;
  switch (filter) {
    case TKeyFilter::Hex:
      allowed = digit || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
      break;
    case TKeyFilter::IP:
      if (c == ',') return TKeyVerdict::Comma;
      allowed = digit || c == '.';
      break;
    case TKeyFilter::Name:
      allowed = digit || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      break;
    case TKeyFilter::Number:
      allowed = digit;
      break;
  }
  return allowed ? TKeyVerdict::Accept : TKeyVerdict::Drop;
}

TConfigEditor::TConfigEditor(const char* name, const char* caption, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      FName(name) {
  setObjectName(name);
  setWindowTitle(caption);
  FBasePalette = palette();
  FBaseCaption = caption;
  ZeroFlashVariables(FFlash);
}

// The palette is the only record of a mark, so this reads back a role that SetMarkColour sets.
bool TConfigEditor::IsMarked(const QWidget* w) {
  return w->palette().color(QPalette::Text) == QColor(Qt::red);
}

void TConfigEditor::SetLogId(int LogId) {
  FLogId = LogId;
  // Text held back until the id is known is logged once; clearing it keeps a later call from
  // repeating it.
  if (!FPendingLog.empty()) {
    Log(FLogId, FPendingLog);
    FPendingLog.clear();
  }
}

void TConfigEditor::Slot(const char* where, const std::function<void()>& body) {
  UiSlot(FLogId, where, body);
}

// Uses the serial text shown last. If the serial number changes later, ShowSerialText replaces the
// end of this title.
void TConfigEditor::UpdateCaption(const std::string& DeviceName, TUp_ProcessorType Upp) {
  FUpp = Upp;
  const std::string text = DeviceName + " - " + ProcessorTypeToStr(Upp) + " - #" + FSerialText;
  setWindowTitle(QString::fromStdString(FBaseCaption + ": " + text));
  Log(FLogId, Prefix("UpdateCaption ") + text);
  ShowProcessor(Upp);
}

void TConfigEditor::MarkChanged() {
  FChanged = true;
  UndoConfigBtn->setEnabled(true);
  WriteConfigBtn->setEnabled(true);
}

void TConfigEditor::MarkUnchanged() {
  FChanged = false;
  UndoConfigBtn->setEnabled(false);
  WriteConfigBtn->setEnabled(false);
  setPalette(FBasePalette);
  SetChangeColours(true);
}

// FChanged is left alone, so ResumeEditing can tell whether undo and write have to come back.
void TConfigEditor::DisableUI() {
  Log(FLogId, Prefix("DisableUI"));
  FUIEnabled = false;
  for (QWidget* g : FGroups) g->setEnabled(false);
  // Disabled on their own as well, because Qt keeps an explicitly disabled child disabled when its
  // group is enabled again.
  UndoConfigBtn->setEnabled(false);
  WriteConfigBtn->setEnabled(false);
}

void TConfigEditor::EnableUI() {
  Log(FLogId, Prefix("EnableUI"));
  FUIEnabled = true;
  for (QWidget* g : FGroups) g->setEnabled(true);
}

void TConfigEditor::ResumeEditing() {
  EnableUI();
  if (FChanged) MarkChanged();
}

void TConfigEditor::SetConfig(const TQZ_FlashVariables& Config) {
  Log(FLogId, Prefix("SetConfig"));
  // Stored even when not valid; this copy is what undo shows.
  FFlash = Config;
  if (Config.Valid) {
    ShowConfig(Config);
  } else {
    ClearDisplay();
    // The caption names no serial number the window does not show.
    ShowSerialText("");
  }
  MarkUnchanged();
  // Comes after MarkUnchanged, which would wipe any change state set while the defaults are shown.
  if (Config.Valid) ShowDefaults(Config);
}

void TConfigEditor::ClearDevice() {
  TQZ_FlashVariables none;
  ZeroFlashVariables(none);
  SetConfig(none);
  // Set last, because SetConfig can add a " - #" part to the title through ShowSerialText.
  setWindowTitle(QString::fromStdString(FBaseCaption));
}

void TConfigEditor::UndoConfigBtnClick() {
  ShowConfig(FFlash);
  MarkUnchanged();
}

QGroupBox* TConfigEditor::BuildSerialNumberGroup(const QRect& Bounds) {
  auto* group = new QGroupBox("Serial number", this);
  group->setObjectName("gbSerialNumberProfi");
  group->setGeometry(Bounds);
  auto* l = new QHBoxLayout(group);
  LabelSerialNumber = new QLabel(group);
  LabelSerialNumber->setObjectName("LabelSerialNumber");
  SetSerialBtn = new QPushButton("Change", group);
  SetSerialBtn->setObjectName("SetSerialBtn");
  l->addWidget(LabelSerialNumber, 1);
  l->addWidget(SetSerialBtn);
  return group;
}

void TConfigEditor::AddUndoWriteButtons(QGroupBox* Group, QBoxLayout* Layout) {
  UndoConfigBtn = new QPushButton("Undo changes", Group);
  UndoConfigBtn->setObjectName("UndoConfigBtn");
  UndoConfigBtn->setToolTip("Undo configuration changes");
  WriteConfigBtn = new QPushButton("Write configuration", Group);
  WriteConfigBtn->setObjectName("WriteConfigBtn");
  Layout->addWidget(UndoConfigBtn);
  Layout->addWidget(WriteConfigBtn);
  // Nothing to undo or write before a change.
  UndoConfigBtn->setEnabled(false);
  WriteConfigBtn->setEnabled(false);
}

void TConfigEditor::ShowSerialNumber(const TQZ_FlashVariables& Config) {
  ShowSerialText(Hex8(static_cast<uint32_t>(Config.SerialNumber)));
}

// Replaces the title from " - #" on, or appends that part if there is none: "A - #1" becomes "A -
// #2" for the serial text "2".
void TConfigEditor::ShowSerialText(const std::string& serial) {
  if (serial != FSerialText) {
    FSerialText = serial;
    std::string caption = windowTitle().toStdString();
    const size_t cut = caption.find(" - #");
    if (cut != std::string::npos) caption.erase(cut);
    setWindowTitle(QString::fromStdString(caption + " - #" + FSerialText));
  }
  // Set even when the text equals FSerialText, since AskSerialNumber writes to the label alone and
  // undo must be able to take that back.
  LabelSerialNumber->setText(QString::fromStdString(FSerialText));
}

// Only decides and logs; the record keeps its old name, and true tells the caller that the default
// is needed.
bool TConfigEditor::TakeDefaultNickName(const TQZ_FlashVariables& Config) {
  if (!NeedsDefaultNickName(Config.NickName)) return false;
  Log(FLogId,
      Prefix("SetConfig") + " NickName" + "old=" + Config.NickName + "new=" + kDefaultNickName);
  return true;
}

bool TConfigEditor::AskSerialNumber(TSerialNumberRequest& Request) {
  if (!SerialNumberDialog) {
    Log(FLogId, Prefix("SetSerialBtnClick: no serial-number dialog"));
    return false;
  }
  Request.SerialNumber = LabelSerialNumber->text().toStdString();
  if (!SerialNumberDialog(Request)) return false;
  // Only the label takes the new number; FSerialText, the title and FFlash keep the old one.
  LabelSerialNumber->setText(QString::fromStdString(Hex8(Request.NewSerialNumber)));
  SetMarkColour(LabelSerialNumber, true);
  MarkChanged();
  return true;
}

// True means the key is used up, false lets the field handle it. Accept therefore returns false,
// so that the field inserts the character itself.
bool TConfigEditor::FilterEditKey(QLineEdit* edit, TKeyFilter filter, QKeyEvent* key) {
  switch (FilterKey(filter, *key)) {
    case TKeyVerdict::Pass:
      return false;
    case TKeyVerdict::Escape:
      // Affects this field only; FChanged stays set, as other fields may hold changes.
      RestoreDeviceValue(edit);
      SetMarkColour(edit, false);
      return true;
    case TKeyVerdict::Drop:
      UiDialogs().Beep();
      return true;
    case TKeyVerdict::Accept:
      SetMarkColour(edit, true);
      MarkChanged();
      return false;
    case TKeyVerdict::Comma:
      SetMarkColour(edit, true);
      MarkChanged();
      // The comma is replaced here and the key used up, so typing "10,0" gives "10.0".
      edit->insert(".");
      return true;
  }
  return false;
}

void TConfigEditor::LoadPosition(TAppSettings& Settings, const char* LeftKey, const char* TopKey) {
  // The current position is passed along as the value to fall back on.
  const int left = Settings.ReadInt(LeftKey, x());
  const int top = Settings.ReadInt(TopKey, y());
  move(left, top);
}

void TConfigEditor::SavePosition(TAppSettings& Settings, const char* LeftKey, const char* TopKey) {
  Settings.WriteInt(LeftKey, x());
  Settings.WriteInt(TopKey, y());
}
