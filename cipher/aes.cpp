#include "aes.h"

#include <string.h>

#include <array>
#include <cstring>

namespace {

constexpr uint8_t XTime(uint8_t a) {
  return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) != 0 ? 0x1b : 0));
}

constexpr uint8_t GfMul(uint8_t a, uint8_t b) {
  uint8_t p = 0;
  while (b != 0) {
    if ((b & 1) != 0) p ^= a;
    a = XTime(a);
    b >>= 1;
  }
  return p;
}

constexpr std::array<uint8_t, 256> MakeSBox() {
  std::array<uint8_t, 256> s{};
  for (int i = 0; i < 256; ++i) {
    // The multiplicative inverse in GF(2^8) is a^254 (0 maps to 0).
    uint8_t inv = 1, base = static_cast<uint8_t>(i);
    for (int e = 254; e != 0; e >>= 1) {
      if ((e & 1) != 0) inv = GfMul(inv, base);
      base = GfMul(base, base);
    }
    uint8_t x = inv, r = inv;
    for (int k = 0; k < 4; ++k) {
      x = static_cast<uint8_t>((x << 1) | (x >> 7));
      r ^= x;
    }
    s[i] = static_cast<uint8_t>(r ^ 0x63);
  }
  return s;
}

constexpr std::array<uint8_t, 256> kSBox = MakeSBox();

constexpr std::array<uint8_t, 256> MakeInvSBox() {
  std::array<uint8_t, 256> inv{};
  for (int i = 0; i < 256; ++i) inv[kSBox[i]] = static_cast<uint8_t>(i);
  return inv;
}

constexpr std::array<uint8_t, 256> kInvSBox = MakeInvSBox();

// Round constants as words with the constant in the lowest byte; index 0 unused.
constexpr uint32_t kRcon[11] = {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x20, 0x40, 0x80, 0x1b, 0x36};

// Products in GF(2^8) by the seven factors MixColumns and InvMixColumns need.
constexpr uint8_t kFactors[7] = {1, 2, 3, 9, 11, 13, 14};
using ProductTable = std::array<std::array<uint8_t, 256>, 7>;
constexpr ProductTable MakeProducts() {
  ProductTable t{};
  for (int f = 0; f < 7; ++f)
    for (int i = 0; i < 256; ++i) t[f][i] = GfMul(static_cast<uint8_t>(i), kFactors[f]);
  return t;
}
constexpr ProductTable kProducts = MakeProducts();

// Coefficient rows {2, 3, 1, 1} and {14, 11, 13, 9} as indexes into kProducts.
constexpr int kMixRow[4] = {1, 2, 0, 0};
constexpr int kInvMixRow[4] = {6, 4, 5, 3};

uint32_t SubWord(uint32_t w) {
  return uint32_t{kSBox[w & 0xff]} | uint32_t{kSBox[(w >> 8) & 0xff]} << 8 |
         uint32_t{kSBox[(w >> 16) & 0xff]} << 16 | uint32_t{kSBox[w >> 24]} << 24;
}

void AddRoundKey(uint8_t* s, const uint32_t* w) {
  for (int c = 0; c < 4; ++c) {
    s[4 * c] ^= static_cast<uint8_t>(w[c]);
    s[4 * c + 1] ^= static_cast<uint8_t>(w[c] >> 8);
    s[4 * c + 2] ^= static_cast<uint8_t>(w[c] >> 16);
    s[4 * c + 3] ^= static_cast<uint8_t>(w[c] >> 24);
  }
}

void SubShift(uint8_t* s) {
  uint8_t t[16];
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) t[4 * c + r] = kSBox[s[4 * ((c + r) & 3) + r]];
  std::memcpy(s, t, 16);
}

void InvShiftSub(uint8_t* s) {
  uint8_t t[16];
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) t[4 * c + r] = kInvSBox[s[4 * ((c - r + 4) & 3) + r]];
  std::memcpy(s, t, 16);
}

void Mix(uint8_t* s, const int* row) {
  for (int c = 0; c < 4; ++c) {
    uint8_t* a = s + 4 * c;
    const uint8_t a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
    const auto& p0 = kProducts[row[0]];
    const auto& p1 = kProducts[row[1]];
    const auto& p2 = kProducts[row[2]];
    const auto& p3 = kProducts[row[3]];
    a[0] = p0[a0] ^ p1[a1] ^ p2[a2] ^ p3[a3];
    a[1] = p0[a1] ^ p1[a2] ^ p2[a3] ^ p3[a0];
    a[2] = p0[a2] ^ p1[a3] ^ p2[a0] ^ p3[a1];
    a[3] = p0[a3] ^ p1[a0] ^ p2[a1] ^ p3[a2];
  }
}

constexpr int kBlock = 16;

const uint8_t* BlockIn(TMemoryStream& s) {
  if (s.GetSize() < kBlock) throw EReadError("Stream read error");
  return reinterpret_cast<const uint8_t*>(s.Memory());
}

uint8_t* BlockOut(TMemoryStream& s) {
  if (s.GetSize() < kBlock) s.SetSize(kBlock);
  return reinterpret_cast<uint8_t*>(s.Memory());
}

}  // namespace

TAESKey::TAESKey(int32_t KeyBits, TStream& Store) : FKeyBits(KeyBits) {
  FNk = KeyBits / 32;
  FNr = FNk + 6;
  FWordCount = 4 * (FNr + 1);
  uint8_t raw[32];
  const size_t len = static_cast<size_t>(FNk) * 4;
  try {
    Store.ReadBuffer(raw, len);
  } catch (...) {
    explicit_bzero(raw, sizeof raw);
    throw;
  }
  for (int i = 0; i < FNk; ++i)
    FSchedule[i] = uint32_t{raw[4 * i]} | uint32_t{raw[4 * i + 1]} << 8 |
                   uint32_t{raw[4 * i + 2]} << 16 | uint32_t{raw[4 * i + 3]} << 24;
  explicit_bzero(raw, sizeof raw);
  for (int i = FNk; i < FWordCount; ++i) {
    uint32_t temp = FSchedule[i - 1];
    if (i % FNk == 0) {
      temp = SubWord((temp >> 8) | (temp << 24)) ^ kRcon[i / FNk];  // RotWord on LE words
    } else if (FNk > 6 && i % FNk == 4) {
      temp = SubWord(temp);
    }
    FSchedule[i] = FSchedule[i - FNk] ^ temp;
  }
}

TAESKey::~TAESKey() {
  Wipe();
}

void TAESKey::WriteTo(TStream& Stream) {
  uint8_t raw[32];
  for (int i = 0; i < FNk; ++i)
    for (int b = 0; b < 4; ++b) raw[4 * i + b] = static_cast<uint8_t>(FSchedule[i] >> (8 * b));
  try {
    Stream.WriteBuffer(raw, static_cast<size_t>(FNk) * 4);
  } catch (...) {
    explicit_bzero(raw, sizeof raw);
    throw;
  }
  explicit_bzero(raw, sizeof raw);
}

void TAESKey::Wipe() {
  explicit_bzero(FSchedule, sizeof FSchedule);
}

TAESBlockCodec::TAESBlockCodec(TAESKey& Key) : FKey(&Key), FNr(Key.Nr()) {}

TAESBlockCodec::~TAESBlockCodec() {
  Wipe();
}

void TAESBlockCodec::Wipe() {
  explicit_bzero(FState, sizeof FState);
}

void TAESBlockCodec::EncryptRaw(const uint8_t* in, uint8_t* out) {
  const uint32_t* w = FKey->Schedule();
  std::memmove(FState, in, kBlock);
  AddRoundKey(FState, w);
  for (int round = 1; round <= FNr; ++round) {
    SubShift(FState);
    if (round != FNr) Mix(FState, kMixRow);
    AddRoundKey(FState, w + 4 * round);
  }
  std::memmove(out, FState, kBlock);
}

void TAESBlockCodec::DecryptRaw(const uint8_t* in, uint8_t* out) {
  const uint32_t* w = FKey->Schedule();
  std::memmove(FState, in, kBlock);
  for (int round = FNr; round >= 1; --round) {
    AddRoundKey(FState, w + 4 * round);
    if (round != FNr) Mix(FState, kInvMixRow);
    InvShiftSub(FState);
  }
  AddRoundKey(FState, w);
  std::memmove(out, FState, kBlock);
}

void TAESBlockCodec::EncryptBlock(TMemoryStream& Plaintext, TMemoryStream& Ciphertext) {
  const uint8_t* in = BlockIn(Plaintext);
  EncryptRaw(in, BlockOut(Ciphertext));
}

void TAESBlockCodec::DecryptBlock(TMemoryStream& Plaintext, TMemoryStream& Ciphertext) {
  const uint8_t* in = BlockIn(Ciphertext);
  DecryptRaw(in, BlockOut(Plaintext));
}

TAES::TAES(int32_t KeyBits) : FKeyBits(KeyBits) {
  if (KeyBits != 128 && KeyBits != 192 && KeyBits != 256)
    throw Exception("Invalid key size for AES.");
}

std::string TAES::ProgId() {
  return "native.AES-" + std::to_string(FKeyBits);
}

TAlgorithmicFeatureSet TAES::Features() {
  TAlgorithmicFeatureSet f{afOpenSourceSoftware, afDisplayNameOnKeySize};
  if (FKeyBits == 256) f = f + TAlgorithmicFeatureSet{afStar};
  return f;
}

std::string TAES::DefinitionReference() {
  return "FIPS PUB 197, Advanced Encryption Standard (AES), NIST, November 2001";
}

std::unique_ptr<TSymetricKey> TAES::GenerateKey(TStream& Seed) {
  return std::make_unique<TAESKey>(FKeyBits, Seed);
}

std::unique_ptr<TSymetricKey> TAES::ReadKey(TStream& Store) {
  return std::make_unique<TAESKey>(FKeyBits, Store);
}

std::shared_ptr<IBlockCodec> TAES::NewBlockCodec(TSymetricKey& Key) {
  auto* aes_key = dynamic_cast<TAESKey*>(&Key);
  if (aes_key == nullptr || aes_key->KeyBits() != FKeyBits)
    throw Exception("Invalid key size for AES.");
  return std::make_shared<TAESBlockCodec>(*aes_key);
}

std::string TAES::TestVectorKey() {
  switch (FKeyBits) {
    case 128:
      return "000102030405060708090a0b0c0d0e0f";
    case 192:
      return "000102030405060708090a0b0c0d0e0f1011121314151617";
    default:
      return "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
  }
}

std::string TAES::TestVectorPlaintext() {
  return "00112233445566778899aabbccddeeff";
}

std::string TAES::TestVectorCiphertext() {
  switch (FKeyBits) {
    case 128:
      return "69c4e0d86a7b0430d8cdb78070b4c55a";
    case 192:
      return "dda97ca4864cdfe06eaf70a0ec0d7191";
    default:
      return "8ea2b7ca516745bfeafc49904b496089";
  }
}
