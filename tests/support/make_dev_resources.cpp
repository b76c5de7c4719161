// Writes the development resources (marked images made with the development
// key and tables) into the directory given as the only argument:
// firmware_file.bin, firmware_info.txt, fpga_file.dat, fpga_info.txt.
#include <fstream>
#include <iostream>

#include "dev_resources.h"
#include "image_makers.h"
#include "image_secrets_data.h"

namespace {
// Replaces a file that exists but does not create its directory. A failed open leaves the stream
// failed, so the one test after the write catches that too; main does not catch the exception, so
// later files are not written.
void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_dev_resources <directory>\n";
    return 2;
  }
  const std::string dir = argv[1];
  // Both halves start from the same base key; the diversifier and pad count differ, and each pair
  // must stay with its own half.
  const std::string lan =
      MakeEncryptedHalf(kImageKeyBase, kDevLanDiversifier, DevLanHalf(), kDevLanPadCount);
  const std::string usb =
      MakeEncryptedHalf(kImageKeyBase, kDevUsbDiversifier, DevUsbHalf(), kDevUsbPadCount);
  WriteFile(dir + "/firmware_file.bin", MakeMixedImage(lan, usb));
  // The USB version line comes first here, though the image takes the LAN half first.
  WriteFile(dir + "/firmware_info.txt",
            std::string(kDevUsbVersionLine) + "\r\n" + kDevLanVersionLine + "\r\n");
  TUnscrambleTables tables;
  tables.Tables = kUnscrambleTables;
  tables.Xor = kUnscrambleXor;
  // Scramble is given the unscrambling tables themselves, not an inverted copy.
  WriteFile(dir + "/fpga_file.dat", Scramble(tables, DevFpgaPlain(), 0));
  WriteFile(dir + "/fpga_info.txt", std::string(kDevFpgaInfoLine) + "\r\n");
  return 0;
}
