// Throughput of the image cipher beside OpenSSL's AES-128-CBC in the same run.
// libcrypto picks its AES code once per process from OPENSSL_ia32cap, so the
// run starts itself again for libcrypto without the AES instructions (its
// vector-permute code) and without them and SSSE3 (its table code).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "aes.h"
#include "aes128_crypt.h"
#include "chaining_modes.h"
#include "crypt_container_builder.h"

// POSIX leaves this declaration to the program. It must stay at global scope: inside the unnamed
// namespace it would name a different variable.
extern char** environ;

namespace {

constexpr size_t kMiB = 1 << 20;

// The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes in each
// process. The CBC and OpenSSL benchmarks both use seeds 1, 3 and 4 for key, IV and data and so
// decrypt identical input.
std::string RandomBytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng());
  return s;
}

// Codecs made in its scope use the AES instructions or the portable rounds.
struct AesPathFor {
  // The old setting is saved in the initialiser, before the body overwrites it, so nested scopes
  // unwind correctly.
  explicit AesPathFor(bool instructions) : before(AesInstructionsAllowed()) {
    SetAesInstructionsAllowed(instructions);
  }
  ~AesPathFor() { SetAesInstructionsAllowed(before); }
  bool before;
};

struct AesFixture {
  explicit AesFixture(bool instructions) {
    // The guard ends with the constructor. The codec keeps the path it was made with, while the
    // setting is back before the timed loop starts.
    AesPathFor path(instructions);
    TMemoryStream store(RandomBytes(16, 1));
    key = aes.ReadKey(store);
    codec = aes.NewBlockCodec(*key);
  }
  TAES aes{128};
  std::unique_ptr<TSymetricKey> key;
  std::shared_ptr<IBlockCodec> codec;
};

void BM_AES128_DecryptBlock(benchmark::State& state, bool instructions) {
  AesFixture f(instructions);
  TMemoryStream block(RandomBytes(16, 2));
  for (auto _ : state) {
    // Decrypting in place makes each round depend on the result of the one before, so the CPU
    // cannot overlap the calls and the figure reflects latency.
    f.codec->DecryptBlock(block, block);
    benchmark::DoNotOptimize(block.Memory());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 16);
}

void BM_CBC_Decrypt_1MiB(benchmark::State& state, bool instructions) {
  AesFixture f(instructions);
  TCBC cbc;
  TMemoryStream iv(RandomBytes(16, 3));
  const std::string data = RandomBytes(kMiB, 4);
  TMemoryStream block, plain;
  block.SetSize(16);
  plain.SetSize(16);
  for (auto _ : state) {
    // A new link per iteration starts again from the IV. Making and wiping it is timed too, but
    // spread over 65536 blocks.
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

void BM_TAES128_Crypt_DecryptStream_1MiB(benchmark::State& state, bool instructions) {
  // Unlike in AesFixture, the guard lasts for the whole function, so it covers a codec made at any
  // point in SetKey or DecryptStream.
  AesPathFor path(instructions);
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
  // The nonce is counted: 8 + 1048571 = 1048579 bytes per iteration. The body is 65535 full blocks
  // and 11 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * cipher.GetSize());
}

void BM_OpenSSL_AES128_CBC_Decrypt_1MiB(benchmark::State& state) {
  const std::string key = RandomBytes(16, 1), iv = RandomBytes(16, 3), data = RandomBytes(kMiB, 4);
  // One spare block, the room EVP_DecryptUpdate may ask for beyond its input length.
  std::string out(kMiB + 16, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    // The key is set up again in each iteration, whereas BM_CBC_Decrypt_1MiB prepares its codec
    // before the loop.
    EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr,
                       reinterpret_cast<const unsigned char*>(key.data()),
                       reinterpret_cast<const unsigned char*>(iv.data()));
    // The data is random and ends in no valid padding. With padding off, Update gives out all of
    // it and no final call is needed.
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

// A leading ~ in ia32cap tells libcrypto to clear the listed bits. The entry with a null mask only
// lends its name to the parent's own run.
struct LibcryptoVariant {
  const char* name;
  const char* ia32cap;  // nullptr: as libcrypto finds the CPU
};
// Bit 57 is the AES instructions (with bit 33, carry-less multiply), bit 41 SSSE3.
const LibcryptoVariant kVariants[] = {
    {"aesni", nullptr},
    {"no_aesni", "~0x200000200000000"},
    {"no_aesni_no_ssse3", "~0x200020200000000"},
};
// Its value names the variant in the benchmark's title. Its presence makes main register the
// OpenSSL benchmark alone and start no children; without it each child would start more of them
// without end.
constexpr const char* kChildMark = "QZ_CIPHER_BENCH_VARIANT";

// Runs the program again with the variant's mask and waits for it. Returns the child's exit code,
// or 1 if it could not start or was ended by a signal. v.ia32cap must not be null, since it is
// appended to a string.
int RunChild(const char* self, const LibcryptoVariant& v, std::vector<char*> args) {
  std::vector<std::string> env_text;
  // An inherited mask is left out (16 characters with the equals sign), because with two entries
  // of one name it is not defined which one the child would see.
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "OPENSSL_ia32cap=", 16) != 0) env_text.emplace_back(*e);
  env_text.push_back(std::string("OPENSSL_ia32cap=") + v.ia32cap);
  env_text.push_back(std::string(kChildMark) + "=" + v.name);
  std::vector<char*> envp;
  // The pointers are taken only once env_text is complete, as a growing vector would move its
  // strings. Both arrays then need a closing null.
  for (auto& s : env_text) envp.push_back(s.data());
  envp.push_back(nullptr);
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, self, nullptr, nullptr, args.data(), envp.data()) != 0) return 1;
  int status = 0;
  // Waiting here runs the children one after another, so they do not compete for the CPU while
  // measuring.
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main(int argc, char** argv) {
  // The children get the same options; Initialize takes its own out of argv.
  const std::vector<char*> args(argv, argv + argc);
  const char* variant = std::getenv(kChildMark);
  if (variant == nullptr) {
    for (bool instructions : {true, false}) {
      const std::string path = instructions ? "instructions" : "portable";
      if (instructions && !AesInstructionsAvailable()) continue;
      benchmark::RegisterBenchmark(("BM_AES128_DecryptBlock/" + path).c_str(),
                                   BM_AES128_DecryptBlock, instructions);
      benchmark::RegisterBenchmark(("BM_CBC_Decrypt_1MiB/" + path).c_str(), BM_CBC_Decrypt_1MiB,
                                   instructions);
      benchmark::RegisterBenchmark(("BM_TAES128_Crypt_DecryptStream_1MiB/" + path).c_str(),
                                   BM_TAES128_Crypt_DecryptStream_1MiB, instructions);
    }
    // If the user has already set a mask, the parent's run is not plain libcrypto and gets a label
    // of its own.
    variant = std::getenv("OPENSSL_ia32cap") == nullptr ? kVariants[0].name : "as_masked";
  }
  benchmark::RegisterBenchmark(
      (std::string("BM_OpenSSL_AES128_CBC_Decrypt_1MiB/") + variant).c_str(),
      BM_OpenSSL_AES128_CBC_Decrypt_1MiB);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (std::getenv(kChildMark) != nullptr) return 0;
  // A failed child does not stop the remaining ones; the failure is kept for the exit code.
  int rc = 0;
  for (const auto& v : kVariants)
    if (v.ia32cap != nullptr && RunChild("/proc/self/exe", v, args) != 0) rc = 1;
  return rc;
}
