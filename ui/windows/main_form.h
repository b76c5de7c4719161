// The main window: its fields and controls (laid out in main_form_layout.cpp),
// its creation (FormCreate), its start-up routine (LosGehts), its closing and
// destruction, the message list and status lines (AddMessage), and the menu
// (MenuClick).
#pragma once

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QRadioButton>
#include <QTableWidget>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "activity_state.h"
#include "app_settings.h"
#include "build_variant.h"
#include "device_shown.h"
#include "file_name_rules.h"
#include "helpers.h"
#include "main_thread_hand_over.h"
#include "message_list.h"
#include "network_device.h"
#include "operation_state.h"
#include "progress_grid.h"
#include "qt_uploader_window.h"
#include "ui_dialogs.h"
#include "uploader.h"
#include "window_placement.h"
#include "window_placer.h"

class TMessagesForm;
class TFormAbout;
class TConfigEditor;
class TConfigFormDiff;
class TConfigFormESP;
class TConfigFormHRB;
class TFormIpInput;
class TFormLogin;
class TFormSerialNumber;

// The program's other windows, which the main window places, fills, shows
// and closes. Any may be absent (tests leave out what they do not need).
struct TSideWindows {
  TMessagesForm* Messages = nullptr;
  TFormAbout* About = nullptr;
  TConfigFormDiff* ConfigDiff = nullptr;
  TConfigFormESP* ConfigESP = nullptr;
  TConfigFormHRB* ConfigHRB = nullptr;
  TFormIpInput* IpInput = nullptr;
  TFormLogin* Login = nullptr;
  TFormSerialNumber* SerialNumber = nullptr;
};

// What the program hands the main window at its creation; tests give their
// own directory and title.
struct TMainFormSetup {
  std::string Title;
  std::string ExeDir;       // the program's directory; empty: the executable's
  std::string ProgramPath;  // shown in the log header; empty: the executable's
  std::string AppName = "QZ_VRX2_FirmwareUploader";
  TLanTimeouts LanTimeouts;  // of every LAN device the window makes
};

class TMainForm : public QMainWindow {
 public:
  static constexpr const char* kVersion = "1.0.0";
  static constexpr const char* kDate = "2026-07-30";
  static constexpr int kDesignWidth = 700;
  static constexpr int kDesignHeight = 628;
  static constexpr double kDesignDpi = 96.0;
  // How often a deferred close asks whether the operation has ended.
  static constexpr int kClosePollMs = 50;

  // Runs FormCreate.
  explicit TMainForm(const TMainFormSetup& setup, QWidget* parent = nullptr);
  // Runs FormDestroy.
  ~TMainForm() override;

  // The side windows the main window places, fills and closes. Wires the
  // editors' serial-number dialog and makes them the configuration source.
  void SetSideWindows(const TSideWindows& Windows);
  void SetSideWindows(TMessagesForm* messages, TFormAbout* about) {
    SetSideWindows(TSideWindows{messages, about});
  }
  const TSideWindows& SideWindows() const { return side_; }
  int LogId() const { return FLogId; }
  int StreamLogId() const { return FStreamLogId; }

  void LosGehts();
  void SaveSettings();
  // Callable from any thread; returns after the main thread has shown it
  // (or at once, unshown, once the window is going).
  void AddMessage(const std::string& Text, uint8_t Kind);
  void ClearMessages();
  void MenuClick(QAction* Sender);
  void UsbRegister();
  void UsbUnregister();
  void FunctionClick();
  void SelectDeviceClick();
  // Shows the configuration editor that fits the selected device.
  void ShowConfigForms();

  // The device lists and the device information (main_form_devices.cpp).
  int EnumUSB(bool ShowMessages);
  void EnumLAN();
  void CheckNewDevice(TUp_ProcessorType upp);
  void CheckFirmwareVersion(TUp_ProcessorType upp);
  void CheckNewConfig();
  void ReadDevicesAgain();
  void ReadVersionsAgain();
  void DisplayUpdateDeviceInfo(TUp_ProcessorType upp);
  void DisplayUpdateDeviceConfig(TUp_ProcessorType upp, bool ViaPartner);
  // The editors and the difference list emptied, whatever device they show.
  void ClearConfigForms();
  // The labels the device of upp filled, and its firmware text, emptied (the
  // version read after an operation: the rest it showed stays).
  void ClearDeviceInfoLabels(TUp_ProcessorType upp);
  void PartnerNotify(bool LanSender);
  bool DevicesSelected() const;
  void UpdateControls();
  const std::string& Host() const { return FHost; }
  const std::string& IP() const { return FIP; }

  // Starting and following an operation.
  void BtnStartClick();
  // The editors' "Write configuration": Start, for the configuration only.
  void WriteConfigBtnClick();
  void BtnCancelClick();
  void ProgressTimerTimer();
  void ConfigTimerTimer();
  void SelectFpgaActionClick();
  void BtnRefreshUsbClick();
  void BtnReopenClick(QObject* Sender);
  void ComboUsbChange();
  void ComboNetChange();
  void ComboFileChange();
  void ComboUsbClick();
  void ComboNetClick();
  void ComboFileClick();
  // The uploader's starters; tests put a scripted one in.
  void SetOperationStarter(std::unique_ptr<IOperationStarter> Starter) {
    starter_ = std::move(Starter);
  }
  // The write's command on the configuration editor in use (HRB editor for
  // an HRB device): its input check's error text, empty when Config holds the
  // record to write. Run by Start only, never by a timer.
  using TConfigSource = std::function<std::string(bool Hrb, TQZ_FlashVariables& Config)>;
  void SetConfigSource(TConfigSource Source) { config_source_ = std::move(Source); }

  // The progress grid.
  void SetProgressRowNames();
  void FillProgressGrid(const TUp_ProgressRows& Progress);
  void ResetProgressColumns(TUp_ProcessorType upp);
  TCellLook GridProgressDrawCell(int ACol, int ARow) const;

  // Firmware and FPGA file choice.
  void SetFileDialogFilter();
  void UpdateComboFile();
  bool CheckFilename(bool ShowMessages);
  void SelectFile();
  void BtnBrowseClick();
  void BtnFileInfoClick();

  const TUp_ProgressRows& Progress() const { return FProgress; }
  bool LastRun() const { return activity_.LastRun(); }
  const TStringList& FileExtensions() const { return FFileExtensions; }
  const TOpenFileRequest& OpenDialog() const { return FOpenDialog; }
  // The reads after the last operation's end (ra_None before any).
  TReadAgain LastReadAgain() const { return activity_.LastReadAgain(); }

  TMainThreadHandOver& HandOver() { return hand_over_; }
  TQZ_Uploader& Updater() { return *FUpdater; }
  TAppSettings& Settings() { return *FSettings; }
  const TBuildVariant& Variant() const { return variant_; }
  uint8_t Function() const { return FFunction; }
  uint8_t SubFunction() const { return FSubFunction; }
  const std::string& ExeDir() const { return FExeDir; }
  const std::string& DebugDir() const { return FDebugDir; }
  const TStringList& FileList() const { return FFileList; }
  const TStringList& HostList() const { return FHostList; }
  const TStringList& IPList() const { return FIPList; }
  const std::string& LoginPassword() const { return default_password_; }
  const std::string& LoginText() const { return FLoginText; }
  uint8_t Busy() const { return activity_.Busy(); }
  bool CloseDeferred() const { return activity_.CloseDeferred(); }

  // Layout (names as the rest of the window refers to them).
  QGroupBox* GbFunction;
  QRadioButton *RbFirmware, *RbConfig, *RbFpga, *RbFactory;
  QWidget* PnlSub;
  QRadioButton *RbBoth, *RbUSB, *RbLAN;
  QGroupBox* GbDevice;
  QWidget *PnlUsb, *PnlLan;
  QComboBox *ComboUsb, *ComboNet;
  QPushButton *BtnRefreshUsb, *BtnReopenUsb, *BtnReopenLan;
  QGroupBox* GbDeviceInfo;
  QWidget *PnlInfoProfi, *PnlDeviceInfo, *PnlInfoFPGA;
  // The information labels (all show "-" when empty).
  QLabel *LblUsbSerialNumber, *LblUsbHW, *LblUsbPartnerName, *LblUsbFirmwareVersion, *LblUsbFPGA,
      *LblUsbMAC;
  QLabel *LblNetSerialNumber, *LblNetHW, *LblNetPartnerName, *LblNetFirmwareVersion, *LblNetFPGA,
      *LblNetMAC;
  QLabel *LblSerialNumber, *LblHW, *LblIP, *LblFirmwareVersion, *LblFPGA, *LblMAC;
  QLabel *LblFpgaHW, *LblFpgaSerialNumber, *LblFpgaFirmwareVersion;
  QGroupBox* GbFpga;
  QLabel *LblFpgaType, *LblFpgaDeviceId, *LblFpgaCodeCaption, *LblFpgaUserCode;
  QCheckBox *CbFpgaErase, *CbFpgaProgram, *CbFpgaVerify;
  QGroupBox* GbFile;
  QComboBox* ComboFile;
  QPushButton* BtnBrowse;
  QWidget* PnlFileFpga;
  QPushButton* BtnFileInfo;
  QLabel *LblFileFPGAtype, *LblFileDeviceID, *LblFileUserCode;
  QGroupBox* GbProgress;
  QLabel *LblUsbHeading, *LblLanHeading;
  QTableWidget* GridProgress;
  QWidget* PnlAction;
  QPushButton *BtnStart, *BtnCancel;
  QGroupBox* GbMessages;
  TMessageList* ListBox;
  QTimer *ProgressTimer, *ConfigTimer;
  QMenu *File1, *Window1, *Help1;
  QAction *cmdExit, *cmdShowConfig, *cmdShowFpgaMessages, *cmdDebugLog, *cmdDebugStream,
      *cmdDebugErrorOnly, *N1, *cmdAbout;
  QString FileDialogDirectory;

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void BuildLayout();
  void BuildMenu();
  void ConnectOperationControls();
  void FormCreate();
  // On the main thread: the steps of AddMessage.
  void ShowMessage(const std::string& Text, uint8_t Kind);
  void OpenDebugLog(int log_id, const std::string& file_name);
  void DebugMonitors();
  // The engine's workers run. A close meanwhile is asked, cancels them and
  // is carried out once they have ended (the engine must not be freed under
  // its workers); activity_ holds the rule.
  bool OperationRunning();
  // Asks activity_ whether a deferred close is due.
  void PollDeferredClose();
  void ShowAbout();
  // The start-up places the windows: the main window on its monitor, the side
  // windows beside its frame, each inside the work area of its screen.
  void PlaceWindows();
  // Shows a side window (of side_) wholly on its screen.
  void ShowSideWindow(QWidget* Window);
  // Operation helpers.
  TFileChoice CurrentFileChoice() const;
  void ClearFileSelection();
  void SetGridText(int Row, int Col, const std::string& Text);
  void SetIndicator(QWidget* Panel, bool On);
  bool DeviceConnected(TUp_ProcessorType upp) const;
  void ReadAgain(TReadAgain What);
  // The engine's poll, asked until it frees no more finished workers.
  bool WorkersRunning();
  int32_t CheckLogin();
  // Device selection of the device lists; these join with the lists.
  void SelectUsb();
  void SelectLAN();
  void DropDevice(TUp_ProcessorType upp);
  // The uploader's devices change only here: what the device before put in
  // view goes first.
  void HoldUsbDevice(TQZ_UsbDevice* Device);
  void HoldNetDevice(std::unique_ptr<TQZ_NetworkDevice> Device);
  // Everything the device of upp put in view goes: the labels it filled,
  // its firmware text, the editors' contents and caption and the
  // difference list when they show it, its half of the grid (and the
  // partner's half its read filled), its status line, the list lines its
  // reads gave, and what it was found unable for. Run by every path that
  // drops a device or starts reading another.
  void ClearShownDevice(TUp_ProcessorType upp);
  // Empties what a clear of shown_ hands back.
  void EmptyShown(TUp_ProcessorType upp, const TShownClear& Clear);
  // A label showing what the device of upp gave (ClearShownDevice empties it).
  void ShowDeviceText(TUp_ProcessorType upp, QLabel* Label, const std::string& Text);
  // The window's copy of the rows of upp emptied, the grid's texts refilled.
  void ClearProgressHalf(TUp_ProcessorType upp);
  // Empties the whole message list (status lines included).
  void ClearMessageList();
  // What the window has found a selected device unable for, for the chosen
  // function and transport: the reason it gave, empty when none.
  std::string UnableReason() const;
  // Gives the information labels their names (built as rows of panels).
  void BindInfoLabels();
  // Steps of the device information display.
  // CheckNewDevice without its guard, and its reads once the device is
  // open (true when the device was closed there).
  void ReadDevice(TUp_ProcessorType upp);
  bool ReadOpenedDevice(TUp_ProcessorType upp);
  // Runs Read on the opened device of upp under the progress timer, then
  // closes it with the splash (unless Read answers that it closed it).
  void ReadAndClose(TUp_ProcessorType upp, const std::function<bool()>& Read);
  void ShowPartnerName(TUp_ProcessorType upp);
  void ShowFpgaIDs(TUp_ProcessorType upp);
  // The HRB or the ESP editor, and the one the selected device uses.
  TConfigEditor* ConfigEditor(bool Hrb) const;
  TConfigEditor* ConfigEditorInUse() const;
  // The editors and the difference window.
  void CloseConfigForms();
  // Restores the radio buttons to FFunction / FSubFunction without running
  // their handlers.
  void ShowFunctionButtons();
  std::string BuiltInSuffix() const;
  // A read step of upp that failed with Result; unless a message line came
  // since Before (a count of appended message lines) it leaves one.
  void ReportReadFailure(TUp_ProcessorType upp, int Before, const std::string& Step,
                         int32_t Result);
  // The common firmware label from the firmware read of each held processor.
  void ShowFirmwareLabel();
  void ClearFirmwareLabel();

  TMainFormSetup setup_;
  TBuildVariant variant_;
  bool& FProfi = variant_.Profi;
  bool& FFpgaBuild = variant_.FpgaBuild;
  int FLogId = -1;
  int FStreamLogId = -1;
  std::unique_ptr<TQtUploaderWindow> engine_window_;  // the engine's way to the window
  std::unique_ptr<TQZ_Uploader> FUpdater;
  std::unique_ptr<TAppSettings> FSettings;
  std::string FExeDir;
  std::string FDebugDir;
  TStringList FFileExtensions;
  TStringList FFileList;
  TStringList FHostList;
  TStringList FIPList;
  std::string FHost;
  std::string FIP;
  int FCurrentDPI = 96;
  double factor_ = 1.0;
  uint8_t FFunction = ft_firmware;
  uint8_t FSubFunction = 0;
  // What the window is doing: busy state, last run, reads after an operation.
  TActivityState activity_;
  std::string FLoginText;
  std::string default_password_;  // the expert build's default login password
  bool hotplug_registered_ = false;
  QTimer* close_timer_;              // runs while a close is deferred
  TWindowPlacer* placer_ = nullptr;  // a child of the window
  // The window's copy of the progress rows and the grid's texts.
  TUp_ProgressRows FProgress{};
  TGridTexts grid_texts_{};
  bool FCheckingFile = false;
  TQZ_FlashVariables FWriteConfig;
  TOpenFileRequest FOpenDialog;
  std::unique_ptr<IOperationStarter> starter_;
  TConfigSource config_source_;
  // A LAN read for the FPGA update found a board without FPGA access: the
  // USB side is chosen once the read has ended.
  bool usb_for_fpga_ = false;
  int appended_messages_ = 0;  // message lines appended to the list so far
  // What each processor's device put in view, its firmware text (shown only
  // while the device it was read from is held) and what it was found unable
  // for. `reading_` is the processor whose read runs (-1: none); the list
  // lines and status lines that come meanwhile are that device's.
  int reading_ = -1;
  TShownDevices shown_;
  TSideWindows side_;
  TMessagesForm*& messages_form_ = side_.Messages;
  TFormAbout*& about_form_ = side_.About;
  TMainThreadHandOver hand_over_;
};
