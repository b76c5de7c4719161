/*
 * Derives from one file choice the filter of the open dialog, the extensions to list, whether a
 * found file is listed, and whether a chosen name fits the device. The extensions from
 * FileExtensionsFor are meant to be passed on to FileListed and CheckFileNameRules, which look
 * them up in lower case with their dot. Names are lowered before they are compared, so case does
 * not matter. Filters are written as "name|patterns" pairs, which PlatformFilterText converts for
 * the dialog.
 */
#include "file_name_rules.h"

#include <algorithm>
#include <filesystem>

#include "operation_state.h"

namespace {

// ASCII only: the prefixes and extensions looked for are ASCII.
std::string Lower(std::string s) {
  // The unsigned char parameter keeps bytes above 127 positive; they fall outside A to Z and pass
  // unchanged, so UTF-8 names stay intact.
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char ch) { return char(ch >= 'A' && ch <= 'Z' ? ch + 32 : ch); });
  return s;
}

bool Contains(const std::string& s, const char* part) {
  return s.find(part) != std::string::npos;
}

bool InList(const TStringList& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

// The dot is part of the result: "W5_A.BIN" gives ".bin", and a name without an extension gives an
// empty string.
std::string LowerExtension(const std::string& Path) {
  return Lower(std::filesystem::path(Path).extension().string());
}

// The order of the tests matters: an HRB device is settled before SubFunction is looked at, and W5
// counts only once a LAN device is known. Without one, the filter offers both W5 and W6 files. An
// FPGA choice gets a filter only with Profi set; otherwise the default-constructed one is
// returned.
TFileDialogFilter FileDialogFilterFor(const TFileChoice& c) {
  if (c.Function == ft_firmware) {
    if (c.Hrb)
      return {true, "HRB-Binary (HRB_*.bin)|HRB_*.bin;H7_*.bin|ESP-Binary (*.bin)|*.bin", "bin"};
    if (c.SubFunction == kSubBoth) {
      return {
          true,
          "W6_Y6-Binary|W6_Y6_*.bin;W6_Y6_*.bi3;W6_*_Y6_*.bin;W6_*_Y6_*.bi3|ESP-Binary|*.bin;*.bi3",
          "bin"};
    }
    if (c.SubFunction == kSubLan) {
      if (!c.LanDevice) {
        return {true,
                "LAN-Binary "
                "(W5/W6*.bin/.bi3)|W5_*.bin;W6_*.bin;W5_*.bi3;W6_*.bi3|ESP-Binary|*.bin;*.bi3",
                "bin"};
      }
      if (c.W5)
        return {true, "W5-Binary (W5_*.bin/.bi3)|W5_*.bin;W5_*.bi3|ESP-Binary|*.bin;*.bi3", "bin"};
      return {true, "W6-Binary (W6_*.bin/.bi3)|W6_*.bin;W6_*.bi3|ESP-Binary|*.bin;*.bi3", "bin"};
    }
    return {true, "Y6-Binary (Y6_*.bin/*.bi3)|Y6_*.bin;Y6_*.bi3|ESP-Binary|*.bin;*.bi3", "bin"};
  }
  if (c.Function == ft_fpga && c.Profi) {
    if (c.FpgaType == ft_Altera) {
      return {true, "Altera FPGA files (*.jbc/.jb3)|*.jbc;*.jb3|all files|*.*", "jbc"};
    }
    if (c.FpgaType == ft_MicroSemi) {
      return {true, "MicroSemi FPGA files (*.dat)|*.dat|all files|*.*", "dat"};
    }
    return {true,
            "Altera FPGA files (*.jbc/.jb3)|*.jbc;*.jb3|MicroSemi FPGA files (*.dat)|*.dat|all "
            "files|*.*",
            ""};
  }
  return {};
}

TStringList FileExtensionsFor(const TFileChoice& c) {
  if (c.Function == ft_firmware) return {".bin"};
  if (c.Function != ft_fpga) return {};
  TStringList list;
  // Testing against the opposite type makes an undecided FpgaType count as both: without Profi it
  // gives ".jb3" and ".da3", with Profi all four.
  const bool altera = c.FpgaType != ft_MicroSemi;
  const bool microsemi = c.FpgaType != ft_Altera;
  if (c.Profi && altera) list.push_back(".jbc");
  if (c.Profi && microsemi) list.push_back(".dat");
  if (altera) list.push_back(".jb3");
  if (microsemi) list.push_back(".da3");
  return list;
}

// DeviceFilter narrows firmware only; FPGA files are judged by extension alone. A combined
// "w6_y6_" file is also listed for a single processor, as it carries both name parts.
bool FileListed(const TFileChoice& c, const TStringList& Extensions, const std::string& Path,
                bool DeviceFilter) {
  if (c.Function == ft_fpga) return InList(Extensions, LowerExtension(Path));
  if (c.Function != ft_firmware) return false;
  if (LowerExtension(Path) != ".bin") return false;
  if (!DeviceFilter) return true;
  const std::string name = Lower(Path);
  if (c.Hrb) return Contains(name, "hrb");
  switch (c.SubFunction) {
    case kSubBoth:
      return Contains(name, "w6_y6_");
    case kSubLan:
      return Contains(name, "w6_y6_") || Contains(name, "w5_") || Contains(name, "w6_");
    default:
      return Contains(name, "w6_y6_") || Contains(name, "y6_");
  }
}

// A default TNameCheck means the name passes; otherwise the result carries the severity and the
// pattern expected. A wrong firmware extension is hard, and so is a missing "W6_Y6_" when both
// processors are updated, while a name that does not fit a single processor is only soft. The
// single-processor tests look for "w5", "w6" or "y6" without the underscore, so they accept more
// names than the listing does.
TNameCheck CheckFileNameRules(const TFileChoice& c, const TStringList& Extensions,
                              const std::string& Path) {
  const std::string name = Lower(Path);
  if (c.Function == ft_firmware) {
    if (LowerExtension(name) != ".bin") return {nw_Hard, "*.bin"};
    // An HRB device has no LAN side: the processor rules do not apply.
    if (c.Hrb) return Contains(name, "hrb") ? TNameCheck{} : TNameCheck{nw_Soft, "*HRB*.bin"};
    if (c.SubFunction == kSubBoth) {
      return Contains(name, "w6_y6_") ? TNameCheck{} : TNameCheck{nw_Hard, "W6_Y6_*.bin"};
    }
    if (c.SubFunction == kSubLan) {
      if (c.W5) return Contains(name, "w5") ? TNameCheck{} : TNameCheck{nw_Soft, "*W5_*.bin"};
      return Contains(name, "w6") ? TNameCheck{} : TNameCheck{nw_Soft, "*W6_*.bin"};
    }
    return Contains(name, "y6") ? TNameCheck{} : TNameCheck{nw_Soft, "*Y6_*.bin"};
  }
  // With an undecided FPGA type no extension is demanded here, so such a file passes.
  if (c.Function == ft_fpga && (c.FpgaType == ft_Altera || c.FpgaType == ft_MicroSemi) &&
      !InList(Extensions, LowerExtension(name))) {
    return {nw_Hard, c.FpgaType == ft_Altera ? "*.jbc" : "*.dat"};
  }
  return {};
}

// Turns "ESP-Binary (*.bin)|*.bin|all files|*.*" into "ESP-Binary (*.bin);;all files (*.*)", the
// form Qt file dialogs take.
std::string PlatformFilterText(const std::string& Filter) {
  TStringList parts;
  SplitString(Filter, "|", parts);
  std::string out;
  // Steps over pairs; the i + 1 bound drops a last name that has no patterns and keeps an empty
  // filter from being read past its end.
  for (size_t i = 0; i + 1 < parts.size(); i += 2) {
    std::string patterns = parts[i + 1];
    // Qt separates the patterns inside the parentheses by spaces, so "*.jbc;*.jb3" becomes "*.jbc
    // *.jb3".
    std::replace(patterns.begin(), patterns.end(), ';', ' ');
    // The dialog shows the name as it is and takes its patterns from the
    // last parentheses: a name that gives its patterns in words already
    // would show them twice.
    std::string name = parts[i];
    if (!name.empty() && name.back() == ')') {
      // Searching from the end cuts only the last parenthesis, so an earlier one in the name
      // survives.
      const size_t open = name.rfind(" (");
      if (open != std::string::npos) name.erase(open);
    }
    if (!out.empty()) out += ";;";
    out += name + " (" + patterns + ")";
  }
  return out;
}
