/*
 * Builds a window with a message list above a fixed panel of two buttons. AddMessage turns each
 * incoming text into a single row, logs it and shows it; saving reads the rows back from the list,
 * so the file holds the displayed text, prefixes included. The directory and log id are read at
 * the time of use, so they can be set after construction.
 */
#include "messages_form.h"

#include <QHBoxLayout>
#include <QVBoxLayout>
#include <fstream>

#include "app_settings.h"
#include "helpers.h"
#include "logger.h"
#include "settings_keys.h"
#include "ui_dialogs.h"
#include "ui_slot.h"

using namespace settings_keys;

TMessagesForm::TMessagesForm(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName("MessagesForm");
  setWindowTitle("Q+Z FPGA Messages");
  resize(447, 681);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  ListBox = new TMessageList(this);
  ListBox->setObjectName("ListBox");
  layout->addWidget(ListBox, 1);
  auto* panel = new QWidget(this);
  panel->setObjectName("Panel2");
  panel->setFixedHeight(41);
  auto* buttons = new QHBoxLayout(panel);
  BtnClear = new QPushButton("Clear Messages", panel);
  BtnClear->setObjectName("BtnClear");
  BtnSave = new QPushButton("Save Messages", panel);
  BtnSave->setObjectName("BtnSave");
  buttons->addWidget(BtnClear);
  buttons->addWidget(BtnSave);
  buttons->addStretch();
  layout->addWidget(panel);
  connect(BtnClear, &QPushButton::clicked, this,
          [this] { UiSlot(log_id_, "TMessagesForm.BtnClearClick", [this] { ClearMessages(); }); });
  connect(BtnSave, &QPushButton::clicked, this,
          [this] { UiSlot(log_id_, "TMessagesForm.BtnSaveClick", [this] { BtnSaveClick(); }); });
}

void TMessagesForm::AddMessage(const std::string& Text, uint8_t Kind) {
  std::string line = ReplaceCRLF(Text, ' ');
  // Logged before the "USB: " or "LAN: " prefix is added, so the log line carries only the
  // flattened text.
  LogMessageByKind(log_id_, "TMessagesForm.AddMessage", line, Kind);
  if (Kind == mk_UsbStatus) line = "USB: " + line;
  if (Kind == mk_LanStatus) line = "LAN: " + line;
  const QString q = QString::fromStdString(line);
  ListBox->Widen(q, Kind);
  ListBox->AppendLine(q, Kind);
  ListBox->ScrollToLast();
  // Last, so the line is already logged and listed when the box opens. The box gets the original
  // text with its line breaks; warnings and mk_ErrorLog lines open none.
  if (Kind == mk_Error) UiDialogs().ErrorBox(QString::fromStdString(Text));
}

void TMessagesForm::BtnSaveClick() {
  const std::string name = FDirectory + "Message.txt";
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  // A failed open or write makes the stream false and ends the loop early.
  for (int i = 0; out && i < ListBox->LineCount(); ++i) {
    out << ListBox->LineText(i).toStdString() << "\n";
  }
  // Closing flushes the buffered rest and can itself fail, so the one test after it covers
  // opening, writing and flushing.
  out.close();
  if (!out) {
    LogError(log_id_, "TMessagesForm.BtnSaveClick can not write " + name);
    UiDialogs().ErrorBox(QString::fromStdString("Cannot create file \"" + name + "\""));
  }
}

void TMessagesForm::LoadSettings(TAppSettings& Settings) {
  const int left = Settings.ReadInt(kMessagesLeft, x());
  const int top = Settings.ReadInt(kMessagesTop, y());
  // For a window, move() and x()/y() both count the frame, so saving and loading do not shift the
  // position by the title bar.
  move(left, top);
}

void TMessagesForm::SaveSettings(TAppSettings& Settings) {
  Settings.WriteInt(kMessagesLeft, x());
  Settings.WriteInt(kMessagesTop, y());
}
