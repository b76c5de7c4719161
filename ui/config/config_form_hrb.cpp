/*
 * Shows and edits the two values an HRB device stores, its nick name and serial number, on top of
 * the shared TConfigEditor. ShowConfig moves a record into the controls, and GetConfig reads them
 * back and has BuildConfigHRB compare them with FFlash, the device's record. CheckInvalidInputs
 * has to pass before GetConfig is called, because GetConfig throws on a serial number that is not
 * hexadecimal.
 */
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

// The groups are placed by hand with gaps of 4 pixels: 4 + 64 + 4 gives 72, 72 + 54 + 4 gives 130,
// and 130 + 54 + 4 gives the window height of 188. SetExpertMode relies on these distances.
TConfigFormHRB::TConfigFormHRB(QWidget* parent)
    : TConfigEditor("ConfigFormHRB", "HRB Configuration", parent) {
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
  gbSerialNumberProfi = BuildSerialNumberGroup(QRect(8, 72, 423, 54));
  gbConfig = new QGroupBox("Configuration", this);
  gbConfig->setObjectName("gbConfig");
  gbConfig->setGeometry(8, 130, 423, 54);
  {
    auto* l = new QHBoxLayout(gbConfig);
    AddUndoWriteButtons(gbConfig, l);
    l->addStretch();
  }
  FGroups = {GbNickName, gbConfig, gbSerialNumberProfi};
  NickNameEdit->installEventFilter(this);
  connect(SetSerialBtn, &QPushButton::clicked, this,
          [this] { Slot("TConfigFormHRB.SetSerialBtnClick", [this] { SetSerialBtnClick(); }); });
  connect(UndoConfigBtn, &QPushButton::clicked, this,
          [this] { Slot("TConfigFormHRB.UndoConfigBtnClick", [this] { UndoConfigBtnClick(); }); });
  setFixedSize(439, 188);
}

// Without expert mode the configuration group moves up into the place of the hidden serial number
// group, and the window shrinks by 54 + 4 pixels, from 188 to 130. The shrink is taken from the
// current height and true does not reverse it, so this expects one call per window.
void TConfigFormHRB::SetExpertMode(bool Profi) {
  FProfi = Profi;
  gbSerialNumberProfi->setVisible(Profi);
  if (!Profi) {
    gbConfig->move(gbConfig->x(), gbSerialNumberProfi->y());
    setFixedSize(width(), height() - gbSerialNumberProfi->height() - 4);
  }
}

void TConfigFormHRB::LoadSettings(TAppSettings& Settings) {
  LoadPosition(Settings, kConfigHRBLeft, kConfigHRBTop);
}

void TConfigFormHRB::SaveSettings(TAppSettings& Settings) {
  SavePosition(Settings, kConfigHRBLeft, kConfigHRBTop);
}

void TConfigFormHRB::ShowProcessor(TUp_ProcessorType Upp) {
  GbNickName->setVisible(Upp == upp_USB);
}

void TConfigFormHRB::SetChangeColours(bool Unchanged) {
  if (!Unchanged) MarkChanged();
  SetMarkColour(LabelSerialNumber, !Unchanged);
  SetMarkColour(NickNameEdit, !Unchanged);
}

void TConfigFormHRB::ShowConfig(const TQZ_FlashVariables& Config) {
  ShowSerialNumber(Config);
  NickNameEdit->setText(QString::fromStdString(Config.NickName));
  // A record that is not valid still fills the controls, but leaves the marks and the enabled
  // state as they were.
  if (Config.Valid) {
    SetChangeColours(true);
    EnableUI();
  }
}

void TConfigFormHRB::ShowDefaults(const TQZ_FlashVariables& Config) {
  if (TakeDefaultNickName(Config)) {
    NickNameEdit->setText(kDefaultNickName);
    SetMarkColour(NickNameEdit, true);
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
  Log(FLogId, Prefix("ClearDisplay"));
  LabelSerialNumber->clear();
  NickNameEdit->clear();
  DisableUI();
}

void TConfigFormHRB::RestoreDeviceValue(QLineEdit* edit) {
  // NickNameEdit is the only edit this form creates, so there is no need to look at which one was
  // passed.
  edit->setText(QString::fromStdString(FFlash.NickName));
}

bool TConfigFormHRB::eventFilter(QObject* watched, QEvent* event) {
  if (watched != NickNameEdit || event->type() != QEvent::KeyPress) {
    return QWidget::eventFilter(watched, event);
  }
  // Stays false unless FilterEditKey swallows the key; a false result lets the edit process the
  // key as usual.
  bool handled = false;
  Slot("TConfigFormHRB.NickNameEditKeyPress", [&] {
    handled = FilterEditKey(NickNameEdit, TKeyFilter::Name, static_cast<QKeyEvent*>(event));
  });
  return handled;
}

void TConfigFormHRB::SetSerialBtnClick() {
  TSerialNumberRequest request;
  AskSerialNumber(request);
}
