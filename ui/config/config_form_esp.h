// The ESP configuration editor: shows one processor's stored configuration,
// lets the user edit it, checks the inputs and builds the record to write.
// The values and rules live in config_model.h; this window moves them into
// and out of its controls and colours what differs from the device.
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QWidget>
#include <array>
#include <functional>
#include <string>

#include "config_editor.h"
#include "config_model.h"
#include "flash_variables.h"
#include "uploader_records.h"

class TAppSettings;

// Chooses the export (save) or import file; empty when cancelled.
using TIniFileChooser = std::function<std::string(bool save)>;

class TConfigFormESP : public TConfigEditor {
 public:
  explicit TConfigFormESP(QWidget* parent = nullptr);

  void SetExpertMode(bool Profi);
  void LoadSettings(TAppSettings& Settings);
  void SaveSettings(TAppSettings& Settings);
  void SetFirmwareVersion(int Version);
  void SetPartnerConfig(const TQZ_FlashVariables& Config) { FPartnerFlash = Config; }
  void GetConfig(TQZ_FlashVariables& Config) override;
  // Also puts the focus on the first edit in error.
  void CheckInvalidInputs(std::string& ErrText) override;
  void ClearDisplay() override;
  void ShowConfig(const TQZ_FlashVariables& Config) override;
  void ShowHardFeatures(const TQZ_FlashVariables& Config);

  bool ClearAllPending() const { return FClearAll; }
  const TQZ_FlashVariables& PartnerFlash() const { return FPartnerFlash; }
  // The controls' values as the model sees them.
  TConfigESPView View() const;

  // Buttons.
  void ClearConfig();
  void ClearHWBtnClick();
  void ForceBtnClick();
  void SetSerialBtnClick();
  void WriteIniBtnClick();
  void ReadIniBtnClick();

  // The file dialogs of Read INI and Write INI (replaceable by tests).
  TIniFileChooser ChooseIniFile;

  // Controls, named as the rest of the program refers to them.
  QGroupBox *gbSerialNumberProfi, *gbPassword, *gbIP, *gbCAN, *GbHard24_31, *GbRefClock, *gbSerial,
      *GbPPI, *GbNickName, *GbHardFeatureProfi, *GbHard0_7, *gbCustomerProfi, *gbReservedProfi,
      *gbConfig;
  QLabel *LabelPasswordHint, *LabelIpAddress, *LabelSubnetmask, *LabelGateway;
  QLineEdit* PasswordEdit;
  QRadioButton *RbDynamicIP, *RbStaticIP, *RbHardDefault, *RbHardUser;
  QLineEdit *HostNameEdit, *IpAddressEdit, *SubnetmaskEdit, *GatewayEdit, *CANRxIDEdit,
      *CANTxIDEdit, *BaudRateEdit, *PPIoffsetEdit, *NickNameEdit, *HardFeature32Edit, *CustomerEdit,
      *NVSInt9Edit, *NVSString1Edit;
  QCheckBox *cbCANRxExtended, *cbCANTxExtended, *CbPPIuser;
  std::array<QCheckBox*, 8> HardBoxes;  // Cb_0x01 .. Cb_0x80: box i is bit i
  QComboBox *ComboHardMode, *ComboHardIntervall, *ComboRefClock, *comboPPIInterval;
  std::array<QLabel*, 5> NVSIntLbl;  // NVSInt11Lbl .. NVSInt15Lbl
  QPushButton *ClearHWBtn, *ReadIniBtn, *WriteIniBtn, *ClearBtn, *ForceBtn;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void SetChangeColours(bool Unchanged) override;
  void ShowDefaults(const TQZ_FlashVariables& Config) override;
  void ShowProcessor(TUp_ProcessorType Upp) override;
  void RestoreDeviceValue(QLineEdit* edit) override;

 private:
  void BuildControls();
  void Connect();
  void ApplyView(const TConfigESPView& v);
  void ApplyHardView(const TConfigESPView& v);
  void SetColour(QWidget* w, bool red) { SetMarkColour(w, red); }
  void CheckBoxClick(QCheckBox* box);
  void RbIPClick(QRadioButton* rb);
  void RbHardClick(QRadioButton* rb);
  void ColourIPRadios();
  QString DeviceText(const QLineEdit* edit) const;
  void SetAddressInputsEnabled(bool on);
  void LogBounds(const std::string& prefix);

  TQZ_FlashVariables FPartnerFlash;
  bool FClearAll = false;
  std::array<QAbstractButton*, 14> FBoxes{};
  std::vector<std::pair<QLineEdit*, TKeyFilter>> FFiltered;
};
