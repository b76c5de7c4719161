// The images that the uploader sends and what it knows of them: the chosen
// firmware file and its two halves, the built-in image's crypt information
// and version lines, the image decryptor with its key, and the FPGA image
// with the codes of the device's FPGA and of the file.
//
// Only the window's thread uses it, and only while no worker of an
// operation exists: the file choices, the starters (which hand each run its
// images as copies or moves, so no worker reaches this object) and the reads
// of a device. Hence no lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "aes128_crypt.h"
#include "crypt_info.h"
#include "fpga_files.h"
#include "helpers.h"
#include "streams.h"
#include "uploader_records.h"

class TUp_ImageState {
 public:
  // --- Firmware: the user's file (empty when none) and the halves to send ---
  const std::string& FileName() const { return FFileName; }
  void SetFileName(const std::string& Name) { FFileName = Name; }
  // No file chosen: neither its name nor a half of it is kept.
  void ClearFirmwareFile();
  // The halves of a split, or of the built-in image; nullptr when none.
  TMemoryStream* Stream(TUp_ProcessorType upp) const { return StreamField(upp).get(); }
  // Two new empty halves in place of those before, for a split to fill.
  void NewHalves();
  void FreeHalves();
  // Stream takes the place of the half of upp (its decrypted form).
  void SetStream(TUp_ProcessorType upp, std::unique_ptr<TMemoryStream> Stream);
  // The half of upp; without one (a single-processor file is not split)
  // the whole chosen file is loaded in its place and kept for the next
  // update. Raises when the file cannot be read.
  TMemoryStream& LoadedStream(TUp_ProcessorType upp);
  // A run's own copy of the half of upp (there is one), which stays for the
  // next run.
  std::unique_ptr<TMemoryStream> CopyStream(TUp_ProcessorType upp) const;
  // The half of upp for a run that alone owns it from now on.
  std::unique_ptr<TMemoryStream> TakeStream(TUp_ProcessorType upp);

  // --- The built-in firmware image ---
  // The crypt information cut off each half.
  const TUp_CryptInfo& CryptInfo(TUp_ProcessorType upp) const {
    return upp == upp_USB ? FUsbCryptInfo : FLanCryptInfo;
  }
  void SetCryptInfo(TUp_ProcessorType upp, const TUp_CryptInfo& Info);
  // The firmware information resource and the version numbers and texts
  // of the two halves, taken at once.
  bool ResourceInfoLoaded() const { return FResourceInfo != nullptr; }
  void SetFirmwareInfo(std::unique_ptr<TStringList> Info, int32_t UsbVersion,
                       std::string UsbVersionText, int32_t LanVersion, std::string LanVersionText);
  int32_t ResourceUsbVersion() const { return FResourceUsbVersion; }
  int32_t ResourceLanVersion() const { return FResourceLanVersion; }
  const std::string& ResourceUsbVersionText() const { return FResourceUsbVersionText; }
  const std::string& ResourceLanVersionText() const { return FResourceLanVersionText; }

  // --- The decryptor ---
  void SetCryptKey(const TAES128Key& Key) { FCryptKey = Key; }
  // Decrypts Cipher with the key last set and wipes the key, also when the
  // decryption raises: the key lives for one decryption only.
  TDecryptedImage DecryptWithKey(TMemoryStream& Cipher, const std::array<uint8_t, 8>& HeaderBytes,
                                 uint8_t PadCount);

  // --- FPGA ---
  // The codes of the device's FPGA and of the current file; the file
  // choice and the code reads fill them through the record's own functions.
  const TUp_FpgaInfo& FpgaInfo() const { return FFpgaInfo; }
  TUp_FpgaInfo& FpgaInfo() { return FFpgaInfo; }
  // The image to send, nullptr when none; whether it is the built-in one.
  TMemoryStream* FpgaStream() const { return FFpgaStream.get(); }
  bool FpgaFromResource() const { return FFpgaFromResource; }
  // A file's choice begins: no image, and none of the built-in one.
  void DropFpgaStream();
  // The chosen file's image (nullptr: none taken).
  void SetFpgaStream(std::unique_ptr<TMemoryStream> Stream) { FFpgaStream = std::move(Stream); }
  // The encrypted body of the last encrypted file, made at the first.
  TMemoryStream& FpgaCipherStream();
  // The stream is the built-in image, already loaded.
  bool HoldsBuiltInFpga() const { return FFpgaStream && FFpgaFromResource; }
  // The stream loaded is the built-in image: at its start, and kept.
  void MarkFpgaBuiltIn();
  // The image for a run: a copy of the built-in image, which stays loaded
  // for the next run; a file's image itself, which goes with its run.
  std::unique_ptr<TMemoryStream> FpgaStreamForRun();
  // The user code of the built-in image and its text, loaded once.
  bool FpgaInfoLoaded() const { return FFpgaInfoLoaded; }
  void SetFpgaResourceInfo(uint32_t UserCode, std::string UserCodeText);
  uint32_t ResourceFpgaUserCode() const { return FResourceFpgaUserCode; }
  const std::string& ResourceFpgaUserCodeText() const { return FResourceFpgaUserCodeText; }

 private:
  std::unique_ptr<TMemoryStream>& StreamField(TUp_ProcessorType upp) {
    return upp == upp_USB ? FUsbStream : FLanStream;
  }
  const std::unique_ptr<TMemoryStream>& StreamField(TUp_ProcessorType upp) const {
    return upp == upp_USB ? FUsbStream : FLanStream;
  }

  std::string FFileName;
  std::unique_ptr<TMemoryStream> FLanStream;
  std::unique_ptr<TMemoryStream> FUsbStream;
  TUp_CryptInfo FLanCryptInfo;
  TUp_CryptInfo FUsbCryptInfo;
  std::unique_ptr<TStringList> FResourceInfo;  // nullptr until loaded
  int32_t FResourceLanVersion = 0;
  std::string FResourceLanVersionText;
  int32_t FResourceUsbVersion = 0;
  std::string FResourceUsbVersionText;

  std::unique_ptr<TAES128_Crypt> FCrypt = std::make_unique<TAES128_Crypt>();
  TAES128Key FCryptKey{};

  TUp_FpgaInfo FFpgaInfo;
  std::unique_ptr<TMemoryStream> FFpgaStream;
  std::unique_ptr<TMemoryStream> FFpgaCipherStream;
  bool FFpgaFromResource = false;
  uint32_t FResourceFpgaUserCode = 0;
  std::string FResourceFpgaUserCodeText;
  bool FFpgaInfoLoaded = false;  // apart from FResourceInfo, the firmware's
};
