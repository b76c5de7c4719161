// Throughput of the image cipher beside OpenSSL's AES-128-CBC in the same run.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <cstring>
#include <random>
#include <string>

#include "aes.h"
#include "aes128_crypt.h"
#include "chaining_modes.h"
#include "crypt_container_builder.h"

namespace {

constexpr size_t kMiB = 1 << 20;

std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

struct AesFixture {
  AesFixture() {
    TMemoryStream store(RandomBytes(16, 1));
    key = aes.ReadKey(store);
    codec = aes.NewBlockCodec(*key);
  }
  TAES aes{128};
  std::unique_ptr<TSymetricKey> key;
  std::shared_ptr<IBlockCodec> codec;
};

void BM_AES128_DecryptBlock(benchmark::State& state) {
  AesFixture f;
  TMemoryStream block(RandomBytes(16, 2));
  for (auto _ : state) {
    f.codec->DecryptBlock(block, block);
    benchmark::DoNotOptimize(block.Memory());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16);
}
BENCHMARK(BM_AES128_DecryptBlock);

void BM_CBC_Decrypt_1MiB(benchmark::State& state) {
  AesFixture f;
  TCBC cbc;
  TMemoryStream iv(RandomBytes(16, 3));
  const std::string data = RandomBytes(kMiB, 4);
  TMemoryStream block, plain;
  block.SetSize(16);
  plain.SetSize(16);
  for (auto _ : state) {
    auto link = cbc.NewDecryptLink(f.key.get(), &iv, f.codec);
    for (size_t off = 0; off < data.size(); off += 16) {
      std::memcpy(block.Memory(), data.data() + off, 16);
      link->DecryptBlock(plain, block);
    }
    link->Wipe();
    benchmark::DoNotOptimize(plain.Memory());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_CBC_Decrypt_1MiB);

void BM_OpenSSL_AES128_CBC_Decrypt_1MiB(benchmark::State& state) {
  const std::string key = RandomBytes(16, 1), iv = RandomBytes(16, 3), data = RandomBytes(kMiB, 4);
  std::string out(kMiB + 16, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr,
                       reinterpret_cast<const unsigned char*>(key.data()),
                       reinterpret_cast<const unsigned char*>(iv.data()));
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    int len = 0;
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len,
                      reinterpret_cast<const unsigned char*>(data.data()),
                      static_cast<int>(data.size()));
    benchmark::DoNotOptimize(out.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMiB));
}
BENCHMARK(BM_OpenSSL_AES128_CBC_Decrypt_1MiB);

void BM_TAES128_Crypt_DecryptStream_1MiB(benchmark::State& state) {
  const std::string key = RandomBytes(16, 1);
  // A ragged length, so the run ends with the last-block rule.
  TMemoryStream cipher(BuildCryptContainer(key, RandomBytes(8, 5), RandomBytes(kMiB - 5, 6)));
  TAES128Key k;
  std::copy(key.begin(), key.end(), k.begin());
  TAES128_Crypt crypt;
  crypt.SetKey(k);
  TMemoryStream plain;
  for (auto _ : state) {
    crypt.DecryptStream(plain, cipher);
    benchmark::DoNotOptimize(plain.Memory());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * cipher.GetSize());
}
BENCHMARK(BM_TAES128_Crypt_DecryptStream_1MiB);

}  // namespace
