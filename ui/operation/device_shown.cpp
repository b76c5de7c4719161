/*
 * Records, per processor, which parts of the window its device has filled, and hands them back as
 * a list of things to empty. The reads report in through the marking methods, and Clear later
 * collects the marks and resets them in the same step, so a second Clear does not return the same
 * labels again. Labels and editors belong to one processor at a time: claiming them for one takes
 * them from the other.
 */
#include "device_shown.h"

#include <utility>

namespace {

TUp_ProcessorType Other(TUp_ProcessorType upp) {
  return upp == upp_USB ? upp_LAN : upp_USB;
}

}  // namespace

// Without the erase, clearing the former owner would empty a label that now shows the other
// device.
void TShownDevices::Filled(TUp_ProcessorType upp, TShownLabel Label) {
  shown_[Other(upp)].Labels.erase(Label);
  shown_[upp].Labels.insert(Label);
}

void TShownDevices::FirmwareRead(TUp_ProcessorType upp, const void* Device, std::string Text) {
  shown_[upp].FirmwareDevice = Device;
  shown_[upp].FirmwareText = std::move(Text);
}

// Function bits add up over several calls, but the first non-empty reason stays and answers for
// all of them.
void TShownDevices::MarkUnable(TUp_ProcessorType upp, uint8_t Functions,
                               const std::string& Reason) {
  TDeviceShown::TUnable& u = shown_[upp].Unable;
  u.Functions |= Functions;
  if (u.Reason.empty()) u.Reason = Reason;
}

std::string TShownDevices::UnableFor(TUp_ProcessorType upp, uint8_t Function) const {
  const TDeviceShown::TUnable& u = shown_[upp].Unable;
  // Functions has eight bits; Function 2 tests the mask 4, and numbers from 8 up have no bit to
  // test.
  if (Function >= 8 || (u.Functions & (1u << Function)) == 0) return "";
  return u.Reason;
}

bool TShownDevices::EditorsShow(TUp_ProcessorType upp) {
  const bool other = shown_[Other(upp)].Editors;
  shown_[Other(upp)].Editors = false;
  shown_[upp].Editors = true;
  return other;
}

// Reader is an int so that -1 can stand for no read; a read filling its own half leaves no partner
// mark.
void TShownDevices::PartnerHalfFilled(int Reader, TUp_ProcessorType Half) {
  if (Reader == upp_USB || Reader == upp_LAN) {
    if (Reader != Half) shown_[Reader].PartnerHalf = true;
  }
}

void TShownDevices::HalfReset(TUp_ProcessorType upp) {
  shown_[Other(upp)].PartnerHalf = false;
}

// A line set by anything but its own read loses the mark, so a later Clear leaves that text alone.
void TShownDevices::StatusLineSet(TUp_ProcessorType Line, int Reader) {
  shown_[Line].StatusLine = Reader == Line;
}

void TShownDevices::StatusLinesCleared() {
  shown_[upp_USB].StatusLine = shown_[upp_LAN].StatusLine = false;
}

TShownClear TShownDevices::Clear(TUp_ProcessorType upp, TShownScope Scope) {
  TDeviceShown& s = shown_[upp];
  TShownClear c;
  c.Labels.assign(s.Labels.begin(), s.Labels.end());
  s.Labels.clear();
  c.FirmwareText = true;
  s.FirmwareDevice = nullptr;
  s.FirmwareText.clear();
  if (Scope == TShownScope::Version) return c;
  s.Unable = {};
  c.Editors = std::exchange(s.Editors, false);
  c.OwnHalf = true;
  c.PartnerHalf = std::exchange(s.PartnerHalf, false);
  // This half is being emptied, so the other processor must not clear it again later as its
  // "Partner".
  HalfReset(upp);
  c.ListLines = true;
  c.StatusLine = std::exchange(s.StatusLine, false);
  return c;
}
