// The uploader's firmware images: the mixed two-processor image, its split
// into the LAN and USB halves, the built-in image with its version lines, and
// the decryption of the built-in halves.
#include "image_secrets_data.h"
#include "logger.h"
#include "program_resources.h"
#include "uploader.h"

namespace {

constexpr int64_t kMixedHeaderSize = 242;  // two first pieces and the two sizes
// The sizes follow the two first pieces directly: 2 * 117 = 234, and their 8 bytes end at 242.
constexpr int64_t kSizesOffset = 234;
constexpr int64_t kPieceSize = 117;

// Assembles the value from single bytes, so the result does not depend on the host's byte order.
// The shifts work on unsigned values; a stored 0x80000000 or above comes out negative.
int32_t ReadInt32LE(TStream& s) {
  uint8_t b[4];
  s.ReadBuffer(b, 4);
  return static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                              static_cast<uint32_t>(b[2]) << 16 |
                              static_cast<uint32_t>(b[3]) << 24);
}

// "132" gives "1.32"; a text of fewer than three characters gets the point in front.
std::string VersionText(const std::string& line) {
  if (line.size() < 3) return "." + line;
  return line.substr(0, line.size() - 2) + "." + line.substr(line.size() - 2);
}

// Turns an index past the end into an exception, so a version resource with too few lines stops
// LoadFirmwareInfo before it stores anything.
const std::string& Line(const TStringList& lines, size_t index) {
  if (index >= lines.size())
    throw EConvertError("List index out of bounds (" + std::to_string(index) + ")");
  return lines[index];
}

}  // namespace

// Tests only the arithmetic of the container: both stored sizes plus their own 8 bytes must give
// the stream size. Sizes 300 and 200 need a stream of 508 bytes. Whether each half really gets its
// size is seen only in DoUnMixStream. The stream is left behind the sizes, not at its start.
int32_t TQZ_Uploader::CheckMixedStream(TStream& Stream) {
  const int64_t size = Stream.GetSize();
  if (size < kMixedHeaderSize) {
    LogError(LogId, FName + ".CheckMixedStream file too small: " + std::to_string(size));
    return up_InvalidParameter;
  }
  Stream.SetPosition(kSizesOffset);
  const int32_t size_net = ReadInt32LE(Stream);
  const int32_t size_usb = ReadInt32LE(Stream);
  Log(LogId, FName + ".CheckMixedStream sizeNet=" + std::to_string(size_net));
  Log(LogId, FName + ".CheckMixedStream sizeUsb=" + std::to_string(size_usb));
  // Widened before adding, since two large 32-bit sizes could overflow an int32_t sum.
  const int64_t needed = static_cast<int64_t>(size_net) + size_usb + 8;
  if (size == needed) {
    Log(LogId, FName + ".CheckMixedStream ok");
    return up_NoError;
  }
  LogError(LogId, FName + ".CheckMixedStream invalid size:" + " needed=" + std::to_string(needed) +
                      " found=" + std::to_string(size));
  return up_InvalidParameter;
}

int32_t TQZ_Uploader::CheckMixedFile(const std::string& FileName) {
  Log(LogId, FName + ".CheckMixedFile " + FileName);
  std::unique_ptr<TFileStream> file;
  try {
    file = std::make_unique<TFileStream>(FileName, fmOpenRead);
  } catch (const std::exception& e) {
    LogException(LogId, FName + ".CheckMixedFile " + FileName + " failed ", e);
    // Every failure to open ends here, whatever its cause, so SetFWFileName can tell it from a
    // file that opened but is not mixed.
    return up_FileNotFound;
  }
  const int32_t r = CheckMixedStream(*file);
  if (r == up_NoError) Log(LogId, FName + ".CheckMixedFile ok " + FileName);
  return r;
}

// Reads the name from FImages, so SetFWFileName has to store it before this call.
int32_t TQZ_Uploader::DoUnMix() {
  const std::string& name = FImages.FileName();
  Log(LogId, FName + ".DoUnMix " + name);
  std::unique_ptr<TFileStream> file;
  try {
    file = std::make_unique<TFileStream>(name, fmOpenRead);
  } catch (const std::exception& e) {
    const std::string text = "Error on opening file: " + name;
    LogException(LogId, FName + ".DoUnMix failed " + text, e);
    DoMessage(text + " " + e.what(), mk_Error);
    return up_FileNotFound;
  }
  Log(LogId, FName + ".DoUnMix file size=" + std::to_string(file->GetSize()));
  const int32_t r = DoUnMixStream(*file);
  if (r == up_NoError) Log(LogId, FName + ".DoUnMix ok " + name);
  return r;
}

// Deals the input out in turn, a LAN piece and then a USB piece, with the two sizes read once
// after the first pair. For sizes 300 and 200, round one gives 117 bytes to each; round two gives
// LAN 117 and USB its missing 83; round three gives LAN the last 66. A failure leaves the new
// halves in FImages, and SetFWFileName clears them.
int32_t TQZ_Uploader::DoUnMixStream(TStream& Stream) {
  const int64_t size = Stream.GetSize();
  Log(LogId, FName + ".DoUnMixStream size=" + std::to_string(size));
  FImages.NewHalves();
  TMemoryStream& lan = *FImages.Stream(upp_LAN);
  TMemoryStream& usb = *FImages.Stream(upp_USB);
  int32_t size_net = 0;
  int32_t size_usb = 0;
  bool first = true;
  Stream.SetPosition(0);

  // One piece of a half: 117 bytes, or what the half still misses, or the
  // rest of the input when no more than 116 bytes remain.
  auto piece = [&](TMemoryStream& half, int32_t half_size, const char* last_line) -> int64_t {
    // In the first round the sizes are still 0, so the test for a complete half has to wait until
    // they are read.
    if (!first && half.GetPosition() >= half_size) return 0;
    const int64_t remaining = size - Stream.GetPosition();
    int64_t n;
    if (remaining > kPieceSize - 1) {
      const int64_t missing = static_cast<int64_t>(half_size) - half.GetPosition();
      // A size below 1 means not yet known and takes a full piece. Otherwise the half's last piece
      // is cut to what it misses: at position 117 of 200 that is 83 bytes.
      if (half_size < 1 || missing > kPieceSize - 1) {
        n = kPieceSize;
      } else {
        n = missing;
        Log(LogId, FName + last_line + std::to_string(n));
      }
    } else {
      n = remaining;
      Log(LogId, FName + last_line + std::to_string(n));
    }
    // CopyFrom takes a count of 0 for "everything"; an empty piece copies nothing.
    return n > 0 ? half.CopyFrom(Stream, n) : 0;
  };

  while (Stream.GetPosition() < size) {
    int64_t copied = piece(lan, size_net, ".DoUnMixStream Net letzter Happen=");
    copied += piece(usb, size_usb, ".DoUnMixStream USB letzter Happen=");
    if (first) {
      // Without 8 bytes left the sizes cannot be read, and no later round could tell where a half
      // ends.
      if (size - Stream.GetPosition() < 8) {
        LogError(LogId,
                 FName + ".DoUnMixStream sizes missing at " + std::to_string(Stream.GetPosition()));
        return up_DownloadFailed;
      }
      size_net = ReadInt32LE(Stream);
      size_usb = ReadInt32LE(Stream);
      Log(LogId, FName + ".DoUnMixStream sizeNet=" + std::to_string(size_net));
      Log(LogId, FName + ".DoUnMixStream sizeUsb=" + std::to_string(size_usb));
      first = false;
    } else if (copied == 0) {
      // Both halves are complete and input remains: no round may pass
      // without taking a byte.
      LogError(LogId, FName + ".DoUnMixStream " + std::to_string(size - Stream.GetPosition()) +
                          " bytes beyond both halves");
      return up_DownloadFailed;
    }
  }
  lan.SetPosition(0);
  usb.SetPosition(0);
  // The loop ends when the input does, which does not prove that the halves are full. This method
  // does not call CheckMixedStream itself, so each half is compared with its stored size here.
  if (lan.GetSize() != size_net) {
    const std::string text = "LAN file failed: size expected=" + std::to_string(size_net) +
                             " size found=" + std::to_string(lan.GetSize());
    LogError(LogId, FName + ".DoUnMixStream " + text);
    DoMessage(text, mk_Error);
    return up_DownloadFailed;
  }
  if (usb.GetSize() != size_usb) {
    const std::string text = "USB file failed: size expected=" + std::to_string(size_usb) +
                             " size found=" + std::to_string(usb.GetSize());
    LogError(LogId, FName + ".DoUnMixStream " + text);
    return up_DownloadFailed;
  }
  Log(LogId, FName + ".DoUnMixStream ok " + FImages.FileName());
  return up_NoError;
}

// Both decides what happens to a file that opens but is not mixed: with it the file is refused,
// without it the file is taken as a single image, of which only the name is stored and no halves
// are made.
int32_t TQZ_Uploader::SetFWFileName(const std::string& FileName, bool Both) {
  Log(LogId, FName + ".SetFWFileName: " + FileName);
  // Cleared before any check, so a refused file does not leave the previous one selected.
  FImages.ClearFirmwareFile();
  int32_t r = CheckMixedFile(FileName);
  if (r == up_NoError) {
    FImages.SetFileName(FileName);
    r = DoUnMix();
    // No file taken: neither its name nor half a split.
    if (r != up_NoError) FImages.ClearFirmwareFile();
    return r;
  }
  if (r == up_FileNotFound) {
    DoMessage("File not found: " + FileName, mk_Warning);
    return r;
  }
  if (Both) {
    DoMessage("File is not an W6_Y6 binary: " + FileName, mk_Warning);
    return r;
  }
  FImages.SetFileName(FileName);
  Log(LogId, FName + ".SetFWFileName: single file ok " + FileName);
  return up_NoError;
}

void TQZ_Uploader::LoadFirmwareInfo() {
  if (FImages.ResourceInfoLoaded()) return;
  auto info = LoadResourceStrings("FirmwareInfo");
  const std::string& usb = Line(*info, 0);
  const std::string& lan = Line(*info, 1);
  const int32_t usb_version = StrToInt(usb);
  const int32_t lan_version = StrToInt(lan);
  std::string usb_text = VersionText(usb);
  std::string lan_text = VersionText(lan);
  // The references usb and lan point into the list that info owns, so numbers and texts are worked
  // out before info is moved away.
  FImages.SetFirmwareInfo(std::move(info), usb_version, std::move(usb_text), lan_version,
                          std::move(lan_text));
}

// Hands the caller a stream of its own and loads the version lines along with it.
std::unique_ptr<TMemoryStream> TQZ_Uploader::GetFirmwareResource() {
  auto stream = LoadResourceStream("FirmwareFile");
  LoadFirmwareInfo();
  return stream;
}

void TQZ_Uploader::GetResourceFirmwareVersion(std::string& Text) {
  Text.clear();
  // Text is already cleared, so with FProfi set the caller gets an empty text and no resource is
  // read.
  if (FProfi) return;
  LoadFirmwareInfo();
  Text = "Y6: " + FImages.ResourceUsbVersionText() + "  W6: " + FImages.ResourceLanVersionText();
}

// Shortens both halves by 13 bytes on each call, so it may run only once per split; a second run
// would take image data for crypt information.
void TQZ_Uploader::ExtractCryptInfo() {
  TMemoryStream* lan = FImages.Stream(upp_LAN);
  TMemoryStream* usb = FImages.Stream(upp_USB);
  if (!lan || !usb)
    throw EImageFormatError("ExtractCryptInfo: no image halves to take the crypt information from");
  // The sizes are read when the lambda is called, so the same text logs them before and after the
  // cut.
  auto sizes = [lan, usb] {
    return "TQZ_Uploader.ExtractCryptInfo stream size: net=" + std::to_string(lan->GetSize()) +
           " usb=" + std::to_string(usb->GetSize());
  };
  Log(LogId, sizes());
  FImages.SetCryptInfo(upp_LAN, CutCryptInfo(*lan));
  FImages.SetCryptInfo(upp_USB, CutCryptInfo(*usb));
  Log(LogId, sizes());
}

void TQZ_Uploader::SetCryptKey(uint32_t Diversifier) {
  FImages.SetCryptKey(BuildImageKey(kImageKeyBase, Diversifier));
}

std::unique_ptr<TMemoryStream> TQZ_Uploader::DecryptWith(TMemoryStream& Cipher,
                                                         uint32_t Diversifier,
                                                         const std::array<uint8_t, 8>& HeaderBytes,
                                                         uint8_t PadCount) {
  // The diversifier comes with each call, so the key is rebuilt every time; otherwise
  // DecryptWithKey would work with the key of the previous image.
  SetCryptKey(Diversifier);
  TDecryptedImage image = FImages.DecryptWithKey(Cipher, HeaderBytes, PadCount);
  if (PadCount != 0) {
    // A decrypted size of 1024 with a pad count of 5 leaves 1019 bytes.
    const int64_t new_size = image.SizeBeforeCut - PadCount;
    Log(LogId, "TQZ_Uploader.Decrypt remove " + std::to_string(PadCount) + " added bytes: old=" +
                   std::to_string(image.SizeBeforeCut) + ", new=" + std::to_string(new_size));
    image.Plain->SetSize(new_size);
  }
  // Plain is a member of a local object, which a return does not move by itself; a unique_ptr
  // cannot be copied, so the move is spelled out.
  return std::move(image.Plain);
}

// Takes one half after ExtractCryptInfo has cut it, together with the information cut from that
// same half; the logged sizes differ at least by the padding removed.
std::unique_ptr<TMemoryStream> TQZ_Uploader::Decrypt(TMemoryStream& Cipher,
                                                     const TUp_CryptInfo& Info) {
  Log(LogId, "TQZ_Uploader.Decrypt size=" + std::to_string(Cipher.GetSize()));
  auto plain = DecryptWith(Cipher, Info.KeyDiversifier, Info.HeaderBytes, Info.PadCount);
  Log(LogId, "TQZ_Uploader.Decrypt END size=" + std::to_string(plain->GetSize()));
  return plain;
}
