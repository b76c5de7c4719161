// The HRB configuration editor: an HRB device's configuration is its nick
// name and serial number only. Follows the ESP editor's rules: changes are
// marked red, the record to write carries a bit for what differs.
#pragma once

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>
#include <string>

#include "config_form_esp.h"
#include "flash_variables.h"
#include "uploader_records.h"

class TAppSettings;

class TConfigFormHRB : public QWidget {
 public:
  explicit TConfigFormHRB(QWidget* parent = nullptr);

  void SetLogId(int LogId) { FLogId = LogId; }
  void SetExpertMode(bool Profi);
  void LoadSettings(TAppSettings& Settings);
  void SaveSettings(TAppSettings& Settings);
  void UpdateCaption(const std::string& DeviceName, TUp_ProcessorType Upp);
  void SetConfig(const TQZ_FlashVariables& Config);
  // Raises EConvertError for a serial number that does not convert
  // (CheckInvalidInputs first); the caller's slot reports it.
  void GetConfig(TQZ_FlashVariables& Config);
  void CheckInvalidInputs(std::string& ErrText);
  void ClearDisplay();
  void DisableUI();
  void EnableUI();
  void ShowConfig(const TQZ_FlashVariables& Config);

  bool Changed() const { return FChanged; }
  const TQZ_FlashVariables& Flash() const { return FFlash; }

  void SetSerialBtnClick();
  void UndoConfigBtnClick();

  // The serial-number dialog (its password is not used here); unset,
  // "Change" does nothing but log.
  TSerialNumberDialog SerialNumberDialog;

  QGroupBox *GbNickName, *gbSerialNumberProfi, *gbConfig;
  QLineEdit* NickNameEdit;
  QLabel* Label3;
  QLabel* LabelSerialNumber;
  QPushButton *SetSerialBtn, *UndoConfigBtn, *WriteConfigBtn;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void MarkChanged();
  void MarkUnchanged();
  void SetChangeColours(bool Unchanged);

  TQZ_FlashVariables FFlash;
  bool FChanged = false;
  QPalette FBasePalette;
  std::string FBaseCaption;
  int FLogId = 0;
  std::string FSerialText;
  TUp_ProcessorType FUpp = upp_USB;
  bool FProfi = false;
};
