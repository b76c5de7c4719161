// The ESP configuration editor as plain values: what its controls show for a
// configuration record, the record a write sends (with its change mask), the
// composed hardware-feature word and the input checks. The window only moves
// these values into and out of its widgets, so all of this is testable
// without a display.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "flash_variables.h"
#include "uploader_records.h"

// Entries of the editor's lists.
constexpr int kHardModeCount = 6;        // ComboHardMode
constexpr int kIntervalCount = 14;       // ComboHardIntervall, comboPPIInterval
constexpr int kRefClockCount = 3;        // ComboRefClock
constexpr int kNoEntry = -1;             // a list without a chosen entry
constexpr int kDefaultHardMode = 1;      // "Phase average"
constexpr int kDefaultHardInterval = 9;  // "   1 s"
constexpr size_t kMaxNameBytes = 40;     // the device's string items
constexpr uint32_t kDefaultBaudRate = 115200;
extern const char* const kDefaultNickName;  // "QZ-VRX2"

// The values of the editor's controls. Texts are what the edits hold; list
// indexes are kNoEntry when no entry is chosen.
struct TConfigESPView {
  std::string SerialNumber;  // LabelSerialNumber
  bool PasswordEnabled = false;
  std::string Password;
  std::string IpAddress, Subnetmask, Gateway;
  std::string CANRxID, CANTxID;
  bool CANRxExtended = false, CANTxExtended = false;
  std::string BaudRate;
  std::string HostName, NickName;
  std::array<bool, 8> HardBits{};  // Cb_0x01 .. Cb_0x80
  int RefClock = kNoEntry;
  bool HardUser = false;  // RbHardUser checked (else RbHardDefault)
  int HardMode = kNoEntry, HardInterval = kNoEntry;
  std::string HardFeature32;
  std::string Customer, NVSInt9, NVSString1;
  bool PPIUser = false;
  int PPIInterval = kNoEntry;
  std::string PPIOffset;
  std::array<std::string, 5> ReadOnly;  // FPGA, i12 .. i15
};

// The value texts: 8 upper-case hexadecimal digits; decimal.
std::string Hex8(uint32_t value);
// "$" + text read as a 32-bit integer: 1 to 8 significant hexadecimal digits.
bool TryReadHex(const std::string& text, uint32_t& value);
uint32_t ReadHex(const std::string& text);     // raises EConvertError
int32_t ReadDecimal(const std::string& text);  // raises EConvertError

// The hardware part of ShowConfig: the eight boxes (0xFF in the low byte
// unchecks all), reference clock, start condition and the 32-bit edit.
void ShowHardFeatureValues(const TQZ_FlashVariables& config, TConfigESPView& view);
// ShowConfig's values: `config` is shown; the PPI controls and the read-only
// labels show `device` (the editor's FFlash).
void ShowConfigValues(const TQZ_FlashVariables& config, const TQZ_FlashVariables& device,
                      TConfigESPView& view);

uint8_t GetHardBits(const TConfigESPView& view);
// The hardware word to write. An edited 32-bit text wins; otherwise the
// device's word is kept and only the parts whose controls differ from what
// the device's word shows are replaced: the low byte by the boxes, bits 16-17
// by the reference-clock list, the start-condition byte by its controls.
uint32_t GetHardFeature32(const TConfigESPView& view, const TQZ_FlashVariables& device);

// The record a write sends, with a change-mask bit for every value that
// differs from `device` and the device record's own mask (the differences to
// the partner) added. Raises EConvertError for a text that does not convert.
// `no_changes` is set when the mask ends up 0.
TQZ_FlashVariables BuildConfig(const TConfigESPView& view, const TQZ_FlashVariables& device,
                               TUp_ProcessorType upp, bool clear_all, int log_id, bool& no_changes);

// The edits a failed check can focus.
enum class TConfigField : uint8_t {
  None,
  Password,
  IpAddress,
  Subnetmask,
  Gateway,
  CANRxID,
  CANTxID,
  HardFeature32,
  BaudRate,
  Customer,
  NVSInt9,
  PPIOffset,
  Name,  // HostNameEdit on the LAN processor, else NickNameEdit
  NVSString1,
};

// The PPI offset rule: below 19999 and below the limit of the interval.
bool PPIOffsetAllowed(uint32_t offset_ms, int interval_index);

struct TConfigCheckResult {
  std::string ErrText;
  TConfigField Focus = TConfigField::None;
};
// The input checks before a write, in their order; `ppi_shown` is false
// while firmware before 1.14 hides the PPI group.
TConfigCheckResult CheckConfigInputs(const TConfigESPView& view, const TQZ_FlashVariables& device,
                                     TUp_ProcessorType upp, bool clear_all, bool ppi_shown,
                                     int log_id);

// A nick name of a-z, A-Z, 0-9 and "-" only.
bool IsNickNameText(const std::string& text);
// SetConfig's rule: an empty name or one beginning "a0123456789" is replaced
// by the default.
bool NeedsDefaultNickName(const std::string& name);

// The ESP editor's serial group for a record it is given: shown with the
// serial feature of the device's record or in the expert build, with the
// record's baud rate, or the default rate (shown as a change) when the record
// has none.
struct TSerialGroupView {
  bool Shown = false;
  int32_t BaudRate = 0;    // when shown
  bool Defaulted = false;  // the default rate stands in for none
};
TSerialGroupView SerialGroupView(const TQZ_FlashVariables& Config, const TQZ_FlashVariables& Device,
                                 bool Profi);

// The HRB editor's two values.
TQZ_FlashVariables BuildConfigHRB(const std::string& serial_text, const std::string& nick_name,
                                  const TQZ_FlashVariables& device, int log_id, bool& no_changes);
// Its checks: the serial number reads as hexadecimal, a changed nick name as
// in the ESP editor.
std::string CheckConfigInputsHRB(const std::string& serial_text, const std::string& nick_name,
                                 const TQZ_FlashVariables& device, int log_id);
