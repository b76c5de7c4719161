// Identifiers of the device family that the maker supplies. The values here
// are neutral placeholders (locally administered MAC blocks) that keep the
// forms the code relies on; a product build replaces them in this one place.
#pragma once

#include <string_view>

// The maker's MAC address block: four bytes and the first hex digit of the
// fifth, with colons (13 characters). A device's MAC address is this prefix
// followed by the low 12 bits of its serial number as "D:DD".
inline constexpr std::string_view kMakerMacPrefix = "02:00:00:00:0";

// The vendor block of the ESP modules (three bytes, 8 characters), shown for
// devices whose MAC address comes from the module itself.
inline constexpr std::string_view kEspVendorMacPrefix = "06:00:00";
