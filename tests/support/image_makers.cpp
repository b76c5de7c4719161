/*
 * Writes image files as byte strings, front to back, with LE32 and LE16 fixing the byte order
 * whatever the machine. The encrypted makers share one path: MakeImageKey derives the key,
 * MakeEncryptedBody pads the image and moves eight bytes out, and the caller puts its own prefix
 * before the container. Scramble works on a copy of the plain image and needs its two passes in
 * the order given.
 */
#include "image_makers.h"

#include <cstring>
#include <stdexcept>

#include "crypt_container_builder.h"

std::string LE32(uint32_t Value) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(Value >> (8 * i));
  return s;
}

std::string LE16(uint16_t Value) {
  std::string s(2, '\0');
  s[0] = static_cast<char>(Value);
  s[1] = static_cast<char>(Value >> 8);
  return s;
}

namespace {
constexpr size_t kPiece = 117;
}

std::string MakeMixedImage(const std::string& Lan, const std::string& Usb) {
  return MakeMixedImage(Lan, Usb, static_cast<int32_t>(Lan.size()),
                        static_cast<int32_t>(Usb.size()));
}

// The two sizes are only written into the image; the pieces follow the real lengths, so a test can
// state sizes that do not match.
std::string MakeMixedImage(const std::string& Lan, const std::string& Usb, int32_t SizeNet,
                           int32_t SizeUsb) {
  std::string out = Lan.substr(0, kPiece) + Usb.substr(0, kPiece);
  out += LE32(static_cast<uint32_t>(SizeNet)) + LE32(static_cast<uint32_t>(SizeUsb));
  size_t lan = std::min(kPiece, Lan.size());
  size_t usb = std::min(kPiece, Usb.size());
  // A half that runs out is skipped while the other goes on. With 300 LAN and 120 USB bytes, the
  // pieces after the sizes are 117 LAN, 3 USB and 66 LAN.
  while (lan < Lan.size() || usb < Usb.size()) {
    if (lan < Lan.size()) {
      const size_t n = std::min(kPiece, Lan.size() - lan);
      out += Lan.substr(lan, n);
      lan += n;
    }
    if (usb < Usb.size()) {
      const size_t n = std::min(kPiece, Usb.size() - usb);
      out += Usb.substr(usb, n);
      usb += n;
    }
  }
  return out;
}

std::string MakeImageKey(const std::array<uint8_t, 16>& Base, uint32_t Diversifier) {
  std::string key(reinterpret_cast<const char*>(Base.data()), Base.size());
  key[1] = static_cast<char>(Diversifier >> 8);
  key[5] = static_cast<char>(Diversifier >> 24);
  key[8] = static_cast<char>(Diversifier >> 16);
  key[15] = static_cast<char>(Diversifier);
  return key;
}

TEncryptedBody MakeEncryptedBody(const std::string& Key, const std::string& Nonce,
                                 const std::string& Plain, uint8_t PadCount) {
  if (Plain.size() < 16) throw std::invalid_argument("plain image shorter than 16 bytes");
  std::string padded = Plain + std::string(PadCount, '\xA7');
  TEncryptedBody body;
  body.HeaderBytes = padded.substr(8, 8);
  body.PadCount = PadCount;
  // Zeros take the place of the moved bytes, so the length and all later offsets stay as they
  // were.
  padded.replace(8, 8, std::string(8, '\0'));
  body.Container = BuildCryptContainer(Key, Nonce, padded);
  return body;
}

std::string MakeEncryptedHalf(const std::array<uint8_t, 16>& KeyBase, uint32_t Diversifier,
                              const std::string& Plain, uint8_t PadCount,
                              const std::string& Nonce) {
  const TEncryptedBody body =
      MakeEncryptedBody(MakeImageKey(KeyBase, Diversifier), Nonce, Plain, PadCount);
  // The prefix is 4 + 8 + 1 = 13 bytes.
  return LE32(Diversifier) + body.HeaderBytes + std::string(1, static_cast<char>(PadCount)) +
         body.Container;
}

std::string MakeEncryptedFpgaFile(const std::array<uint8_t, 16>& KeyBase, uint32_t HeaderSerial,
                                  const std::string& Plain, uint8_t AddedBytes, uint8_t PadCount,
                                  const std::string& Nonce) {
  const TEncryptedBody body =
      MakeEncryptedBody(MakeImageKey(KeyBase, HeaderSerial), Nonce, Plain, PadCount);
  // AddedBytes is only recorded here; Plain must already contain those bytes, as Scramble appends
  // them.
  return LE32(HeaderSerial) + body.HeaderBytes + std::string(1, static_cast<char>(AddedBytes)) +
         std::string(1, static_cast<char>(PadCount)) + body.Container;
}

std::string MakeDatFile(const TDatHeaderFields& F, const std::string& Body) {
  std::string h = F.DesignerVersion;
  // Pads or cuts the version to 24 bytes, so that the fields behind it keep their offsets.
  h.resize(24, ' ');
  h += static_cast<char>(F.HeaderSize);
  h += LE32(static_cast<uint32_t>(F.ImageSize));
  h += static_cast<char>(F.DatFileVersion);
  h += LE16(F.ToolsVersion) + LE16(F.MapVersion) + LE16(F.FeatureFlag);
  h += static_cast<char>(F.DeviceFamily);
  h += LE32(F.DeviceID) + LE32(F.DeviceIDMask) + LE32(F.SiliconSignature);
  h += LE16(F.Checksum) + LE16(F.BerBits) + LE16(F.Components) + LE16(F.DataSize);
  h += LE16(F.EraseDataSize) + LE16(F.VerifyDataSize) + LE16(F.EnvmDataSize) +
       LE16(F.EnvmVerifyDataSize);
  for (uint8_t b : {F.Uek1Exists, F.Uek2Exists, F.SecErase, F.Records, F.Uek3Exists})
    h += static_cast<char>(b);
  // 70 bytes so far; the lookup table stands at the header size.
  h.resize(std::max<size_t>(h.size(), F.HeaderSize), '\0');
  // Takes effect only for a HeaderSize below 70, where it cuts off the last fields; a larger one
  // was zero-filled above.
  h.resize(F.HeaderSize);
  for (const auto& r : F.Lookup)
    h += std::string(1, static_cast<char>(r.ID)) + LE32(r.Ptr) +
         LE32(static_cast<uint32_t>(r.Bytes));
  return h + Body;
}

namespace {
uint32_t ReadWord(const std::string& s, size_t off) {
  uint32_t w = 0;
  // The cast to uint8_t prevents sign extension, which would set all higher bits for a byte of
  // 0x80 or more.
  for (int i = 0; i < 4; ++i)
    w |= static_cast<uint32_t>(static_cast<uint8_t>(s[off + i])) << (8 * i);
  return w;
}
void WriteWord(std::string& s, size_t off, uint32_t w) {
  for (int i = 0; i < 4; ++i) s[off + i] = static_cast<char>(w >> (8 * i));
}
}  // namespace

std::string Scramble(const TUnscrambleTables& T, const std::string& Plain, uint8_t AddedBytes) {
  std::string s = Plain + std::string(AddedBytes, '\x3C');
  const size_t size = s.size();
  // The unscrambling repairs words, then XORs every whole word: undo the XOR
  // first here, then each repair (every word is repaired at most once, since
  // the offsets only grow).
  for (size_t off = 0; off + 4 <= size; off += 4) WriteWord(s, off, ReadWord(s, off) ^ T.Xor);
  size_t off = 0;
  int i = 0;
  while (off < size) {
    // Steps count in words from the last visited word, not from the one after it: steps 2 and 3
    // lead to offsets 8 and 20.
    off += 4 * static_cast<size_t>(T.Tables[i]);
    // A repair needs a whole word; one to three bytes left at the end stay as they are, here and
    // in the XOR pass.
    if (off + 4 > size) break;
    const int32_t kind = T.Tables[20 + i];
    const uint32_t w = ReadWord(s, off);
    if (kind == 0) {
      const uint32_t m = static_cast<uint32_t>(T.Tables[40 + i]) & 0xFFFF;
      // Exchanging the masked bits of the two halves undoes itself.
      WriteWord(s, off, (w & ~(m | (m << 16))) | ((w & m) << 16) | ((w & (m << 16)) >> 16));
    } else if (kind >= 1 && kind <= 3) {
      const int bits = 8 * kind;
      // Rotates right by whole bytes: kind 1 turns 0x11223344 into 0x44112233. Other kinds leave
      // the word alone, so neither shift reaches 32 bits.
      WriteWord(s, off, (w >> bits) | (w << (32 - bits)));
    }
    // Entries 0 to 16 of each table are used in turn, then the cycle restarts.
    i = (i + 1) % 17;
  }
  return s;
}

std::string DevelopmentImageBytes(uint32_t Seed, size_t Size) {
  std::string s(Size, '\0');
  // The + 1 gives seed 0 a nonzero start; an xorshift state of zero would stay zero.
  uint32_t x = Seed * 2654435761u + 1;
  for (size_t k = 0; k < Size; ++k) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[k] = static_cast<char>(x);
  }
  const size_t marker = std::strlen(kDevelopmentImageMarker);
  // The marker overwrites filler from offset 16, clear of bytes 8 to 15 that MakeEncryptedBody
  // moves out. It is left out if it does not fit whole, so the result keeps exactly Size bytes.
  if (Size >= marker + 16) s.replace(16, marker, kDevelopmentImageMarker);
  return s;
}
