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
  FImages.FFpgaStream.reset();
  FImages.FFpgaFromResource = false;  // the stream is a file's from now on
  SetFpgaInfoFileName(FImages.FFpgaInfo, FileName);
  if (FImages.FFpgaInfo.FileType == 0) {
    FImages.FFpgaInfo.FileName.clear();
    return;
  }
  if (!IsFpgaFileEncrypted(FImages.FFpgaInfo)) {
    auto stream = std::make_unique<TMemoryStream>();
    stream->LoadFromFile(FileName);
    FImages.FFpgaStream = std::move(stream);
    return;
  }
  if (!FImages.FFpgaCipherStream) FImages.FFpgaCipherStream = std::make_unique<TMemoryStream>();
  {
    TFileStream file(FileName, fmOpenRead);
    ReadEncryptedFpgaHeader(file, FImages.FFpgaInfo, *FImages.FFpgaCipherStream);
  }
  Log(LogId, FName + ".SetFpgaFileName serialnumber file=" +
                 UIntToHexDigits(FImages.FFpgaInfo.HeaderSerial, 8));
  try {
    Log(LogId, FName + ".SetFpgaFileName Decrypt input stream size=" +
                   std::to_string(FImages.FFpgaCipherStream->GetSize()));
    FImages.FFpgaStream = Decrypt(*FImages.FFpgaCipherStream);
    Log(LogId, FName + ".SetFpgaFileName Decrypt output stream size=" +
                   std::to_string(FImages.FFpgaStream->GetSize()));
  } catch (const std::exception& e) {
    LogException(LogId, FName + ".SetFpgaFileName DecryptStream failed", e);
    FImages.FFpgaStream.reset();
    FImages.FFpgaInfo.FileName.clear();
  }
}

std::unique_ptr<TMemoryStream> TQZ_Uploader::Decrypt(TMemoryStream& Cipher) {
  Log(LogId, "TQZ_Uploader.Decrypt");
  return DecryptWith(Cipher, FImages.FFpgaInfo.HeaderSerial, FImages.FFpgaInfo.HeaderBytes,
                     FImages.FFpgaInfo.PadCount);
}

std::unique_ptr<TStringList> TQZ_Uploader::GetFpgaFileInfo(const std::string& FileName) {
  Log(LogId, FName + ".GetFpgaFileInfo: " + FileName);
  SetFpgaFileName(FileName);
  if (FImages.FFpgaInfo.FileName.empty() || !FImages.FFpgaStream) {
    LogError(LogId, FName + ".GetFpgaFileInfo failed");
    return nullptr;
  }
  // The header is read from a copy: the stream to send stays as the file
  // holds it, scrambled for a "_blow" file.
  TMemoryStream copy(FImages.FFpgaStream->Bytes());
  // The marker counts in the file's own name only: a folder named "..._blow"
  // does not make a plain file scrambled.
  if (Lower(FileBaseName(FileName)).find("_blow") != std::string::npos) {
    std::string error;
    if (!UnBlow(LogId, copy, error, FImages.FFpgaInfo.AddedBytes)) {
      LogError(LogId, FName + ".GetFpgaFileInfo unblow failed: " + error);
      return nullptr;
    }
  }
  try {
    if (FImages.FFpgaInfo.FileType == 2)
      return GetJbcFileInfo(copy, FImages.FFpgaInfo.FileDeviceID, FImages.FFpgaInfo.FileUserCode);
    if (FImages.FFpgaInfo.FileType == 3)
      return DatFileInfo(copy, FImages.FFpgaInfo.FileDeviceID, FImages.FFpgaInfo.FileUserCode);
  } catch (const EImageFormatError& e) {
    LogError(LogId, FName + ".GetFpgaFileInfo " + e.Message());
  }
  return nullptr;
}
