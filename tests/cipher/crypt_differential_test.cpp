// The decryptor against containers written from libcrypto's AES steps, over
// random lengths up to 64 KiB and random piece cuts.
#include <gtest/gtest.h>

#include <random>

#include "aes.h"
#include "aes128_crypt.h"
#include "crypt_container.h"
#include "crypt_container_builder.h"
#include "hex_bytes.h"

namespace {

std::string RandomBytes(std::mt19937& rng, size_t n) {
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(CryptDifferential, RandomContainersAndCuts) {
  std::mt19937 rng(20261215);
  TAES128_Crypt crypt;
  auto aes = std::make_shared<TAES>(128);
  auto cbc = std::make_shared<TCBC>();
  for (int round = 0; round < 120; ++round) {
    const std::string key = RandomBytes(rng, 16), nonce = RandomBytes(rng, 8);
    // Mostly short or ragged lengths, some large ones up to 64 KiB.
    const size_t len = round % 4 == 0 ? rng() % 65537 : rng() % 300;
    const std::string plain = RandomBytes(rng, len);
    const std::string container = BuildCryptContainer(key, nonce, plain);
    ASSERT_EQ(container.size(), len + 8);

    TAES128Key k;
    std::copy(key.begin(), key.end(), k.begin());
    crypt.SetKey(k);
    TMemoryStream cipher(container), out;
    crypt.DecryptStream(out, cipher);
    ASSERT_EQ(out.Bytes(), plain) << "round " << round << ", length " << len;

    TMemoryStream store(key);
    auto aes_key = aes->ReadKey(store);
    TMemoryStream cut_out;
    TNoncibleDecryptor d(aes_key.get(), &cut_out, aes, cbc);
    for (size_t at = 0; at < container.size();) {
      const size_t piece = std::min<size_t>(container.size() - at, rng() % 2100);
      TMemoryStream chunk(container.substr(at, piece));
      d.DecryptChunk(chunk);
      at += piece;
    }
    d.FinishDecrypt();
    ASSERT_EQ(cut_out.Bytes(), plain) << "round " << round << ", length " << len;

    // Whole blocks are plain CBC: libcrypto's own decryption agrees.
    if (len % 16 == 0 && len > 0) {
      ASSERT_EQ(OpenSslCbcDecrypt(key, nonce + std::string(8, '\0'), container.substr(8)), plain);
    }
  }
}

}  // namespace
