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
  FFpgaStream.reset();
  FFpgaFromResource = false;  // the stream is a file's from now on
  SetFpgaInfoFileName(FFpgaInfo, FileName);
  if (FFpgaInfo.FileType == 0) {
    FFpgaInfo.FileName.clear();
    return;
  }
  if (!IsFpgaFileEncrypted(FFpgaInfo)) {
    auto stream = std::make_unique<TMemoryStream>();
    stream->LoadFromFile(FileName);
    FFpgaStream = std::move(stream);
    return;
  }
  if (!FFpgaCipherStream) FFpgaCipherStream = std::make_unique<TMemoryStream>();
  {
    TFileStream file(FileName, fmOpenRead);
    ReadEncryptedFpgaHeader(file, FFpgaInfo, *FFpgaCipherStream);
  }
  Log(LogId,
      FName + ".SetFpgaFileName serialnumber file=" + UIntToHexDigits(FFpgaInfo.HeaderSerial, 8));
  try {
    Log(LogId, FName + ".SetFpgaFileName Decrypt input stream size=" +
                   std::to_string(FFpgaCipherStream->GetSize()));
    FFpgaStream = Decrypt(*FFpgaCipherStream);
    Log(LogId, FName + ".SetFpgaFileName Decrypt output stream size=" +
                   std::to_string(FFpgaStream->GetSize()));
  } catch (const std::exception& e) {
    LogException(LogId, FName + ".SetFpgaFileName DecryptStream failed", e);
    FFpgaStream.reset();
    FFpgaInfo.FileName.clear();
  }
}

std::unique_ptr<TMemoryStream> TQZ_Uploader::Decrypt(TMemoryStream& Cipher) {
  Log(LogId, "TQZ_Uploader.Decrypt");
  return DecryptWith(Cipher, FFpgaInfo.HeaderSerial, FFpgaInfo.HeaderBytes, FFpgaInfo.PadCount);
}

std::unique_ptr<TStringList> TQZ_Uploader::GetFpgaFileInfo(const std::string& FileName) {
  Log(LogId, FName + ".GetFpgaFileInfo: " + FileName);
  SetFpgaFileName(FileName);
  if (FFpgaInfo.FileName.empty() || !FFpgaStream) {
    LogError(LogId, FName + ".GetFpgaFileInfo failed");
    return nullptr;
  }
  // The header is read from a copy: the stream to send stays as the file
  // holds it, scrambled for a "_blow" file.
  TMemoryStream copy(FFpgaStream->Bytes());
  // The marker counts in the file's own name only: a folder named "..._blow"
  // does not make a plain file scrambled.
  if (Lower(FileBaseName(FileName)).find("_blow") != std::string::npos) {
    std::string error;
    if (!UnBlow(LogId, copy, error, FFpgaInfo.AddedBytes)) {
      LogError(LogId, FName + ".GetFpgaFileInfo unblow failed: " + error);
      return nullptr;
    }
  }
  try {
    if (FFpgaInfo.FileType == 2)
      return GetJbcFileInfo(copy, FFpgaInfo.FileDeviceID, FFpgaInfo.FileUserCode);
    if (FFpgaInfo.FileType == 3)
      return DatFileInfo(copy, FFpgaInfo.FileDeviceID, FFpgaInfo.FileUserCode);
  } catch (const EImageFormatError& e) {
    LogError(LogId, FName + ".GetFpgaFileInfo " + e.Message());
  }
  return nullptr;
}
