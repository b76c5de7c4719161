// The uploader's images: what each user of them does, one step at a time.
#include "image_state.h"

#include <string.h>

void TUp_ImageState::ClearFirmwareFile() {
  // The halves must go with the name: LoadedStream returns a half it holds without looking at
  // FFileName, so an old one would answer for the next file.
  FreeHalves();
  FFileName.clear();
}

void TUp_ImageState::NewHalves() {
  FLanStream = std::make_unique<TMemoryStream>();
  FUsbStream = std::make_unique<TMemoryStream>();
}

void TUp_ImageState::FreeHalves() {
  FLanStream.reset();
  FUsbStream.reset();
}

void TUp_ImageState::SetStream(TUp_ProcessorType upp, std::unique_ptr<TMemoryStream> Stream) {
  StreamField(upp) = std::move(Stream);
}

TMemoryStream& TUp_ImageState::LoadedStream(TUp_ProcessorType upp) {
  std::unique_ptr<TMemoryStream>& stream = StreamField(upp);
  if (!stream) {
    // Loaded into a local first, so a failed read leaves the field empty and the next call tries
    // again.
    auto loaded = std::make_unique<TMemoryStream>();
    loaded->LoadFromFile(FFileName);
    stream = std::move(loaded);
  }
  return *stream;
}

std::unique_ptr<TMemoryStream> TUp_ImageState::CopyStream(TUp_ProcessorType upp) const {
  return std::make_unique<TMemoryStream>(StreamField(upp)->Bytes());
}

std::unique_ptr<TMemoryStream> TUp_ImageState::TakeStream(TUp_ProcessorType upp) {
  // The field is null afterwards, so a later LoadedStream reads the file again.
  return std::move(StreamField(upp));
}

void TUp_ImageState::SetCryptInfo(TUp_ProcessorType upp, const TUp_CryptInfo& Info) {
  (upp == upp_USB ? FUsbCryptInfo : FLanCryptInfo) = Info;
}

void TUp_ImageState::SetFirmwareInfo(std::unique_ptr<TStringList> Info, int32_t UsbVersion,
                                     std::string UsbVersionText, int32_t LanVersion,
                                     std::string LanVersionText) {
  FResourceUsbVersion = UsbVersion;
  FResourceLanVersion = LanVersion;
  FResourceUsbVersionText = std::move(UsbVersionText);
  FResourceLanVersionText = std::move(LanVersionText);
  // ResourceInfoLoaded tests this pointer alone, so a null Info still counts as not loaded.
  FResourceInfo = std::move(Info);
}

// SetCryptKey must be called before every call, as the key is zeros afterwards.
TDecryptedImage TUp_ImageState::DecryptWithKey(TMemoryStream& Cipher,
                                               const std::array<uint8_t, 8>& HeaderBytes,
                                               uint8_t PadCount) {
  TDecryptedImage image;
  try {
    image = DecryptImage(*FCrypt, FCryptKey, Cipher, HeaderBytes, PadCount);
  } catch (...) {
    // Unlike a plain memset, explicit_bzero is not optimised away.
    explicit_bzero(FCryptKey.data(), FCryptKey.size());
    throw;
  }
  explicit_bzero(FCryptKey.data(), FCryptKey.size());
  return image;
}

void TUp_ImageState::DropFpgaStream() {
  FFpgaStream.reset();
  // SetFpgaStream leaves this flag alone, so a file's image set later would otherwise pass for the
  // built-in one.
  FFpgaFromResource = false;
}

TMemoryStream& TUp_ImageState::FpgaCipherStream() {
  if (!FFpgaCipherStream) FFpgaCipherStream = std::make_unique<TMemoryStream>();
  return *FFpgaCipherStream;
}

// The stream must already be set, since it is used without a null check.
void TUp_ImageState::MarkFpgaBuiltIn() {
  FFpgaStream->SetPosition(0);
  FFpgaFromResource = true;
}

std::unique_ptr<TMemoryStream> TUp_ImageState::FpgaStreamForRun() {
  if (FFpgaFromResource && FFpgaStream)
    return std::make_unique<TMemoryStream>(FFpgaStream->Bytes());
  // Leaves the field null, so a file has to be chosen again before another run; without an image
  // the result is null.
  return std::move(FFpgaStream);
}

void TUp_ImageState::SetFpgaResourceInfo(uint32_t UserCode, std::string UserCodeText) {
  FResourceFpgaUserCode = UserCode;
  FResourceFpgaUserCodeText = std::move(UserCodeText);
  // The flag tells that the load was done, so even a code of 0 counts as loaded.
  FFpgaInfoLoaded = true;
}
