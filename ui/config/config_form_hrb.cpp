#include "config_form_hrb.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QVBoxLayout>

#include "app_settings.h"
#include "config_model.h"
#include "logger.h"
#include "settings_keys.h"
#include "ui_dialogs.h"
#include "ui_slot.h"

using namespace settings_keys;

namespace {

constexpr const char* kName = "ConfigFormHRB";

void SetColour(QWidget* w, bool red) {
  SetMarkColour(w, red);
}

}  // namespace

TConfigFormHRB::TConfigFormHRB(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint) {
  setObjectName(kName);
  setWindowTitle("HRB Configuration");
  GbNickName = new QGroupBox("USB Nick name", this);
  GbNickName->setObjectName("GbNickName");
  GbNickName->setGeometry(8, 4, 423, 64);
  {
    auto* l = new QVBoxLayout(GbNickName);
    NickNameEdit = new QLineEdit(GbNickName);
    NickNameEdit->setObjectName("NickNameEdit");
    Label3 = new QLabel("up to 40 english letters, digits and - ", GbNickName);
    Label3->setObjectName("Label3");
    l->addWidget(NickNameEdit);
    l->addWidget(Label3);
  }
  gbSerialNumberProfi = new QGroupBox("Serial number", this);
  gbSerialNumberProfi->setObjectName("gbSerialNumberProfi");
  gbSerialNumberProfi->setGeometry(8, 72, 423, 54);
  {
    auto* l = new QHBoxLayout(gbSerialNumberProfi);
    LabelSerialNumber = new QLabel(gbSerialNumberProfi);
    LabelSerialNumber->setObjectName("LabelSerialNumber");
    SetSerialBtn = new QPushButton("Change", gbSerialNumberProfi);
    SetSerialBtn->setObjectName("SetSerialBtn");
    l->addWidget(LabelSerialNumber, 1);
    l->addWidget(SetSerialBtn);
  }
  gbConfig = new QGroupBox("Configuration", this);
  gbConfig->setObjectName("gbConfig");
  gbConfig->setGeometry(8, 130, 423, 54);
  {
    auto* l = new QHBoxLayout(gbConfig);
    UndoConfigBtn = new QPushButton("Undo changes", gbConfig);
    UndoConfigBtn->setObjectName("UndoConfigBtn");
    UndoConfigBtn->setToolTip("Undo configuration changes");
    WriteConfigBtn = new QPushButton("Write configuration", gbConfig);
    WriteConfigBtn->setObjectName("WriteConfigBtn");
    l->addWidget(UndoConfigBtn);
    l->addWidget(WriteConfigBtn);
    l->addStretch();
  }
  NickNameEdit->installEventFilter(this);
  connect(SetSerialBtn, &QPushButton::clicked, this, [this] {
    UiSlot(FLogId, "TConfigFormHRB.SetSerialBtnClick", [this] { SetSerialBtnClick(); });
  });
  connect(UndoConfigBtn, &QPushButton::clicked, this, [this] {
    UiSlot(FLogId, "TConfigFormHRB.UndoConfigBtnClick", [this] { UndoConfigBtnClick(); });
  });
  FBasePalette = palette();
  FBaseCaption = windowTitle().toStdString();
  ZeroFlashVariables(FFlash);
  UndoConfigBtn->setEnabled(false);
  WriteConfigBtn->setEnabled(false);
  setFixedSize(439, 188);
}

void TConfigFormHRB::SetExpertMode(bool Profi) {
  FProfi = Profi;
  gbSerialNumberProfi->setVisible(Profi);
  if (!Profi) {
    gbConfig->move(gbConfig->x(), gbSerialNumberProfi->y());
    setFixedSize(width(), height() - gbSerialNumberProfi->height() - 4);
  }
}

void TConfigFormHRB::LoadSettings(TAppSettings& Settings) {
  const int left = Settings.ReadInt(kConfigHRBLeft, x());
  const int top = Settings.ReadInt(kConfigHRBTop, y());
  move(left, top);
}

void TConfigFormHRB::SaveSettings(TAppSettings& Settings) {
  Settings.WriteInt(kConfigHRBLeft, x());
  Settings.WriteInt(kConfigHRBTop, y());
}

void TConfigFormHRB::UpdateCaption(const std::string& DeviceName, TUp_ProcessorType Upp) {
  FUpp = Upp;
  const std::string text = DeviceName + " - " + ProcessorTypeToStr(Upp) + " - #" + FSerialText;
  Log(FLogId, std::string(kName) + ".UpdateCaption " + text);
  setWindowTitle(QString::fromStdString(FBaseCaption + ": " + text));
  GbNickName->setVisible(Upp == upp_USB);
}

void TConfigFormHRB::MarkChanged() {
  FChanged = true;
  UndoConfigBtn->setEnabled(true);
  WriteConfigBtn->setEnabled(true);
}

void TConfigFormHRB::MarkUnchanged() {
  FChanged = false;
  UndoConfigBtn->setEnabled(false);
  WriteConfigBtn->setEnabled(false);
  setPalette(FBasePalette);
  SetChangeColours(true);
}

void TConfigFormHRB::SetChangeColours(bool Unchanged) {
  if (!Unchanged) MarkChanged();
  SetColour(LabelSerialNumber, !Unchanged);
  SetColour(NickNameEdit, !Unchanged);
}

void TConfigFormHRB::ShowConfig(const TQZ_FlashVariables& Config) {
  const std::string serial = Hex8(static_cast<uint32_t>(Config.SerialNumber));
  if (serial != FSerialText) {
    FSerialText = serial;
    std::string caption = windowTitle().toStdString();
    const size_t cut = caption.find(" - #");
    if (cut != std::string::npos) caption.erase(cut);
    setWindowTitle(QString::fromStdString(caption + " - #" + FSerialText));
  }
  LabelSerialNumber->setText(QString::fromStdString(FSerialText));
  NickNameEdit->setText(QString::fromStdString(Config.NickName));
  if (Config.Valid) {
    SetChangeColours(true);
    EnableUI();
  }
}

void TConfigFormHRB::SetConfig(const TQZ_FlashVariables& Config) {
  const std::string p = std::string(kName) + ".SetConfig";
  Log(FLogId, p);
  FFlash = Config;
  if (Config.Valid) {
    ShowConfig(Config);
  } else {
    ClearDisplay();
  }
  MarkUnchanged();
  if (Config.Valid && NeedsDefaultNickName(Config.NickName)) {
    Log(FLogId, p + " NickName" + "old=" + Config.NickName + "new=" + kDefaultNickName);
    NickNameEdit->setText(kDefaultNickName);
    SetColour(NickNameEdit, true);
    MarkChanged();
  }
}

void TConfigFormHRB::GetConfig(TQZ_FlashVariables& Config) {
  bool no_changes = false;
  Config = BuildConfigHRB(LabelSerialNumber->text().toStdString(),
                          NickNameEdit->text().toStdString(), FFlash, FLogId, no_changes);
  if (no_changes) MarkUnchanged();
}

void TConfigFormHRB::CheckInvalidInputs(std::string& ErrText) {
  ErrText = CheckConfigInputsHRB(LabelSerialNumber->text().toStdString(),
                                 NickNameEdit->text().toStdString(), FFlash, FLogId);
}

void TConfigFormHRB::ClearDisplay() {
  Log(FLogId, std::string(kName) + ".ClearDisplay");
  LabelSerialNumber->clear();
  NickNameEdit->clear();
  DisableUI();
}

void TConfigFormHRB::DisableUI() {
  Log(FLogId, std::string(kName) + ".DisableUI");
  GbNickName->setEnabled(false);
  gbConfig->setEnabled(false);
  gbSerialNumberProfi->setEnabled(false);
  UndoConfigBtn->setEnabled(false);
  WriteConfigBtn->setEnabled(false);
}

void TConfigFormHRB::EnableUI() {
  Log(FLogId, std::string(kName) + ".EnableUI");
  GbNickName->setEnabled(true);
  gbConfig->setEnabled(true);
  gbSerialNumberProfi->setEnabled(true);
}

bool TConfigFormHRB::eventFilter(QObject* watched, QEvent* event) {
  if (watched != NickNameEdit || event->type() != QEvent::KeyPress) {
    return QWidget::eventFilter(watched, event);
  }
  bool handled = false;
  UiSlot(FLogId, "TConfigFormHRB.NickNameEditKeyPress", [&] {
    switch (FilterKey(TKeyFilter::Name, *static_cast<QKeyEvent*>(event))) {
      case TKeyVerdict::Pass:
        break;
      case TKeyVerdict::Escape:
        NickNameEdit->setText(QString::fromStdString(FFlash.NickName));
        SetColour(NickNameEdit, false);
        handled = true;
        break;
      case TKeyVerdict::Drop:
      case TKeyVerdict::Comma:
        UiDialogs().Beep();
        handled = true;
        break;
      case TKeyVerdict::Accept:
        SetColour(NickNameEdit, true);
        MarkChanged();
        break;
    }
  });
  return handled;
}

void TConfigFormHRB::SetSerialBtnClick() {
  if (!SerialNumberDialog) {
    Log(FLogId, std::string(kName) + ".SetSerialBtnClick: no serial-number dialog");
    return;
  }
  TSerialNumberRequest request;
  request.SerialNumber = LabelSerialNumber->text().toStdString();
  if (!SerialNumberDialog(request)) return;
  LabelSerialNumber->setText(QString::fromStdString(Hex8(request.NewSerialNumber)));
  SetColour(LabelSerialNumber, true);
  MarkChanged();
}

void TConfigFormHRB::UndoConfigBtnClick() {
  ShowConfig(FFlash);
  MarkUnchanged();
}
