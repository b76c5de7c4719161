// The HRB configuration editor: an HRB device's configuration is its nick
// name and serial number only. Follows the ESP editor's rules: changes are
// marked red, the record to write carries a bit for what differs.
#pragma once

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <string>

#include "config_editor.h"
#include "flash_variables.h"
#include "uploader_records.h"

class TAppSettings;

class TConfigFormHRB : public TConfigEditor {
 public:
  explicit TConfigFormHRB(QWidget* parent = nullptr);

  void SetExpertMode(bool Profi);
  void LoadSettings(TAppSettings& Settings);
  void SaveSettings(TAppSettings& Settings);
  void GetConfig(TQZ_FlashVariables& Config) override;
  void CheckInvalidInputs(std::string& ErrText) override;
  void ClearDisplay() override;
  void ShowConfig(const TQZ_FlashVariables& Config) override;

  void SetSerialBtnClick();

  QGroupBox *GbNickName, *gbSerialNumberProfi, *gbConfig;
  QLineEdit* NickNameEdit;
  QLabel* Label3;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void SetChangeColours(bool Unchanged) override;
  void ShowDefaults(const TQZ_FlashVariables& Config) override;
  void ShowProcessor(TUp_ProcessorType Upp) override;
  void RestoreDeviceValue(QLineEdit* edit) override;
};
