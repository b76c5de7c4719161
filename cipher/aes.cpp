#include "aes.h"

#include <string.h>

#include <array>
#include <atomic>
#include <bit>
#include <cstring>

#include "aes_ni.h"
#include "stream_helpers.h"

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

constexpr int kBlock = 16;

// The four-table round: Te0[x] is the column that byte x in row 0 gives
// after SubBytes and MixColumns ({2, 1, 1, 3} times S[x]); Td0[x] the same
// after InvSubBytes and InvMixColumns ({14, 9, 13, 11} times InvS[x]). Row r
// uses the word rotated left by 8r bits. The tables hold no key material.
using WordTable = std::array<uint32_t, 256>;

constexpr uint32_t Column(uint8_t r0, uint8_t r1, uint8_t r2, uint8_t r3) {
  return uint32_t{r0} | uint32_t{r1} << 8 | uint32_t{r2} << 16 | uint32_t{r3} << 24;
}

constexpr WordTable MakeTable(bool inverse, int row) {
  WordTable t{};
  for (int i = 0; i < 256; ++i) {
    uint32_t column;
    if (inverse) {
      const uint8_t y = kInvSBox[i];
      column = Column(GfMul(y, 14), GfMul(y, 9), GfMul(y, 13), GfMul(y, 11));
    } else {
      const uint8_t y = kSBox[i];
      column = Column(GfMul(y, 2), y, y, GfMul(y, 3));
    }
    t[i] = row == 0 ? column : (column << (8 * row)) | (column >> (32 - 8 * row));
  }
  return t;
}

constexpr WordTable kTe0 = MakeTable(false, 0), kTe1 = MakeTable(false, 1),
                    kTe2 = MakeTable(false, 2), kTe3 = MakeTable(false, 3);
constexpr WordTable kTd0 = MakeTable(true, 0), kTd1 = MakeTable(true, 1), kTd2 = MakeTable(true, 2),
                    kTd3 = MakeTable(true, 3);

uint32_t SubWord(uint32_t w) {
  return uint32_t{kSBox[w & 0xff]} | uint32_t{kSBox[(w >> 8) & 0xff]} << 8 |
         uint32_t{kSBox[(w >> 16) & 0xff]} << 16 | uint32_t{kSBox[w >> 24]} << 24;
}

// InvMixColumns of one word: Td_r[S[b]] is what byte b in row r contributes.
uint32_t InvMixWord(uint32_t w) {
  return kTd0[kSBox[w & 0xff]] ^ kTd1[kSBox[(w >> 8) & 0xff]] ^ kTd2[kSBox[(w >> 16) & 0xff]] ^
         kTd3[kSBox[w >> 24]];
}

inline uint32_t LoadWord(const uint8_t* p) {
  uint32_t w;
  std::memcpy(&w, p, 4);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
  return w;
}

inline void StoreWord(uint8_t* p, uint32_t w) {
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap32(w);
  std::memcpy(p, &w, 4);
}

inline uint32_t B0(uint32_t w) {
  return w & 0xff;
}
inline uint32_t B1(uint32_t w) {
  return (w >> 8) & 0xff;
}
inline uint32_t B2(uint32_t w) {
  return (w >> 16) & 0xff;
}
inline uint32_t B3(uint32_t w) {
  return w >> 24;
}

// Cipher of FIPS-197 on column words: ShiftRows takes row r of column c from
// column c + r.
__attribute__((noinline)) void EncryptWords(const uint32_t* w, int nr, const uint8_t* in,
                                            uint8_t* out) {
  uint32_t s0 = LoadWord(in) ^ w[0], s1 = LoadWord(in + 4) ^ w[1];
  uint32_t s2 = LoadWord(in + 8) ^ w[2], s3 = LoadWord(in + 12) ^ w[3];
  for (int round = 1; round < nr; ++round) {
    w += 4;
    const uint32_t t0 = kTe0[B0(s0)] ^ kTe1[B1(s1)] ^ kTe2[B2(s2)] ^ kTe3[B3(s3)] ^ w[0];
    const uint32_t t1 = kTe0[B0(s1)] ^ kTe1[B1(s2)] ^ kTe2[B2(s3)] ^ kTe3[B3(s0)] ^ w[1];
    const uint32_t t2 = kTe0[B0(s2)] ^ kTe1[B1(s3)] ^ kTe2[B2(s0)] ^ kTe3[B3(s1)] ^ w[2];
    const uint32_t t3 = kTe0[B0(s3)] ^ kTe1[B1(s0)] ^ kTe2[B2(s1)] ^ kTe3[B3(s2)] ^ w[3];
    s0 = t0, s1 = t1, s2 = t2, s3 = t3;
  }
  w += 4;
  const auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return Column(kSBox[B0(a)], kSBox[B1(b)], kSBox[B2(c)], kSBox[B3(d)]);
  };
  StoreWord(out, last(s0, s1, s2, s3) ^ w[0]);
  StoreWord(out + 4, last(s1, s2, s3, s0) ^ w[1]);
  StoreWord(out + 8, last(s2, s3, s0, s1) ^ w[2]);
  StoreWord(out + 12, last(s3, s0, s1, s2) ^ w[3]);
}

// Equivalent inverse cipher of FIPS-197 over count blocks, with the round
// keys dw in decryption order: InvShiftRows takes row r of column c from
// column c - r. In and out are the same or apart. The rounds are unrolled
// for each key size, which frees the registers a round counter would take.
template <int Nr>
__attribute__((noinline)) void DecryptWords(const uint32_t* dw, const uint8_t* in, uint8_t* out,
                                            size_t count) {
  for (size_t block = 0; block < count; ++block, in += 16, out += 16) {
    uint32_t s0 = LoadWord(in) ^ dw[0], s1 = LoadWord(in + 4) ^ dw[1];
    uint32_t s2 = LoadWord(in + 8) ^ dw[2], s3 = LoadWord(in + 12) ^ dw[3];
#pragma GCC unroll 14
    for (int round = 1; round < Nr; ++round) {
      const uint32_t* k = dw + 4 * round;
      const uint32_t t0 = kTd0[B0(s0)] ^ kTd1[B1(s3)] ^ kTd2[B2(s2)] ^ kTd3[B3(s1)] ^ k[0];
      const uint32_t t1 = kTd0[B0(s1)] ^ kTd1[B1(s0)] ^ kTd2[B2(s3)] ^ kTd3[B3(s2)] ^ k[1];
      const uint32_t t2 = kTd0[B0(s2)] ^ kTd1[B1(s1)] ^ kTd2[B2(s0)] ^ kTd3[B3(s3)] ^ k[2];
      const uint32_t t3 = kTd0[B0(s3)] ^ kTd1[B1(s2)] ^ kTd2[B2(s1)] ^ kTd3[B3(s0)] ^ k[3];
      s0 = t0, s1 = t1, s2 = t2, s3 = t3;
    }
    const uint32_t* k = dw + 4 * Nr;
    const auto last = [](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
      return Column(kInvSBox[B0(a)], kInvSBox[B1(b)], kInvSBox[B2(c)], kInvSBox[B3(d)]);
    };
    StoreWord(out, last(s0, s3, s2, s1) ^ k[0]);
    StoreWord(out + 4, last(s1, s0, s3, s2) ^ k[1]);
    StoreWord(out + 8, last(s2, s1, s0, s3) ^ k[2]);
    StoreWord(out + 12, last(s3, s2, s1, s0) ^ k[3]);
  }
}

void DecryptWords(const uint32_t* dw, int nr, const uint8_t* in, uint8_t* out, size_t count) {
  if (nr == 10)
    DecryptWords<10>(dw, in, out, count);
  else if (nr == 12)
    DecryptWords<12>(dw, in, out, count);
  else
    DecryptWords<14>(dw, in, out, count);
}

// CBC's combining step after the rounds: out[i] ^= in[i-1], out[0] ^= prior.
// In place the ciphertext is kept block by block before it is overwritten.
void DecryptWords(const uint32_t* dw, int nr, const uint8_t* in, uint8_t* out, size_t count,
                  const uint8_t* prior) {
  if (prior == nullptr) {
    DecryptWords(dw, nr, in, out, count);
  } else if (in != out) {
    DecryptWords(dw, nr, in, out, count);
    XorBytes(out, prior, kBlock);
    XorBytes(out + kBlock, in, kBlock * (count - 1));
  } else {
    uint8_t before[kBlock], cipher[kBlock];
    std::memcpy(before, prior, kBlock);
    for (size_t i = 0; i < count; ++i, in += kBlock, out += kBlock) {
      std::memcpy(cipher, in, kBlock);
      DecryptWords(dw, nr, in, out, 1);
      XorBytes(out, before, kBlock);
      std::memcpy(before, cipher, kBlock);
    }
  }
}

// Optimised builds spill round temporaries to the stack, and the state before
// the last AddRoundKey together with the output block gives the raw key. The
// round functions are called at one depth, and this then overwrites that
// depth further down than any of their frames reaches.
constexpr size_t kBurnBytes = 512;
__attribute__((noinline)) void BurnStack() {
  uint8_t area[kBurnBytes];
  explicit_bzero(area, sizeof area);
  asm volatile("" : : "r"(area) : "memory");
}

// KeyExpansion of FIPS-197 after the first nk words; on the little-endian
// words RotWord is a rotation right by 8 bits.
__attribute__((noinline)) void ExpandKey(uint32_t* w, int nk, int word_count) {
  for (int i = nk; i < word_count; ++i) {
    uint32_t temp = w[i - 1];
    if (i % nk == 0) {
      temp = SubWord((temp >> 8) | (temp << 24)) ^ kRcon[i / nk];
    } else if (nk > 6 && i % nk == 4) {
      temp = SubWord(temp);
    }
    w[i] = w[i - nk] ^ temp;
  }
}

// Cleared only by tests that force the portable rounds.
std::atomic<bool> g_instructions_allowed{true};

constexpr const char* kWrongBlockSize = "TAESBlockCodec - Invalid block size.";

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
  ExpandKey(FSchedule, FNk, FWordCount);
  BurnStack();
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

bool AesInstructionsAvailable() {
  static const bool supported = aes_ni::Supported();
  return supported;
}

void SetAesInstructionsAllowed(bool Value) {
  g_instructions_allowed.store(Value);
}

bool AesInstructionsAllowed() {
  return g_instructions_allowed.load();
}

TAESBlockCodec::TAESBlockCodec(TAESKey& Key)
    : FKey(&Key),
      FNr(Key.Nr()),
      FInstructions(AesInstructionsAvailable() && g_instructions_allowed.load()) {}

TAESBlockCodec::~TAESBlockCodec() {
  Wipe();
}

void TAESBlockCodec::Wipe() {
  explicit_bzero(FState, sizeof FState);
  explicit_bzero(FInverseSchedule, sizeof FInverseSchedule);
  FInverseReady = false;
}

void TAESBlockCodec::MakeInverseSchedule() {
  // Decryption order, the middle round keys through InvMixColumns: both paths
  // run the equivalent inverse cipher on it.
  const uint32_t* w = FKey->Schedule();
  for (int round = 0; round <= FNr; ++round)
    for (int c = 0; c < 4; ++c) {
      const uint32_t word = w[4 * (FNr - round) + c];
      FInverseSchedule[4 * round + c] = round == 0 || round == FNr ? word : InvMixWord(word);
    }
  FInverseReady = true;
}

void TAESBlockCodec::EncryptRaw(const uint8_t* in, uint8_t* out) {
  if (FInstructions)
    aes_ni::EncryptBlock(FKey->Schedule(), FNr, in, out);
  else
    EncryptWords(FKey->Schedule(), FNr, in, out);
  BurnStack();
}

void TAESBlockCodec::DecryptRaw(const uint8_t* in, uint8_t* out) {
  DecryptRawBlocks(in, out, 1, nullptr);
}

void TAESBlockCodec::DecryptRawBlocks(const uint8_t* in, uint8_t* out, size_t count,
                                      const uint8_t* prior) {
  if (!FInverseReady) MakeInverseSchedule();
  if (FInstructions)
    aes_ni::DecryptBlocks(FInverseSchedule, FNr, in, out, count, prior);
  else
    DecryptWords(FInverseSchedule, FNr, in, out, count, prior);
  BurnStack();
}

void TAESBlockCodec::EncryptBlock(TMemoryStream& Plaintext, TMemoryStream& Ciphertext) {
  const uint8_t* in = BlockIn(Plaintext);
  EncryptRaw(in, BlockOut(Ciphertext));
}

void TAESBlockCodec::DecryptBlock(TMemoryStream& Plaintext, TMemoryStream& Ciphertext) {
  const uint8_t* in = BlockIn(Ciphertext);
  DecryptRaw(in, BlockOut(Plaintext));
}

void TAESBlockCodec::DecryptBlocks(const uint8_t* In, uint8_t* Out, size_t Count, int32_t BlockSize,
                                   const uint8_t* Prior) {
  if (BlockSize != kBlock) throw Exception(kWrongBlockSize);
  if (Count > 0) DecryptRawBlocks(In, Out, Count, Prior);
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
