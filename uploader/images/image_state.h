// The images that the uploader sends and what it knows of them: the chosen
// firmware file and its two halves, the built-in image's crypt information
// and version lines, the image decryptor with its key, and the FPGA image
// with the codes of the device's FPGA and of the file.
//
// Set on the window's thread while no worker of the operation exists (file
// choice, starters, the reads of a device); a worker then reads its own
// processor's image and moves only that stream's position, and the FPGA
// worker frees the stream of a file when it ends.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "aes128_crypt.h"
#include "crypt_info.h"
#include "fpga_files.h"
#include "helpers.h"
#include "streams.h"
#include "uploader_records.h"

struct TUp_ImageState {
  const TUp_CryptInfo& CryptInfo(TUp_ProcessorType upp) const {
    return upp == upp_USB ? FUsbCryptInfo : FLanCryptInfo;
  }

  // Firmware: the user's file (empty when none) and the halves to send.
  std::string FFileName;
  std::unique_ptr<TMemoryStream> FLanStream;
  std::unique_ptr<TMemoryStream> FUsbStream;
  // The built-in image: the crypt information cut off each half, the
  // loaded information resource (firmware or FPGA; nullptr until loaded)
  // and the version numbers and texts of the two halves.
  TUp_CryptInfo FLanCryptInfo;
  TUp_CryptInfo FUsbCryptInfo;
  std::unique_ptr<TStringList> FResourceInfo;
  int32_t FResourceLanVersion = 0;
  std::string FResourceLanVersionText;
  int32_t FResourceUsbVersion = 0;
  std::string FResourceUsbVersionText;

  std::unique_ptr<TAES128_Crypt> FCrypt = std::make_unique<TAES128_Crypt>();
  // The key last built; wiped as soon as the cipher holds it.
  TAES128Key FCryptKey{};

  // FPGA: the codes of the device and of the current file, the image to
  // send, the encrypted body of the last encrypted file, and the built-in
  // image's user code (apart from FResourceInfo, which the firmware
  // information also fills, FFpgaInfoLoaded says whether it was loaded).
  TUp_FpgaInfo FFpgaInfo;
  std::unique_ptr<TMemoryStream> FFpgaStream;
  std::unique_ptr<TMemoryStream> FFpgaCipherStream;
  bool FFpgaFromResource = false;  // FFpgaStream is the built-in image
  uint32_t FResourceFpgaUserCode = 0;
  std::string FResourceFpgaUserCodeText;
  bool FFpgaInfoLoaded = false;
};
