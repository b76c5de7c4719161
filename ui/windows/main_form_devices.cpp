// The main window's device lists (USB devices found, LAN devices named by
// host or address), the selection that hands the uploader its devices, the
// login check before an operation, and the reads that fill the information
// labels and the configuration editors after a selection or an operation.
#include <QSignalBlocker>

#include "config_form_diff.h"
#include "config_form_esp.h"
#include "config_form_hrb.h"
#include "device_info.h"
#include "device_lists.h"
#include "ip_input_form.h"
#include "logger.h"
#include "main_form.h"
#include "message_lines.h"
#include "network_device.h"
#include "number_forms.h"
#include "scope_exit.h"
#include "source_slots.h"
#include "usb_device.h"

namespace {

const std::string kStars(61, '*');
const char kLanMismatch[] = "Selected network connection may not match the USB device";
const char kUsbMismatch[] = "Selected USB device may not match the network connection";

std::string Question(const char* text) {
  return std::string(text) + "\r\nDo you want to continue?";
}

void SetText(QLabel* label, const std::string& text) {
  label->setText(QString::fromStdString(text));
}

}  // namespace

// The USB list.

int TMainForm::EnumUSB(bool ShowMessages) {
  Log(FLogId, kStars);
  if (ShowMessages) {
    AddMessage("Enumerate VRX2 USB devices", mk_Info);
  } else {
    Log(FLogId, "Enumerate VRX2 USB devices");
  }
  // The old list's devices are freed by the enumeration.
  DropDevice(upp_USB);
  {
    const QSignalBlocker block(ComboUsb);
    ComboUsb->clear();
  }
  const int count = FUpdater->EnumUsbDevices(ShowMessages);
  // The devices by display name: the valid ones listed, the others logged.
  std::vector<TUsbCandidate> candidates;
  for (int i = 0; i < count; ++i) {
    const TQZ_UsbDevice* d = FUpdater->GetUsbDevice(i);
    candidates.push_back({d ? d->GetDisplayName() : "", d && d->HasSerialNumber()});
  }
  const TUsbListing plan = PlanUsbListing(candidates);
  {
    const QSignalBlocker block(ComboUsb);
    for (int i : plan.Listed) {
      ComboUsb->addItem(QString::fromStdString(candidates[size_t(i)].DisplayName), i);
    }
    ComboUsb->setCurrentIndex(-1);
  }
  for (const std::string& line : plan.Invalid) LogError(FLogId, line);
  // What was found: logged, or told the user when asked to.
  if (!plan.FoundLog.empty()) {
    Log(FLogId, plan.FoundLog);
  } else if (plan.ReportIsError) {
    if (ShowMessages) {
      AddMessage(plan.Report, mk_Error);
    } else {
      LogError(FLogId, ReplaceCRLF(plan.Report, ' '));
    }
  } else if (ShowMessages) {
    AddMessage(plan.Report, mk_Note);
  } else {
    LogWarning(FLogId, plan.Report);
  }
  UpdateControls();
  return ComboUsb->count();
}

void TMainForm::SelectUsb() {
  Log(FLogId, kStars);
  Log(FLogId, "TMainForm.SelectUsb");
  const int index = ComboUsb->currentIndex();
  if (index < 0) return;
  TQZ_UsbDevice* device = FUpdater->GetUsbDevice(ComboUsb->itemData(index).toInt());
  if (!device) return;
  // Outside the expert build a device logs its commands short.
  device->SetUp().ShortCmdLog = !FProfi;
  // The same device again changes nothing.
  TQZ_BaseDevice* old = FUpdater->GetDevice(upp_USB);
  if (old == device) return;
  Log(FLogId, "TMainForm.SelectUsb old=" + GetDeviceName(old) + ", new=" + GetDeviceName(device));
  HoldUsbDevice(device);
  // A device that may not belong with the LAN one is read only when the user says so.
  if (FUpdater->CheckSameDevice() ||
      UiDialogs().YesNo(windowTitle(), QString::fromStdString(Question(kUsbMismatch)))) {
    CheckNewDevice(upp_USB);
    return;
  }
  {
    const QSignalBlocker block(ComboUsb);
    ComboUsb->setCurrentIndex(-1);
  }
  DropDevice(upp_USB);
  UpdateControls();
}

// The LAN list.

void TMainForm::EnumLAN() {
  const TStringList entries = LanEntries(FHostList, FIPList);
  const QSignalBlocker block(ComboNet);
  ComboNet->clear();
  for (const std::string& e : entries) {
    ComboNet->addItem(QString::fromStdString(e));
    Log(FLogId, "TMainForm.EnumLAN add " + e);
  }
  ComboNet->setCurrentIndex(LanSelection(entries, FHost, FIP));
}

void TMainForm::SelectLAN() {
  Log(FLogId, kStars);
  Log(FLogId, "TMainForm.SelectLAN");
  const TLanEntry entry = ParseLanEntry(ComboNet->currentText().toStdString());
  if (entry.Kind == le_New) {
    // "new": the address dialog; its entries join the lists.
    TFormIpInput* dialog = side_.IpInput;
    if (!dialog) return;
    dialog->SetIpInput(QString::fromStdString(FHost.empty() ? FIP : FHost));
    if (UiDialogs().ShowModal(*dialog) != QDialog::Accepted) {
      // The list shows the choice that still holds again, so that "new" can
      // be picked once more.
      const QSignalBlocker block(ComboNet);
      ComboNet->setCurrentIndex(LanSelection(LanEntries(FHostList, FIPList), FHost, FIP));
      return;
    }
    FHost = dialog->DeviceHost();
    FIP = dialog->DeviceIP();
    const QSignalBlocker block(ComboNet);
    if (!FHost.empty()) {
      if (AppendUnique(FHostList, FHost)) {
        ComboNet->addItem(QString::fromStdString(kHostEntryPrefix + FHost));
        Log(FLogId, "TMainForm.SelectNet add Host=" + FHost);
      }
      FSettings->WriteHostAddress(FHost, FIP);
    }
    const std::string ip_entry = kIPEntryPrefix + FIP;
    if (AppendUnique(FIPList, FIP)) ComboNet->addItem(QString::fromStdString(ip_entry));
    const int index = ComboNet->findText(QString::fromStdString(ip_entry));
    ComboNet->setCurrentIndex(index);
    Log(FLogId, "TMainForm.SelectNet index=" + std::to_string(index) + " -> " + ip_entry);
  } else if (entry.Kind == le_Host) {
    // A host: its address from the settings.
    FHost = entry.Value;
    Log(FLogId, "TMainForm.SelectDevice selected host=" + FHost + " old IP=" + FIP);
    FIP = FSettings->ReadHostAddress(FHost);
    Log(FLogId, "TMainForm.SelectDevice selected new IP=" + FIP);
  } else if (entry.Kind == le_IP) {
    // An address.
    FHost.clear();
    FIP = entry.Value;
  }
  // A new device only for another name or address.
  TQZ_BaseDevice* held = FUpdater->GetDevice(upp_LAN);
  if (!NeedNewLanDevice(held != nullptr, GetDeviceName(held), FHost, FIP)) return;
  // A new device needs a new login.
  if (!FProfi) FLoginText.clear();
  auto device = std::make_unique<TQZ_NetworkDevice>(FLogId, -1, nullptr, false, FIP, FHost);
  device->SetTimeouts(setup_.LanTimeouts);
  device->SetUp().ShortCmdLog = !FProfi;
  HoldNetDevice(std::move(device));
  // A device that may not belong with the USB one is read only when the user says so.
  if (FUpdater->CheckSameDevice()) {
    CheckNewDevice(upp_LAN);
    return;
  }
  LogWarning(FLogId, "TMainForm.SelectDevice " + ReplaceCRLF(Question(kLanMismatch), ' '));
  if (UiDialogs().YesNo(windowTitle(), QString::fromStdString(Question(kLanMismatch)))) {
    CheckNewDevice(upp_LAN);
    return;
  }
  {
    const QSignalBlocker block(ComboNet);
    ComboNet->setCurrentIndex(-1);
  }
  DropDevice(upp_LAN);
  UpdateControls();
}

void TMainForm::DropDevice(TUp_ProcessorType upp) {
  if (upp == upp_USB) {
    HoldUsbDevice(nullptr);
  } else {
    HoldNetDevice(nullptr);
  }
}

void TMainForm::HoldUsbDevice(TQZ_UsbDevice* Device) {
  if (FUpdater->GetDevice(upp_USB) == Device) return;
  ClearShownDevice(upp_USB);
  FUpdater->SetUsbDevice(Device);
}

void TMainForm::HoldNetDevice(std::unique_ptr<TQZ_NetworkDevice> Device) {
  if (!Device && !FUpdater->GetDevice(upp_LAN)) return;
  ClearShownDevice(upp_LAN);
  FUpdater->SetNetDevice(std::move(Device));
}

namespace {

// The text of a label that shows nothing of a device.
QString EmptyLabelText(const TMainForm& form, const QLabel* label) {
  return label == form.LblFpgaType || label == form.LblFpgaDeviceId ? "unknown" : "-";
}

int HeaderColumn(TUp_ProcessorType upp) {
  return upp == upp_USB ? 2 : 5;
}

TUp_ProcessorType OtherProcessor(TUp_ProcessorType upp) {
  return upp == upp_USB ? upp_LAN : upp_USB;
}

}  // namespace

void TMainForm::ShowDeviceText(TUp_ProcessorType upp, QLabel* Label, const std::string& Text) {
  SetText(Label, Text);
  shown_.Filled(upp, Label);
}

void TMainForm::ClearShownDevice(TUp_ProcessorType upp) {
  EmptyShown(upp, shown_.Clear(upp, TShownScope::Device));
}

void TMainForm::EmptyShown(TUp_ProcessorType upp, const TShownClear& Clear) {
  for (TShownLabel shown : Clear.Labels) {
    // The labels are the window's own (ShowDeviceText).
    QLabel* label = static_cast<QLabel*>(const_cast<void*>(shown));
    label->setText(EmptyLabelText(*this, label));
  }
  if (Clear.FirmwareText) ShowFirmwareLabel();
  if (Clear.Editors) ClearConfigForms();
  // Its half of the grid, and the other half where its read put the partner.
  const TUp_ProcessorType other = OtherProcessor(upp);
  for (const auto& [half, clear] : {std::pair{upp, Clear.OwnHalf}, {other, Clear.PartnerHalf}}) {
    if (!clear) continue;
    ClearProgressHalf(half);
    SetGridText(0, HeaderColumn(half), "");
  }
  if (Clear.ListLines) ListBox->DeleteTagged(upp);
  if (Clear.StatusLine) {
    const uint8_t kind = upp == upp_USB ? mk_UsbStatus : mk_LanStatus;
    const QString empty = QString::fromStdString(MessageLine("-", kind).Text);
    if (ListBox->LineCount() > upp) ListBox->ReplaceLine(upp, empty);
  }
}

std::string TMainForm::UnableReason() const {
  if (FFunction > ft_factory) return "";
  for (const TUp_ProcessorType upp : {upp_USB, upp_LAN}) {
    const bool used = upp == upp_USB ? FSubFunction != kSubLan : FSubFunction != kSubUsb;
    if (!used) continue;
    if (std::string reason = shown_.UnableFor(upp, FFunction); !reason.empty()) return reason;
  }
  return "";
}

bool TMainForm::DevicesSelected() const {
  const bool usb = FUpdater->GetDevice(upp_USB) != nullptr;
  const bool lan = FUpdater->GetDevice(upp_LAN) != nullptr;
  if (FSubFunction == kSubLan) return lan;
  if (FSubFunction == kSubUsb) return usb;
  return usb && lan;
}

int32_t TMainForm::CheckLogin() {
  int32_t result = up_NoError;
  if (FUpdater->LoginNeeded()) {
    // A login is needed: the dialog, unless a login text is held.
    Log(FLogId, "TMainForm.CheckLogin: LoginNeeded");
    if (FLoginText.empty() && side_.Login &&
        UiDialogs().ShowModal(*side_.Login) == QDialog::Accepted) {
      FLoginText = side_.Login->GetLoginToken();
    }
    if (FLoginText.empty()) {
      AddMessage("Password missing", mk_Error);
      result = up_InvalidParameter;
    }
  } else {
    // No login needed: none is held.
    FLoginText.clear();
  }
  // The uploader takes the login text (empty: none).
  FUpdater->SetPassword(FLoginText);
  return result;
}

// The device information.

void TMainForm::ClearConfigForms() {
  // A zero configuration, and the editor's caption without a device.
  for (TConfigEditor* editor : {ConfigEditor(false), ConfigEditor(true)}) {
    if (editor) editor->ClearDevice();
  }
  if (side_.ConfigDiff) side_.ConfigDiff->ClearDifferences();
}

void TMainForm::ClearDeviceInfoLabels(TUp_ProcessorType upp) {
  EmptyShown(upp, shown_.Clear(upp, TShownScope::Version));
}

void TMainForm::CheckNewDevice(TUp_ProcessorType upp) {
  const std::string processor = ProcessorTypeToStr(upp);
  if (activity_.Reading()) {
    // A dialog's or a read's own event loop must not start a second read.
    LogError(FLogId, "TMainForm.CheckNewDevice " + processor + " refused: a read runs");
    return;
  }
  usb_for_fpga_ = false;
  ReadDevice(upp);
  if (usb_for_fpga_) {
    // Only once the LAN device is closed and the window idle: the transport
    // handler drops the LAN device.
    usb_for_fpga_ = false;
    RbUSB->setChecked(true);
  }
}

void TMainForm::ReadDevice(TUp_ProcessorType upp) {
  const std::string processor = ProcessorTypeToStr(upp);
  Log(FLogId, "CheckNewDevice " + processor);
  // Nothing of the device read before stays in view under this one's name.
  ClearShownDevice(upp);
  activity_.BeginRead(bsReadDevice);
  reading_ = upp;
  const TScopeExit idle{[this] {
    reading_ = -1;
    activity_.BecomeIdle();
    UpdateControls();
  }};
  UpdateControls();
  ResetProgressColumns(upp);
  Log(FLogId, kStars);
  const bool lan = upp == upp_LAN;
  const std::string name = (lan ? ComboNet : ComboUsb)->currentText().toStdString();
  // The editors are this device's from here on, whatever they showed.
  shown_.EditorsShow(upp);
  ClearConfigForms();
  if (side_.ConfigESP) side_.ConfigESP->UpdateCaption(name, upp);
  if (side_.ConfigHRB) side_.ConfigHRB->UpdateCaption(name, upp);
  // Open the device; a failure ends the read.
  const int before = appended_messages_;
  const int32_t opened = FUpdater->OpenDevice(upp, false, true);
  if (opened != 0) {
    LogError(FLogId, "TMainForm.CheckNewDevice open failed");
    ReportReadFailure(upp, before, "Opening the device", opened);
    return;
  }
  ReadAndClose(upp, [this, upp] { return ReadOpenedDevice(upp); });
}

void TMainForm::ReadAndClose(TUp_ProcessorType upp, const std::function<bool()>& Read) {
  // The progress timer follows the uploader's read steps until the last run.
  ProgressTimer->start();
  activity_.Follow();
  // The close runs however the read ends, unless the read closed the device.
  bool closed = false;
  try {
    closed = Read();
  } catch (...) {
    activity_.EndFollow();
    FUpdater->CloseDevice(upp, true);
    throw;
  }
  activity_.EndFollow();
  if (!closed) FUpdater->CloseDevice(upp, true);
}

bool TMainForm::ReadOpenedDevice(TUp_ProcessorType upp) {
  const std::string processor = ProcessorTypeToStr(upp);
  const bool lan = upp == upp_LAN;
  // The firmware version; a device that is no VRX2 one is forgotten with its address.
  int before = appended_messages_;
  const int32_t version = FUpdater->GetDeviceFirmwareVersion(upp);
  if (version != 0) {
    LogError(FLogId,
             "TMainForm.CheckNewDevice read version failed: " + UpResultToStr(TUp_Result(version)));
    ReportReadFailure(upp, before, "Reading firmware", version);
    if (version == up_InvalidParameter) {
      // Not a VRX2 device: no operation is for it.
      shown_.MarkUnable(upp, 0x0F,
                        GetDeviceName(FUpdater->GetDevice(upp)) + " is not an VRX2 device");
      RemoveAddress(FIPList, FIP);
      FIP.clear();
      EnumLAN();
    }
    return false;
  }
  // The version information, then the configuration (through the partner when it is in
  // already).
  DisplayUpdateDeviceInfo(upp);
  if (FUpdater->IsConfigAlreadyRead(upp)) {
    Log(FLogId, "TMainForm.CheckNewDevice(" + processor + ") Configuration already read in");
    DisplayUpdateDeviceConfig(upp, true);
  } else if (!FFpgaBuild) {
    before = appended_messages_;
    const int32_t flash = FUpdater->GetDeviceFlash(upp);
    if (flash != up_NoError) {
      LogError(FLogId, "TMainForm.CheckNewDevice GetDeviceFlash failed");
      ReportReadFailure(upp, before, "Reading configuration", flash);
      return false;
    }
    DisplayUpdateDeviceConfig(upp, false);
  }
  // The FPGA function: the processor must reach its FPGA.
  if (FFunction == ft_fpga) {
    if (lan && !FUpdater->IsW5()) {
      AddMessage("VRX2-W6: No FPGA access", mk_Warning);
      shown_.MarkUnable(upp, 1u << ft_fpga, "VRX2-W6: No FPGA access");
      usb_for_fpga_ = true;
      return false;
    }
    if (FFpgaBuild && FUpdater->GetFirmwareVersionNumber(upp) < 132) {
      AddMessage("Firmware version 1.32 needed for FPGA access", mk_Warning);
      shown_.MarkUnable(upp, 1u << ft_fpga, "Firmware version 1.32 needed for FPGA access");
      return false;
    }
    ShowFpgaIDs(upp);
  }
  // The file choice follows the device.
  UpdateComboFile();
  SetFileDialogFilter();
  CheckFilename(true);
  // Processors that may belong to different devices: the user decides; No drops this one.
  if (!FUpdater->CheckSameDevice()) {
    const char* text = lan ? kLanMismatch : kUsbMismatch;
    if (!UiDialogs().YesNo(windowTitle(), QString::fromStdString(Question(text)))) {
      QComboBox* list = lan ? ComboNet : ComboUsb;
      const QSignalBlocker block(list);
      list->setCurrentIndex(-1);
      // Closed before it is dropped: a dropped device is no longer closed
      // by the uploader (and a dropped LAN device is freed).
      FUpdater->CloseDevice(upp, true);
      DropDevice(upp);
      return true;
    }
  }
  return false;
}

void TMainForm::CheckFirmwareVersion(TUp_ProcessorType upp) {
  const std::string processor = ProcessorTypeToStr(upp);
  if (activity_.Reading()) {
    LogError(FLogId, "TMainForm.CheckFirmwareVersion " + processor + " refused: a read runs");
    return;
  }
  activity_.BeginRead(bsReadVersion);
  reading_ = upp;
  const TScopeExit idle{[this] {
    reading_ = -1;
    activity_.BecomeIdle();
    UpdateControls();
  }};
  UpdateControls();
  Log(FLogId, kStars);
  Log(FLogId, "TMainForm.CheckFirmwareVersion " + processor);
  const bool lan = upp == upp_LAN;
  SetGridText(0, lan ? 5 : 2, (lan ? ComboNet : ComboUsb)->currentText().toStdString());
  ClearDeviceInfoLabels(upp);
  const int before = appended_messages_;
  const int32_t opened = FUpdater->OpenDevice(upp, false, true);
  if (opened != 0) {
    LogError(FLogId, "TMainForm.CheckFirmwareVersion open failed");
    ReportReadFailure(upp, before, "Opening the device", opened);
    return;
  }
  ReadAndClose(upp, [this, upp] {
    const int before_version = appended_messages_;
    const int32_t version = FUpdater->GetDeviceFirmwareVersion(upp);
    if (version != 0) {
      LogError(FLogId, "TMainForm.CheckFirmwareVersion read version failed: " +
                           UpResultToStr(TUp_Result(version)));
      ReportReadFailure(upp, before_version, "Reading firmware", version);
    } else {
      DisplayUpdateDeviceInfo(upp);
    }
    return false;
  });
}

void TMainForm::ReportReadFailure(TUp_ProcessorType upp, int Before, const std::string& Step,
                                  int32_t Result) {
  if (appended_messages_ != Before) return;
  AddMessage(
      ProcessorTypeToStr(upp) + ": " + Step + " failed: " + UpResultToStr(TUp_Result(Result)),
      mk_ErrorLog);
}

void TMainForm::ShowFirmwareLabel() {
  // Only the processors still held: a dropped device's firmware goes with it.
  std::vector<std::string> parts;
  for (const TUp_ProcessorType upp : {upp_USB, upp_LAN}) {
    const TDeviceShown& shown = shown_.Of(upp);
    const TQZ_BaseDevice* held = FUpdater->GetDevice(upp);
    if (held != nullptr && held == shown.FirmwareDevice) parts.push_back(shown.FirmwareText);
  }
  const QString text = QString::fromStdString(JoinFirmwareText(parts));
  if (LblFirmwareVersion->text() != text) LblFirmwareVersion->setText(text);
}

void TMainForm::ClearFirmwareLabel() {
  shown_.FirmwareRead(upp_USB, nullptr, "");
  shown_.FirmwareRead(upp_LAN, nullptr, "");
  ShowFirmwareLabel();
}

void TMainForm::ReadDevicesAgain() {
  ClearFirmwareLabel();
  if (FSubFunction != kSubLan) CheckNewDevice(upp_USB);
  if (FSubFunction != kSubUsb) CheckNewDevice(upp_LAN);
}

void TMainForm::ReadVersionsAgain() {
  ClearFirmwareLabel();
  if (FSubFunction != kSubLan) CheckFirmwareVersion(upp_USB);
  if (FSubFunction != kSubUsb) CheckFirmwareVersion(upp_LAN);
}

void TMainForm::DisplayUpdateDeviceInfo(TUp_ProcessorType upp) {
  const TUp_VersionInfo v = FUpdater->GetVersionInfo(upp);
  std::string ip = v.IP;
  // A LAN device's own address wins over the one its version names.
  if (upp == upp_LAN) {
    TQZ_BaseDevice* device = FUpdater->GetDevice(upp_LAN);
    const std::string own = device ? device->GetIP() : "";
    if (own != ip) {
      LogWarning(FLogId,
                 "TMainForm.DisplayUpdateDeviceInfo(LAN) invalid version IP=" + ip + " -> " + own);
      ip = own;
    }
  }
  // The serial number, and the MAC address from the device list.
  const std::string serial = SerialNumberText(v.SerialNumber);
  std::string mac = "-";
  TQZ_DeviceInfo info;
  if (DeviceInfoList() && DeviceInfoList()->CopyBySerial(v.SerialNumber, info)) {
    mac = DashIfEmpty(info.GetMACText());
  }
  if (FProfi) {
    // Expert build: the processor's column.
    const bool usb = upp == upp_USB;
    ShowDeviceText(upp, usb ? LblUsbSerialNumber : LblNetSerialNumber, serial);
    ShowDeviceText(upp, usb ? LblUsbFirmwareVersion : LblNetFirmwareVersion, v.FwString);
    ShowDeviceText(upp, usb ? LblUsbHW : LblNetHW, v.HardFeatureString);
    ShowDeviceText(upp, usb ? LblUsbFPGA : LblNetFPGA, v.Fpga);
    ShowDeviceText(upp, usb ? LblUsbMAC : LblNetMAC, mac);
    if (usb) ShowDeviceText(upp, LblUsbPartnerName, ip);
  } else {
    // Other builds: the common panel.
    ShowDeviceText(upp, LblSerialNumber, serial);
    ShowDeviceText(upp, LblHW, v.HardFeatureString);
    ShowDeviceText(upp, LblIP, ip);
    shown_.FirmwareRead(upp, FUpdater->GetDevice(upp), v.FwString);
    ShowFirmwareLabel();
    ShowDeviceText(upp, LblFPGA, v.Fpga);
    ShowDeviceText(upp, LblMAC, mac);
    ShowDeviceText(upp, LblFpgaHW, v.HardFeatureString);
    ShowDeviceText(upp, LblFpgaSerialNumber, serial);
    ShowDeviceText(upp, LblFpgaFirmwareVersion, v.FwString);
    ShowDeviceText(upp, LblFpgaUserCode, v.Fpga);
  }
  // The editor's rules follow the firmware version.
  if (side_.ConfigESP) side_.ConfigESP->SetFirmwareVersion(GetVersionNumber(v));
}

void TMainForm::DisplayUpdateDeviceConfig(TUp_ProcessorType upp, bool ViaPartner) {
  const std::string processor = ProcessorTypeToStr(upp);
  Log(FLogId,
      "TMainForm.DisplayUpdateDeviceConfig(" + processor + ") viaPartner=" + BoolText(ViaPartner));
  ShowPartnerName(upp);
  // The records, those of the partner processor when read through it.
  const TUp_ProcessorType from = ViaPartner ? FUpdater->GetPartnerProcessor(upp) : upp;
  TQZ_FlashVariables own = FUpdater->GetFlashVariables(from);
  const TQZ_FlashVariables partner = FUpdater->GetPartnerFlashVariables(from);
  // A following write also writes every value the two processors differ in.
  if (side_.ConfigDiff) {
    if (FlashVariablesDiffer(own, partner)) {
      side_.ConfigDiff->ShowDifferences(own, partner);
      own.ChangeMask |= side_.ConfigDiff->DiffMask;
    } else {
      side_.ConfigDiff->ClearDifferences();
    }
  }
  // The editors show them.
  if (side_.ConfigESP) {
    side_.ConfigESP->SetConfig(own);
    side_.ConfigESP->SetPartnerConfig(partner);
  }
  if (side_.ConfigHRB) side_.ConfigHRB->SetConfig(own);
  if (FFunction == ft_config) ShowConfigForms();
}

void TMainForm::ShowPartnerName(TUp_ProcessorType upp) {
  const std::string name = DashIfEmpty(FUpdater->GetPartnerName(upp));
  if (upp == upp_LAN) {
    ShowDeviceText(upp, LblNetPartnerName, name);
    return;
  }
  // USB: the partner's address, which becomes the first known address.
  ShowDeviceText(upp, LblUsbPartnerName, name);
  ShowDeviceText(upp, LblIP, name);
  if (name != "-") {
    PutAddressFirst(FIPList, name);
    Log(FLogId, "TMainForm.DisplayUpdateDeviceConfig(upp_Usb) insert IP=" + name);
    FIP = name;
    EnumLAN();
    return;
  }
  const std::string invalid = FUpdater->GetInvalidPartnerIP();
  if (invalid.empty()) return;
  LogError(FLogId, "TMainForm.DisplayUpdateDeviceConfig(upp_Usb) invalidIP=" + invalid);
  if (FSubFunction != kSubUsb &&
      ComboNet->currentText().toStdString().find(invalid) != std::string::npos) {
    AddMessage("Selected LAN IP " + invalid + " is invalid", mk_Warning);
    {
      const QSignalBlocker block(ComboNet);
      ComboNet->setCurrentIndex(-1);
    }
    DropDevice(upp_LAN);
  }
}

void TMainForm::ShowFpgaIDs(TUp_ProcessorType upp) {
  std::string device_id, user_code, type;
  if (FUpdater->GetFpgaIDs(upp, device_id, user_code, type) != up_NoError) return;
  ShowDeviceText(upp, LblFpgaDeviceId, device_id);
  ShowDeviceText(upp, upp == upp_LAN ? LblNetFPGA : LblUsbFPGA, user_code);
  ShowDeviceText(upp, LblFPGA, user_code);
  ShowDeviceText(upp, LblFpgaUserCode, user_code);
  ShowDeviceText(upp, LblFpgaType, type);
}

void TMainForm::CheckNewConfig() {
  // What the written configuration makes of the device: its USB name and its LAN address.
  const std::unique_ptr<TStringList> names = FUpdater->GetConfigHostAndIP();
  const std::string usb_name =
      DashIfEmpty(names && names->size() > 0 ? (*names)[0] : std::string());
  const std::string lan_ip = DashIfEmpty(names && names->size() > 1 ? (*names)[1] : std::string());
  // Each label is its column's (the LAN address the LAN side's too).
  Log(FLogId, "TMainForm.CheckNewConfig USB=" + usb_name);
  ShowDeviceText(upp_LAN, LblNetPartnerName, usb_name);
  const TQZ_BaseDevice* usb = FUpdater->GetDevice(upp_USB);
  const TQZ_UsbDevice* usb_device = dynamic_cast<const TQZ_UsbDevice*>(usb);
  if (usb_name != "-" && FSubFunction == kSubUsb &&
      (!usb_device || usb_device->GetDisplayName() != usb_name)) {
    EnumUSB(false);
    const int index = ComboUsb->findText(QString::fromStdString(usb_name));
    {
      const QSignalBlocker block(ComboUsb);
      ComboUsb->setCurrentIndex(index);
    }
    SelectUsb();
  }
  // The LAN address; a device that moved to it is selected and read.
  Log(FLogId, "TMainForm.CheckNewConfig LAN=" + lan_ip);
  ShowDeviceText(upp_USB, LblUsbPartnerName, lan_ip);
  ShowDeviceText(upp_LAN, LblIP, lan_ip);
  TQZ_BaseDevice* lan = FUpdater->GetDevice(upp_LAN);
  if (lan_ip != "-" && FSubFunction == kSubLan && (!lan || lan->GetIP() != lan_ip)) {
    PutAddressFirst(FIPList, lan_ip);
    Log(FLogId, "TMainForm.CheckNewConfig insert IP=" + lan_ip);
    FIP = lan_ip;
    EnumLAN();
    SelectLAN();
    return;
  }
  // Otherwise the devices are read again.
  ReadDevicesAgain();
}

void TMainForm::PartnerNotify(bool LanSender) {
  // Read through the LAN processor, the partner is the USB side.
  const int col = LanSender ? 2 : 5;
  if (grid_texts_[0][col].empty()) {
    SetGridText(0, col, "Partner");
    shown_.PartnerHalfFilled(reading_, LanSender ? upp_USB : upp_LAN);
  }
}
