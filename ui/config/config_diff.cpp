/*
 * Compares two configuration records value by value and collects, for each value that differs, a
 * row of texts and its bit in the mask. CompareConfigs works through two local helpers, one for
 * 32-bit numbers and one for strings, and the order of the calls is the order of the rows. Equal
 * records give no rows and a mask of 0.
 */
#include "config_diff.h"

#include "config_model.h"

const char* const kMaskedPassword = "********";

TConfigDiff CompareConfigs(const TQZ_FlashVariables& me, const TQZ_FlashVariables& partner) {
  TConfigDiff d;
  auto number = [&d](const char* name, uint32_t a, uint32_t b, int32_t bit) {
    if (a == b) return;
    d.Rows.push_back({name, Hex8(a), Hex8(b)});
    d.Mask |= bit;
  };
  auto text = [&d](const char* name, const std::string& a, const std::string& b, int32_t bit) {
    if (a == b) return;
    d.Rows.push_back({name, a, b});
    d.Mask |= bit;
  };
  // Keeps the bit pattern of a signed field, so -1 reaches the number helper as 4294967295.
  auto u = [](int32_t v) { return static_cast<uint32_t>(v); };
  number("SerialNumber", u(me.SerialNumber), u(partner.SerialNumber), cm_SerialNumber);
  // Handled apart from the text helper, which would put both passwords into the row in plain text.
  if (me.Password != partner.Password) {
    d.Rows.push_back({"Password", kMaskedPassword, kMaskedPassword});
    d.Mask |= cm_Password;
  }
  text("IPAddress", me.IpAddress, partner.IpAddress, cm_IpAddress);
  text("Subnetmask", me.Subnetmask, partner.Subnetmask, cm_Subnetmask);
  text("Gateway", me.Gateway, partner.Gateway, cm_Gateway);
  number("HardFeature32", me.HardFeature32, partner.HardFeature32, cm_HardFeature);
  number("CANTxID", me.CANTxID, partner.CANTxID, cm_CANTxID);
  number("CANRxID", me.CANRxID, partner.CANRxID, cm_CANRxID);
  number("Customer", u(me.Customer), u(partner.Customer), cm_Customer);
  number("ReservedInt9", u(me.ReservedInt9), u(partner.ReservedInt9), cm_ReservedInt9);
  number("PPI", u(me.PPI), u(partner.PPI), cm_PPI);
  number("FPGA", u(me.FPGA), u(partner.FPGA), cm_FPGA);
  number("i12", u(me.i12), u(partner.i12), cm_i12);
  number("i13", u(me.i13), u(partner.i13), cm_i13);
  number("i14", u(me.i14), u(partner.i14), cm_i14);
  number("i15", u(me.i15), u(partner.i15), cm_i15);
  text("NickName", me.NickName, partner.NickName, cm_NickName);
  text("ReservedString1", me.ReservedString1, partner.ReservedString1, cm_ReservedString1);
  return d;
}
