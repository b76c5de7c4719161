// Optimised builds keep the AES state in registers and spill some of it to the
// stack; a round state left there together with the output block gives the
// raw key. This executable compiles the cipher itself with optimisation and
// without sanitizers (tests/cipher/CMakeLists.txt), decrypts a container on
// each path and then reads the stack the decryption used: no key or round-key
// word, no round state and no state before the last AddRoundKey may be left.
#include <gtest/gtest.h>
#include <string.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "aes.h"
#include "aes128_crypt.h"
#include "aes_ni.h"

namespace {

using Block = std::array<uint8_t, 16>;

// A reference of FIPS-197 for AES-128, written from the standard alone, that
// records every state the inverse cipher passes through.
uint8_t Mul(uint8_t a, uint8_t b) {
  uint8_t p = 0;
  for (; b != 0; b >>= 1) {
    if ((b & 1) != 0) p ^= a;
    a = static_cast<uint8_t>((a << 1) ^ ((a & 0x80) != 0 ? 0x1b : 0));
  }
  return p;
}

struct Reference {
  Reference() {
    for (int x = 0; x < 256; ++x) {
      uint8_t inv = 0;
      for (int y = 1; y < 256 && x != 0; ++y)
        if (Mul(static_cast<uint8_t>(x), static_cast<uint8_t>(y)) == 1)
          inv = static_cast<uint8_t>(y);
      uint8_t s = inv;
      for (int k = 1; k < 5; ++k) s ^= static_cast<uint8_t>((inv << k) | (inv >> (8 - k)));
      sbox[x] = static_cast<uint8_t>(s ^ 0x63);
      inv_sbox[sbox[x]] = static_cast<uint8_t>(x);
    }
  }

  // w[i] as 4 bytes, i = 0..43.
  std::vector<std::array<uint8_t, 4>> Expand(const Block& key) const {
    std::vector<std::array<uint8_t, 4>> w(44);
    for (int i = 0; i < 4; ++i) w[i] = {key[4 * i], key[4 * i + 1], key[4 * i + 2], key[4 * i + 3]};
    uint8_t rcon = 1;
    for (int i = 4; i < 44; ++i) {
      auto t = w[i - 1];
      if (i % 4 == 0) {
        t = {static_cast<uint8_t>(sbox[t[1]] ^ rcon), sbox[t[2]], sbox[t[3]], sbox[t[0]]};
        rcon = Mul(rcon, 2);
      }
      for (int b = 0; b < 4; ++b) w[i][b] = w[i - 4][b] ^ t[b];
    }
    return w;
  }

  static void InvMixColumn(uint8_t* a) {
    const uint8_t a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
    a[0] = Mul(a0, 14) ^ Mul(a1, 11) ^ Mul(a2, 13) ^ Mul(a3, 9);
    a[1] = Mul(a0, 9) ^ Mul(a1, 14) ^ Mul(a2, 11) ^ Mul(a3, 13);
    a[2] = Mul(a0, 13) ^ Mul(a1, 9) ^ Mul(a2, 14) ^ Mul(a3, 11);
    a[3] = Mul(a0, 11) ^ Mul(a1, 13) ^ Mul(a2, 9) ^ Mul(a3, 14);
  }

  // InvCipher of one block; every state at a round boundary and the state
  // before the last AddRoundKey go to states.
  Block Decrypt(const std::vector<std::array<uint8_t, 4>>& w, Block s,
                std::vector<Block>& states) const {
    const auto add = [&](int round) {
      for (int i = 0; i < 16; ++i) s[i] ^= w[4 * round + i / 4][i % 4];
    };
    const auto shift_sub = [&] {
      Block t;
      for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) t[4 * c + r] = inv_sbox[s[4 * ((c - r + 4) % 4) + r]];
      s = t;
    };
    add(10);
    for (int round = 9; round >= 1; --round) {
      states.push_back(s);
      shift_sub();
      add(round);
      for (int c = 0; c < 4; ++c) InvMixColumn(&s[4 * c]);
    }
    states.push_back(s);
    shift_sub();
    states.push_back(s);
    add(0);
    return s;
  }

  static void MixColumn(uint8_t* a) {
    const uint8_t a0 = a[0], a1 = a[1], a2 = a[2], a3 = a[3];
    a[0] = Mul(a0, 2) ^ Mul(a1, 3) ^ a2 ^ a3;
    a[1] = a0 ^ Mul(a1, 2) ^ Mul(a2, 3) ^ a3;
    a[2] = a0 ^ a1 ^ Mul(a2, 2) ^ Mul(a3, 3);
    a[3] = Mul(a0, 3) ^ a1 ^ a2 ^ Mul(a3, 2);
  }

  // Cipher of one block, recording its states the same way.
  Block Encrypt(const std::vector<std::array<uint8_t, 4>>& w, Block s,
                std::vector<Block>& states) const {
    const auto add = [&](int round) {
      for (int i = 0; i < 16; ++i) s[i] ^= w[4 * round + i / 4][i % 4];
    };
    const auto sub_shift = [&] {
      Block t;
      for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) t[4 * c + r] = sbox[s[4 * ((c + r) % 4) + r]];
      s = t;
    };
    add(0);
    for (int round = 1; round <= 9; ++round) {
      states.push_back(s);
      sub_shift();
      for (int c = 0; c < 4; ++c) MixColumn(&s[4 * c]);
      add(round);
    }
    states.push_back(s);
    sub_shift();
    states.push_back(s);
    add(10);
    return s;
  }

  uint8_t sbox[256] = {};
  uint8_t inv_sbox[256] = {};
};

constexpr size_t kScanBytes = 32 * 1024;
constexpr size_t kBlocks = 150;  // several 1024-byte pieces of the codec

// Overwrites the stack below the caller, so that what a scan then finds was
// left by what ran in between.
__attribute__((noinline)) void ClearStackBelow() {
  uint8_t area[kScanBytes];
  explicit_bzero(area, sizeof area);
  asm volatile("" : : "r"(area) : "memory");
}

// Copies the kScanBytes below its own frame into out (allocated beforehand:
// an allocation here would use that very stack).
__attribute__((noinline)) void CopyStackBelow(uint8_t* out) {
  volatile uint8_t marker = 0;
  const auto top = reinterpret_cast<uintptr_t>(&marker);
  const auto* below = reinterpret_cast<const volatile uint8_t*>(top - kScanBytes);
  for (size_t i = 0; i < kScanBytes; ++i) out[i] = below[i];
}

// Everything secret lives on the heap here, so that what the scan finds on
// the stack is what the cipher left there.
__attribute__((noinline)) void DecryptOnPath(const Block* key, const std::string* container,
                                             std::string* plain, bool instructions) {
  const bool before = AesInstructionsAllowed();
  SetAesInstructionsAllowed(instructions);
  auto crypt = std::make_unique<TAES128_Crypt>();
  auto k = std::make_unique<TAES128Key>();
  std::memcpy(k->data(), key->data(), 16);
  crypt->SetKey(*k);
  explicit_bzero(k->data(), 16);
  auto cipher = std::make_unique<TMemoryStream>(*container);
  auto out = std::make_unique<TMemoryStream>();
  crypt->DecryptStream(*out, *cipher);
  *plain = out->Bytes();
  SetAesInstructionsAllowed(before);
}

// One block codec call on its own, so that nothing after it overwrites what
// the rounds left: decryption of a run, of one block, and encryption of one.
enum class CodecCall { kDecryptRun, kDecryptOne, kEncryptOne };

__attribute__((noinline)) void CallCodec(TAESBlockCodec* codec, CodecCall call,
                                         const std::string* in, std::string* out) {
  const auto* i = reinterpret_cast<const uint8_t*>(in->data());
  auto* o = reinterpret_cast<uint8_t*>(out->data());
  switch (call) {
    case CodecCall::kDecryptRun:
      codec->DecryptBlocks(i, o, in->size() / 16, 16, nullptr);
      break;
    case CodecCall::kDecryptOne:
      codec->DecryptRaw(i, o);
      break;
    case CodecCall::kEncryptOne:
      codec->EncryptRaw(i, o);
      break;
  }
}

struct Secrets {
  std::vector<std::string> windows;  // 8-byte pieces, searched at every offset
  std::vector<uint32_t> words;       // column words, searched at 4-byte alignment
};

void AddBlock(Secrets& s, const uint8_t* b, size_t n, bool words) {
  for (size_t i = 0; i + 8 <= n; i += 4)
    s.windows.emplace_back(reinterpret_cast<const char*>(b) + i, 8);
  if (!words) return;
  for (size_t i = 0; i + 4 <= n; i += 4) {
    uint32_t w;
    std::memcpy(&w, b + i, 4);
    s.words.push_back(w);
  }
}

std::vector<std::string> Findings(const Secrets& s, const uint8_t* stack) {
  std::vector<std::string> found;
  const std::string area(reinterpret_cast<const char*>(stack), kScanBytes);
  for (size_t i = 0; i < s.windows.size(); ++i)
    if (const size_t at = area.find(s.windows[i]); at != std::string::npos)
      found.push_back("8 bytes of secret " + std::to_string(i) + " at depth " +
                      std::to_string(kScanBytes - at));
  for (size_t at = 0; at + 4 <= kScanBytes; at += 4) {
    uint32_t v;
    std::memcpy(&v, stack + at, 4);
    if (v == 0) continue;
    for (uint32_t w : s.words)
      if (v == w) found.push_back("a secret word at depth " + std::to_string(kScanBytes - at));
  }
  return found;
}

class AesStack : public ::testing::Test {
 protected:
  AesStack() {
    for (int i = 0; i < 16; ++i) key[i] = static_cast<uint8_t>(0x3c + 29 * i);
    w = ref.Expand(key);
  }

  // The raw key, the round keys of both directions (the middle decryption
  // ones through InvMixColumns), as words.
  void AddKeyMaterial(Secrets& secrets) const {
    AddBlock(secrets, key.data(), 16, true);
    for (int i = 0; i < 44; ++i) {
      auto m = w[i];
      for (int twice = 0; twice < 2; ++twice) {
        secrets.words.push_back(uint32_t{m[0]} | uint32_t{m[1]} << 8 | uint32_t{m[2]} << 16 |
                                uint32_t{m[3]} << 24);
        if (i < 4 || i >= 40) break;
        Reference::InvMixColumn(m.data());
      }
    }
  }

  static Block BlockNo(size_t b) {
    Block c;
    for (int i = 0; i < 16; ++i) c[i] = static_cast<uint8_t>(b * 131 + i * 7 + (b >> 3));
    return c;
  }

  std::vector<uint8_t> stack = std::vector<uint8_t>(kScanBytes);
  Reference ref;
  Block key;
  std::vector<std::array<uint8_t, 4>> w;
};

TEST_F(AesStack, BlockCodecCallsLeaveNoKeyMaterialOnTheStack) {
  constexpr size_t kRun = 9;
  std::string run;
  Secrets secrets;
  AddKeyMaterial(secrets);
  for (size_t b = 0; b < kRun; ++b) {
    const Block c = BlockNo(b);
    run.append(reinterpret_cast<const char*>(c.data()), 16);
    std::vector<Block> states;
    ref.Decrypt(w, c, states);
    ref.Encrypt(w, c, states);
    for (const auto& s : states) AddBlock(secrets, s.data(), 16, true);
  }
  TAES aes(128);
  TMemoryStream store(std::string(reinterpret_cast<const char*>(key.data()), 16));
  auto aes_key = aes.ReadKey(store);
  for (bool instructions : {false, true}) {
    if (instructions && !AesInstructionsAvailable()) continue;
    SetAesInstructionsAllowed(instructions);
    auto codec = std::dynamic_pointer_cast<TAESBlockCodec>(aes.NewBlockCodec(*aes_key));
    SetAesInstructionsAllowed(true);
    ASSERT_NE(codec, nullptr);
    ASSERT_EQ(codec->UsesInstructions(), instructions);
    // The instruction path with VAES, where the CPU has it, and without.
    for (bool wide : {true, false}) {
      aes_ni::SetWideAllowed(wide);
      for (CodecCall call :
           {CodecCall::kDecryptRun, CodecCall::kDecryptOne, CodecCall::kEncryptOne}) {
        std::string out(run.size(), '\0');
        ClearStackBelow();
        CallCodec(codec.get(), call, &run, &out);
        CopyStackBelow(stack.data());
        const auto found = Findings(secrets, stack.data());
        EXPECT_TRUE(found.empty()) << (instructions ? "instructions" : "portable") << wide
                                   << ", call " << static_cast<int>(call) << ": " << found.size()
                                   << " findings, first: " << found.front();
      }
      aes_ni::SetWideAllowed(true);
    }
  }
}

TEST_F(AesStack, ContainerDecryptionLeavesNoKeyMaterialOnTheStack) {
  // A container of whole blocks, written with the reference: CBC from
  // IV = nonce | 8 zero bytes. The plain blocks are what the reference
  // decrypts, so every state of the decryption is known.
  std::string container = "\x11\x22\x33\x44\x55\x66\x77\x88";
  Block prior{0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  Secrets secrets;
  AddKeyMaterial(secrets);
  std::string expected;
  for (size_t b = 0; b < kBlocks; ++b) {
    const Block c = BlockNo(b);
    container.append(reinterpret_cast<const char*>(c.data()), 16);
    std::vector<Block> states;
    Block p = ref.Decrypt(w, c, states);
    for (int i = 0; i < 16; ++i) p[i] ^= prior[i];
    expected.append(reinterpret_cast<const char*>(p.data()), 16);
    prior = c;
    // Words only for the last blocks: each block reuses the stack of the one
    // before, and fewer words keep chance matches away.
    for (const auto& s : states) AddBlock(secrets, s.data(), 16, b + 4 >= kBlocks);
  }

  for (bool instructions : {false, true}) {
    if (instructions && !AesInstructionsAvailable()) continue;
    std::string plain;
    ClearStackBelow();
    DecryptOnPath(&key, &container, &plain, instructions);
    CopyStackBelow(stack.data());
    ASSERT_EQ(plain, expected) << instructions;
    const auto found = Findings(secrets, stack.data());
    EXPECT_TRUE(found.empty()) << (instructions ? "instructions: " : "portable: ") << found.size()
                               << " findings, first: " << found.front();
  }
}

}  // namespace
