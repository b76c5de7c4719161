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

#include "config_model.h"
#include "flash_variables.h"
#include "uploader_records.h"

class TAppSettings;

// What "Change" (serial number) hands to the serial-number dialog and gets
// back from it. In: the shown serial number, and the shown password text,
// which (when not empty) the dialog puts into its password input after its
// "Default" box has derived one from the serial number. Out, when the
// dialog ends with OK: both values. The HRB editor uses only the serial
// number.
struct TSerialNumberRequest {
  std::string SerialNumber;
  std::string Password;
  uint32_t NewSerialNumber = 0;
  uint32_t NewPassword = 0;
};
// Shows the serial-number dialog; true only for OK.
using TSerialNumberDialog = std::function<bool(TSerialNumberRequest&)>;

// The change colour of the configuration editors: red text, or the
// toolkit's own colour.
void SetMarkColour(QWidget* w, bool red);

// The key filters of the editors' edits. They judge the keys that type a
// character (as the original's key press events do); navigation and editing
// keys without one pass.
enum class TKeyFilter { Hex, IP, Name, Number };
enum class TKeyVerdict { Pass, Accept, Drop, Comma, Escape };
TKeyVerdict FilterKey(TKeyFilter filter, const QKeyEvent& key);

// Chooses the export (save) or import file; empty when cancelled.
using TIniFileChooser = std::function<std::string(bool save)>;

class TConfigFormESP : public QWidget {
 public:
  explicit TConfigFormESP(QWidget* parent = nullptr);

  void SetLogId(int LogId);
  void SetExpertMode(bool Profi);
  void LoadSettings(TAppSettings& Settings);
  void SaveSettings(TAppSettings& Settings);
  void UpdateCaption(const std::string& DeviceName, TUp_ProcessorType Upp);
  void SetFirmwareVersion(int Version);
  void SetConfig(const TQZ_FlashVariables& Config);
  void SetPartnerConfig(const TQZ_FlashVariables& Config) { FPartnerFlash = Config; }
  // Raises EConvertError for a text that does not convert (CheckInvalidInputs
  // first); the caller's slot reports it.
  void GetConfig(TQZ_FlashVariables& Config);
  void CheckInvalidInputs(std::string& ErrText);
  void DisableUI();
  void EnableUI();
  void ClearDisplay();
  void ShowConfig(const TQZ_FlashVariables& Config);
  void ShowHardFeatures(const TQZ_FlashVariables& Config);

  bool Changed() const { return FChanged; }
  bool ClearAllPending() const { return FClearAll; }
  const TQZ_FlashVariables& Flash() const { return FFlash; }
  const TQZ_FlashVariables& PartnerFlash() const { return FPartnerFlash; }
  // The controls' values as the model sees them.
  TConfigESPView View() const;
  // Whether a control shows its text in the change colour.
  static bool IsMarked(const QWidget* w);

  // Buttons.
  void ClearConfig();
  void ClearHWBtnClick();
  void ForceBtnClick();
  void UndoConfigBtnClick();
  void SetSerialBtnClick();
  void WriteIniBtnClick();
  void ReadIniBtnClick();

  // The serial-number dialog; unset, "Change" does nothing but log.
  TSerialNumberDialog SerialNumberDialog;
  // The file dialogs of Read INI and Write INI (replaceable by tests).
  TIniFileChooser ChooseIniFile;

  // Controls, named as the rest of the program refers to them.
  QGroupBox *gbSerialNumberProfi, *gbPassword, *gbIP, *gbCAN, *GbHard24_31, *GbRefClock, *gbSerial,
      *GbPPI, *GbNickName, *GbHardFeatureProfi, *GbHard0_7, *gbCustomerProfi, *gbReservedProfi,
      *gbConfig;
  QLabel *LabelSerialNumber, *LabelPasswordHint, *LabelIpAddress, *LabelSubnetmask, *LabelGateway;
  QPushButton* SetSerialBtn;
  QLineEdit* PasswordEdit;
  QRadioButton *RbDynamicIP, *RbStaticIP, *RbHardDefault, *RbHardUser;
  QLineEdit *HostNameEdit, *IpAddressEdit, *SubnetmaskEdit, *GatewayEdit, *CANRxIDEdit,
      *CANTxIDEdit, *BaudRateEdit, *PPIoffsetEdit, *NickNameEdit, *HardFeature32Edit, *CustomerEdit,
      *NVSInt9Edit, *NVSString1Edit;
  QCheckBox *cbCANRxExtended, *cbCANTxExtended, *CbPPIuser;
  std::array<QCheckBox*, 8> HardBoxes;  // Cb_0x01 .. Cb_0x80: box i is bit i
  QComboBox *ComboHardMode, *ComboHardIntervall, *ComboRefClock, *comboPPIInterval;
  std::array<QLabel*, 5> NVSIntLbl;  // NVSInt11Lbl .. NVSInt15Lbl
  QPushButton *ClearHWBtn, *UndoConfigBtn, *WriteConfigBtn, *ReadIniBtn, *WriteIniBtn, *ClearBtn,
      *ForceBtn;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildControls();
  void Connect();
  void Slot(const char* where, const std::function<void()>& body);
  void ApplyView(const TConfigESPView& v);
  void ApplyHardView(const TConfigESPView& v);
  void MarkChanged();
  void MarkUnchanged();
  void SetChangeColours(bool Unchanged);
  void SetColour(QWidget* w, bool red);
  void CheckBoxClick(QCheckBox* box);
  void RbIPClick(QRadioButton* rb);
  void RbHardClick(QRadioButton* rb);
  void ColourIPRadios();
  bool KeyPress(QLineEdit* edit, TKeyFilter filter, QKeyEvent* key);
  void RestoreDeviceValue(QLineEdit* edit);
  void SetAddressInputsEnabled(bool on);
  void LogBounds(const std::string& prefix);

  TQZ_FlashVariables FFlash;
  TQZ_FlashVariables FPartnerFlash;
  bool FClearAll = false;
  bool FChanged = false;
  std::array<QAbstractButton*, 14> FBoxes{};
  QPalette FBasePalette;
  std::string FBaseCaption;
  int FLogId = 0;
  std::string FPendingLog;
  bool FProfi = false;
  TUp_ProcessorType FUpp = upp_USB;
  std::string FSerialText;
  std::vector<std::pair<QLineEdit*, TKeyFilter>> FFiltered;
};
