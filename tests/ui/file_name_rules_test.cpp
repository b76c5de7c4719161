/*
 * Checks, mostly row by row from tables, how a file choice decides which firmware and FPGA file
 * names are accepted, listed and offered in a file dialog. Two helpers build a TFileChoice and the
 * tests then set the device flags they need. The choice goes to FileExtensionsFor, and the
 * resulting list goes with it into the name check and the recent-files check, so a wrong extension
 * list fails those tests too. The paths are plain strings for which no file is created, and the
 * tests share no state and can run in any order.
 */
#include "file_name_rules.h"

#include <gtest/gtest.h>

#include "operation_state.h"

namespace {

// Expert mode is on, and Hrb, W5 and LanDevice keep the defaults of TFileChoice, so a test sets
// them on its own copy.
TFileChoice Firmware(uint8_t sub) {
  TFileChoice c;
  c.Function = ft_firmware;
  c.SubFunction = sub;
  c.Profi = true;
  return c;
}

// Clearing `profi` narrows the accepted extensions: ft_Unknown gives four with it and only ".jb3"
// and ".da3" without.
TFileChoice Fpga(TFPGAType type, bool profi = true) {
  TFileChoice c;
  c.Function = ft_fpga;
  c.Profi = profi;
  c.FpgaType = type;
  return c;
}

TEST(FileNameRules, CheckFilename) {
  TFileChoice hrb = Firmware(kSubBoth);
  hrb.Hrb = true;
  TFileChoice w5 = Firmware(kSubLan);
  w5.W5 = true;
  // `pattern` is what the check reports as expected when a name fails; on a match it must be
  // empty.
  struct Row {
    TFileChoice choice;
    const char* path;
    TNameWeight weight;
    const char* pattern;
  };
  // A wrong extension is hard even when the name fits. A missing name part is hard only for
  // kSubBoth: "W6_2_07.bin" lacks "W6_Y6_" and is hard there, while "image.bin" for kSubUsb is
  // soft. The same image under "y6_builds/" matches, as the directory supplies the "Y6_".
  const Row rows[] = {
      {Firmware(kSubBoth), "/fw/W6_Y6_1_32.BIN", nw_Match, ""},  // any letter case
      {Firmware(kSubBoth), "/fw/W6_2_07.bin", nw_Hard, "W6_Y6_*.bin"},
      {Firmware(kSubBoth), "/fw/W6_Y6_1_32.bi3", nw_Hard, "*.bin"},
      {Firmware(kSubUsb), "/fw/image.bin", nw_Soft, "*Y6_*.bin"},
      {Firmware(kSubUsb), "/fw/y6_builds/image.bin", nw_Match, ""},  // the whole path counts
      {Firmware(kSubUsb), "/fw/Y6_1_32.bin", nw_Match, ""},
      {Firmware(kSubUsb), "/fw/Y6_1_32.bi3", nw_Hard, "*.bin"},
      {Firmware(kSubLan), "/fw/W6_2_07.bin", nw_Match, ""},
      {Firmware(kSubLan), "/fw/W5_2_07.bin", nw_Soft, "*W6_*.bin"},
      {w5, "/fw/W5_2_07.bin", nw_Match, ""},
      {w5, "/fw/W6_2_07.bin", nw_Soft, "*W5_*.bin"},
      // An HRB device: only the extension and the HRB rule.
      {hrb, "/fw/HRB_1_00.bin", nw_Match, ""},
      {hrb, "/fw/W6_2_07.bin", nw_Soft, "*HRB*.bin"},
      {hrb, "/fw/HRB_1_00.hex", nw_Hard, "*.bin"},
      {Fpga(ft_MicroSemi), "/f/design.dat", nw_Match, ""},
      {Fpga(ft_MicroSemi), "/f/design.DA3", nw_Match, ""},
      {Fpga(ft_MicroSemi), "/f/design.jbc", nw_Hard, "*.dat"},
      {Fpga(ft_Altera), "/f/design.da3", nw_Hard, "*.jbc"},
      {Fpga(ft_Altera), "/f/design.jb3", nw_Match, ""},
      {Fpga(ft_Altera, false), "/f/design.jbc", nw_Hard, "*.jbc"},  // plain files: expert only
      {Fpga(ft_Unknown), "/f/anything.txt", nw_Match, ""},          // the uploader decides
      {Fpga(ft_Cleared), "/f/design.jbc", nw_Match, ""},
  };
  for (const Row& r : rows) {
    // Some paths stand in several rows ("/fw/W6_2_07.bin" in four), so the expected values are
    // needed as well to find the failing row.
    SCOPED_TRACE(r.path);
    const TNameCheck check = CheckFileNameRules(r.choice, FileExtensionsFor(r.choice), r.path);
    EXPECT_EQ(check.Weight, r.weight);
    EXPECT_EQ(check.Pattern, r.pattern);
  }
  // An empty extension list must not mean that nothing is allowed: for a configuration even ".txt"
  // matches.
  TFileChoice config;
  config.Function = ft_config;
  EXPECT_EQ(CheckFileNameRules(config, {}, "/x.txt").Weight, nw_Match);
}

// The lists stand in parentheses because the macro would otherwise split them at the commas inside
// the braces.
TEST(FileNameRules, Extensions) {
  using L = TStringList;
  EXPECT_EQ(FileExtensionsFor(Firmware(kSubUsb)), (L{".bin"}));
  EXPECT_EQ(FileExtensionsFor(Fpga(ft_Altera)), (L{".jbc", ".jb3"}));
  EXPECT_EQ(FileExtensionsFor(Fpga(ft_MicroSemi)), (L{".dat", ".da3"}));
  EXPECT_EQ(FileExtensionsFor(Fpga(ft_Unknown)), (L{".jbc", ".dat", ".jb3", ".da3"}));
  EXPECT_EQ(FileExtensionsFor(Fpga(ft_Unknown, false)), (L{".jb3", ".da3"}));
  EXPECT_EQ(FileExtensionsFor(Fpga(ft_MicroSemi, false)), (L{".da3"}));
  TFileChoice factory;
  factory.Function = ft_factory;
  EXPECT_TRUE(FileExtensionsFor(factory).empty());
}

TEST(FileNameRules, RecentFilesListed) {
  TFileChoice hrb = Firmware(kSubUsb);
  hrb.Hrb = true;
  // With `device_filter` false the name part no longer counts but the extension still does.
  struct Row {
    TFileChoice choice;
    const char* path;
    bool device_filter;
    bool listed;
  };
  // Listing is looser than the name check: "W5_1.bin" is listed for kSubLan without the W5 flag,
  // where CheckFileNameRules gives such a name nw_Soft.
  const Row rows[] = {
      {Firmware(kSubBoth), "/a/W6_Y6_1.bin", true, true},
      {Firmware(kSubBoth), "/a/W6_1.bin", true, false},
      {Firmware(kSubBoth), "/a/W6_1.bin", false, true},      // another filter picked
      {Firmware(kSubBoth), "/a/W6_Y6_1.bi3", false, false},  // never a ".bi3" file
      {Firmware(kSubLan), "/a/W5_1.bin", true, true},
      {Firmware(kSubLan), "/a/W6_1.bin", true, true},
      {Firmware(kSubLan), "/a/W6_Y6_1.bin", true, true},
      {Firmware(kSubLan), "/a/Y6_1.bin", true, false},
      {Firmware(kSubUsb), "/a/Y6_1.bin", true, true},
      {Firmware(kSubUsb), "/a/W6_Y6_1.bin", true, true},
      {Firmware(kSubUsb), "/a/W6_1.bin", true, false},
      {hrb, "/a/HRB_1.bin", true, true},
      {hrb, "/a/Y6_1.bin", true, false},
      {Fpga(ft_MicroSemi), "/a/d.da3", true, true},
      {Fpga(ft_MicroSemi), "/a/d.dat", true, true},
      {Fpga(ft_MicroSemi), "/a/d.jbc", true, false},
      {Fpga(ft_MicroSemi, false), "/a/d.dat", true, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(FileListed(r.choice, FileExtensionsFor(r.choice), r.path, r.device_filter), r.listed);
  }
}

TEST(FileNameRules, DialogFilters) {
  TFileChoice lan_w5 = Firmware(kSubLan);
  // LanDevice narrows the LAN filter to one family: W5 files with the W5 flag, W6 files without
  // it. While it is unset, both families are offered together.
  lan_w5.LanDevice = lan_w5.W5 = true;
  TFileChoice lan_w6 = Firmware(kSubLan);
  lan_w6.LanDevice = true;
  TFileChoice hrb = Firmware(kSubBoth);
  hrb.Hrb = true;
  TFileChoice config;
  config.Function = ft_config;
  // When `change` is false, filter and extension are empty. An empty extension alone does not mean
  // that: ft_Cleared changes the filter but has no default extension, since it offers both FPGA
  // families.
  struct Row {
    TFileChoice choice;
    bool change;
    const char* filter;
    const char* ext;
  };
  const Row rows[] = {
      {hrb, true, "HRB-Binary (HRB_*.bin)|HRB_*.bin;H7_*.bin|ESP-Binary (*.bin)|*.bin", "bin"},
      {Firmware(kSubBoth), true,
       "W6_Y6-Binary|W6_Y6_*.bin;W6_Y6_*.bi3;W6_*_Y6_*.bin;W6_*_Y6_*.bi3|ESP-Binary|*.bin;*.bi3",
       "bin"},
      {lan_w5, true, "W5-Binary (W5_*.bin/.bi3)|W5_*.bin;W5_*.bi3|ESP-Binary|*.bin;*.bi3", "bin"},
      {lan_w6, true, "W6-Binary (W6_*.bin/.bi3)|W6_*.bin;W6_*.bi3|ESP-Binary|*.bin;*.bi3", "bin"},
      {Firmware(kSubLan), true,
       "LAN-Binary (W5/W6*.bin/.bi3)|W5_*.bin;W6_*.bin;W5_*.bi3;W6_*.bi3|ESP-Binary|*.bin;*.bi3",
       "bin"},
      {Firmware(kSubUsb), true,
       "Y6-Binary (Y6_*.bin/*.bi3)|Y6_*.bin;Y6_*.bi3|ESP-Binary|*.bin;*.bi3", "bin"},
      {Fpga(ft_Altera), true, "Altera FPGA files (*.jbc/.jb3)|*.jbc;*.jb3|all files|*.*", "jbc"},
      {Fpga(ft_MicroSemi), true, "MicroSemi FPGA files (*.dat)|*.dat|all files|*.*", "dat"},
      {Fpga(ft_Cleared), true,
       "Altera FPGA files (*.jbc/.jb3)|*.jbc;*.jb3|MicroSemi FPGA files (*.dat)|*.dat|all "
       "files|*.*",
       ""},
      {Fpga(ft_Altera, false), false, "", ""},
      {config, false, "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.filter);
    const TFileDialogFilter f = FileDialogFilterFor(r.choice);
    EXPECT_EQ(f.Change, r.change);
    EXPECT_EQ(f.Filter, r.filter);
    EXPECT_EQ(f.DefaultExt, r.ext);
  }
}

// The input alternates names and patterns between "|" signs, with ";" between patterns. The output
// joins the pairs with ";;" and the patterns with spaces. Parentheses already in a name are
// replaced, so "W6-Binary (W6_*.bin/.bi3)" becomes "W6-Binary (W6_*.bin W6_*.bi3)". Empty input
// stays empty.
TEST(FileNameRules, PlatformFilterText) {
  // Each filter shows its patterns once, in the parentheses the dialog reads.
  const struct {
    const char* filter;
    const char* shown;
  } rows[] = {
      {"MicroSemi FPGA files (*.dat)|*.dat|all files|*.*",
       "MicroSemi FPGA files (*.dat);;all files (*.*)"},
      {"W5-Binary|W5_*.bin;W5_*.bi3", "W5-Binary (W5_*.bin W5_*.bi3)"},
      {"W6-Binary (W6_*.bin/.bi3)|W6_*.bin;W6_*.bi3|ESP-Binary|*.bin;*.bi3",
       "W6-Binary (W6_*.bin W6_*.bi3);;ESP-Binary (*.bin *.bi3)"},
      {"LAN-Binary (W5/W6*.bin/.bi3)|W5_*.bin;W6_*.bin", "LAN-Binary (W5_*.bin W6_*.bin)"},
      {"", ""},
  };
  for (const auto& r : rows) EXPECT_EQ(PlatformFilterText(r.filter), r.shown) << r.filter;
}

}  // namespace
