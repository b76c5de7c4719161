// FPGA design files as the uploader takes them: the type by extension, the
// record of the file's and the device's FPGA codes, the header of encrypted
// files, the header report of MicroSemi DAT files and the unscrambling of
// "_blow" files. Pure functions over streams; the choice of a file and its
// decryption are methods of the uploader (fpga_file_choice.cpp).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "helpers.h"
#include "streams.h"

struct TUp_FpgaInfo {
  uint32_t DeviceCode = 0;               // JTAG identification code read from the device, 0 unknown
  uint8_t FpgaType = 0;                  // the device's FPGA type (TFPGAType numbers)
  uint32_t UserCode = 0;                 // user code of the design in the device, 0 unknown
  int32_t UserCodeFpgaType = 0;          // FpgaTypeFromUserCode(UserCode)
  uint8_t AddedBytes = 0;                // cut from the end of a "_blow" file by the unscrambling
  uint8_t PadCount = 0;                  // cut from the end of a decrypted file
  std::string FileDeviceID;              // 8 hex digits from the DAT header, empty when unknown
  uint8_t FileType = 0;                  // from the extension, or given for the built-in image
  std::string FileName;                  // empty when no file is taken
  std::string FileUserCode;              // "XXXXXX.XX" from the DAT header, empty when unknown
  std::array<uint8_t, 8> HeaderBytes{};  // written over bytes 8-15 of the decrypted file
  uint32_t HeaderSerial = 0;             // key diversifier of an encrypted file
};

// ".dat" / ".da3" 3 (MicroSemi), ".jbc" / ".jb3" 2 (Altera), else 0; the
// extension as written (upper case gives 0).
uint8_t GetFpgaFileType(const TUp_FpgaInfo& Info);
bool IsFpgaFileEncrypted(const TUp_FpgaInfo& Info);
// Takes a new file name: the header fields to their reset values, the type
// from the extension, and the previous file's device id and user code
// cleared (they belong to that file only).
void SetFpgaInfoFileName(TUp_FpgaInfo& Info, const std::string& FileName);
// The board kind a user code stands for, by bits 4 to 7.
int32_t FpgaTypeFromUserCode(uint32_t UserCode);
void UpdateFpgaInfoType(TUp_FpgaInfo& Info);

// The header of an encrypted FPGA file: serial, header bytes, added bytes,
// pad count, each read only when the file holds it whole (fields beyond the
// end keep their reset values); the rest of the file goes into Body.
constexpr int64_t kEncryptedFpgaHeaderSize = 14;
void ReadEncryptedFpgaHeader(TStream& File, TUp_FpgaInfo& Info, TMemoryStream& Body);

// The report of a DAT file's header, 36 lines; DeviceID and SiliconSignature
// as the report shows them. Raises EImageFormatError when the stream is too
// short for the header or for the lookup table at the header size.
std::unique_ptr<TStringList> DatFileInfo(TStream& Stream, std::string& DeviceID,
                                         std::string& SiliconSignature);
// The Altera counterpart: no STAPL reader on this platform, so both texts
// are emptied and there is no report.
std::unique_ptr<TStringList> GetJbcFileInfo(TStream& Stream, std::string& DeviceID,
                                            std::string& UserCode);

// The unscramble tables: 20 steps, 20 kinds, 20 masks (the first 17 of each
// used in turn), and the XOR constant.
struct TUnscrambleTable {
  const std::array<int32_t, 60>& Entries;
  uint32_t Xor;
};
// The build's tables.
TUnscrambleTable BuiltInUnscrambleTable();
// Unscrambles Stream in place and cuts AddedBytes from its end; false with
// ErrMsg when that fails.
bool UnBlow(int LogId, TStream& Stream, std::string& ErrMsg, uint8_t AddedBytes);
bool UnBlowWith(const TUnscrambleTable& Table, int LogId, TStream& Stream, std::string& ErrMsg,
                uint8_t AddedBytes);
