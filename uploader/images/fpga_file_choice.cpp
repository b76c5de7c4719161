// The uploader's choice of an FPGA file: its header, its decryption and the
// report of its header.
#include <cctype>

#include "helpers.h"
#include "logger.h"
#include "uploader.h"

namespace {
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

void TQZ_Uploader::SetFpgaFileName(const std::string& FileName) {
  Log(LogId, FName + ".SetFpgaFileName: " + FileName);
  FImages.DropFpgaStream();
  TUp_FpgaInfo& info = FImages.FpgaInfo();
  SetFpgaInfoFileName(info, FileName);
  if (info.FileType == 0) {
    info.FileName.clear();
    return;
  }
  if (!IsFpgaFileEncrypted(info)) {
    auto stream = std::make_unique<TMemoryStream>();
    stream->LoadFromFile(FileName);
    FImages.SetFpgaStream(std::move(stream));
    return;
  }
  TMemoryStream& cipher = FImages.FpgaCipherStream();
  {
    TFileStream file(FileName, fmOpenRead);
    ReadEncryptedFpgaHeader(file, info, cipher);
  }
  Log(LogId, FName + ".SetFpgaFileName serialnumber file=" + UIntToHexDigits(info.HeaderSerial, 8));
  try {
    Log(LogId,
        FName + ".SetFpgaFileName Decrypt input stream size=" + std::to_string(cipher.GetSize()));
    FImages.SetFpgaStream(Decrypt(cipher));
    Log(LogId, FName + ".SetFpgaFileName Decrypt output stream size=" +
                   std::to_string(FImages.FpgaStream()->GetSize()));
  } catch (const std::exception& e) {
    LogException(LogId, FName + ".SetFpgaFileName DecryptStream failed", e);
    FImages.SetFpgaStream(nullptr);
    info.FileName.clear();
  }
}

std::unique_ptr<TMemoryStream> TQZ_Uploader::Decrypt(TMemoryStream& Cipher) {
  Log(LogId, "TQZ_Uploader.Decrypt");
  const TUp_FpgaInfo& info = FImages.FpgaInfo();
  return DecryptWith(Cipher, info.HeaderSerial, info.HeaderBytes, info.PadCount);
}

std::unique_ptr<TStringList> TQZ_Uploader::GetFpgaFileInfo(const std::string& FileName) {
  Log(LogId, FName + ".GetFpgaFileInfo: " + FileName);
  SetFpgaFileName(FileName);
  TUp_FpgaInfo& info = FImages.FpgaInfo();
  if (info.FileName.empty() || !FImages.FpgaStream()) {
    LogError(LogId, FName + ".GetFpgaFileInfo failed");
    return nullptr;
  }
  // The header is read from a copy: the stream to send stays as the file
  // holds it, scrambled for a "_blow" file.
  TMemoryStream copy(FImages.FpgaStream()->Bytes());
  // The marker counts in the file's own name only: a folder named "..._blow"
  // does not make a plain file scrambled.
  if (Lower(FileBaseName(FileName)).find("_blow") != std::string::npos) {
    std::string error;
    if (!UnBlow(LogId, copy, error, info.AddedBytes)) {
      LogError(LogId, FName + ".GetFpgaFileInfo unblow failed: " + error);
      return nullptr;
    }
  }
  try {
    if (info.FileType == 2) return GetJbcFileInfo(copy, info.FileDeviceID, info.FileUserCode);
    if (info.FileType == 3) return DatFileInfo(copy, info.FileDeviceID, info.FileUserCode);
  } catch (const EImageFormatError& e) {
    LogError(LogId, FName + ".GetFpgaFileInfo " + e.Message());
  }
  return nullptr;
}
