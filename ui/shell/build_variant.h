// The three builds of the program, told apart by the application title.
#pragma once

#include <string>

struct TBuildVariant {
  bool Profi = false;      // "Profi" in the title: the expert build
  bool FpgaBuild = false;  // "FPGA" in the title: the FPGA-only build
};

// Both words are looked for, case-sensitive, independently of each other.
inline TBuildVariant BuildVariantFromTitle(const std::string& title) {
  return {title.find("Profi") != std::string::npos, title.find("FPGA") != std::string::npos};
}
