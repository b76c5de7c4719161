// An ESP processor for the simulated LAN device that sends its version as soon
// as its data connection is up, and adds nothing to the answers of commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "esp_report_builder.h"
#include "lan_device_sim.h"

class VersionOnOpen : public TLanDeviceSim::IProcessor {
 public:
  std::string DataOpened() override {
    return qz_test::EspReportBuilder(0x70).Word(0x7001).Pointer(0x100).LengthPrefixed("V").Build();
  }
  std::string CommandAccepted(const std::string&) override { return std::string(); }
  std::optional<uint32_t> LoginPassword() override { return std::nullopt; }
};
