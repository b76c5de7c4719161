// Arbitrary keys and containers: the decryptor must neither crash nor touch
// memory it does not own, must always give max(0, L - 8) bytes, and must give
// the same bytes whole and cut into pieces, on either path of the rounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "aes.h"
#include "aes128_crypt.h"
#include "crypt_container.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 17) return 0;
  TAES128Key key;
  std::copy(data, data + 16, key.begin());
  const size_t piece = data[16] % 40 + 1;
  const std::string container(reinterpret_cast<const char*>(data) + 17, size - 17);

  TAES128_Crypt crypt;
  crypt.SetKey(key);
  TMemoryStream cipher(container), whole;
  crypt.DecryptStream(whole, cipher);
  const size_t expected = container.size() > 8 ? container.size() - 8 : 0;
  if (static_cast<size_t>(whole.GetSize()) != expected) std::abort();

  // Cut into pieces, on the portable rounds when the whole ran on the CPU's
  // AES instructions: both paths give the same bytes.
  SetAesInstructionsAllowed(false);
  auto aes = std::make_shared<TAES>(128);
  TMemoryStream store(std::string(reinterpret_cast<const char*>(data), 16));
  auto aes_key = aes->ReadKey(store);
  TMemoryStream cut;
  TNoncibleDecryptor d(aes_key.get(), &cut, aes, std::make_shared<TCBC>());
  SetAesInstructionsAllowed(true);
  for (size_t at = 0; at < container.size(); at += piece) {
    TMemoryStream chunk(container.substr(at, piece));
    d.DecryptChunk(chunk);
  }
  d.FinishDecrypt();
  if (cut.Bytes() != whole.Bytes()) std::abort();
  return 0;
}
