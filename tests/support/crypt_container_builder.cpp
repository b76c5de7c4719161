/*
 * Runs AES-128 through OpenSSL's EVP interface and assembles containers from the results. Each
 * call of Run is one complete cipher pass with its own context, so nothing carries over between
 * calls; chaining across calls happens only through the IV passed in. BuildCryptContainer chooses
 * its path by the length of Plain and prefixes the nonce.
 */
#include "crypt_container_builder.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace {

std::string Run(const EVP_CIPHER* cipher, bool encrypt, const std::string& key,
                const std::string& iv, const std::string& data) {
  // EVP takes key and IV as bare pointers without lengths, so a shorter string would be read past
  // its end.
  if (key.size() != 16 || iv.size() != 16) throw std::runtime_error("key and IV are 16 bytes");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, k, v, encrypt ? 1 : 0) != 1)
    throw std::runtime_error("EVP_CipherInit_ex failed");
  // Without padding the output is as long as the input; CBC data that is not a multiple of 16 then
  // fails in EVP_CipherFinal_ex and throws.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out(data.size() + 32, '\0');
  int len = 0, tail = 0;
  if (EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                       reinterpret_cast<const unsigned char*>(data.data()),
                       static_cast<int>(data.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &tail) != 1)
    throw std::runtime_error("EVP_Cipher failed");
  out.resize(static_cast<size_t>(len + tail));
  return out;
}

}  // namespace

std::string OpenSslCbcEncrypt(const std::string& Key, const std::string& IV,
                              const std::string& Data) {
  return Run(EVP_aes_128_cbc(), true, Key, IV, Data);
}

std::string OpenSslCbcDecrypt(const std::string& Key, const std::string& IV,
                              const std::string& Data) {
  return Run(EVP_aes_128_cbc(), false, Key, IV, Data);
}

std::string OpenSslCfb8Encrypt(const std::string& Key, const std::string& IV,
                               const std::string& Data) {
  return Run(EVP_aes_128_cfb8(), true, Key, IV, Data);
}

std::string BuildCryptContainer(const std::string& Key, const std::string& Nonce,
                                const std::string& Plain) {
  if (Nonce.size() != 8) throw std::runtime_error("the nonce is 8 bytes");
  const std::string iv = Nonce + std::string(8, '\0');
  const size_t b = Plain.size();
  if (b == 0) return Nonce;
  if (b < 16) return Nonce + OpenSslCfb8Encrypt(Key, iv, Plain);
  if (b % 16 == 0) return Nonce + OpenSslCbcEncrypt(Key, iv, Plain);
  // 16k + m: blocks 1..k-1 in CBC; with S the chaining value before the last
  // full plain block X and Y the final m bytes: G = AES(X ^ S),
  // H = AES((Y | G[m..15]) ^ S); the body ends with H and G[0..m-1].
  const size_t k = b / 16, m = b % 16;
  const std::string head = OpenSslCbcEncrypt(Key, iv, Plain.substr(0, 16 * (k - 1)));
  // With k = 1 head is empty and the chaining value is still the IV.
  const std::string s = k > 1 ? head.substr(head.size() - 16) : iv;
  const std::string x = Plain.substr(16 * (k - 1), 16), y = Plain.substr(16 * k);
  const std::string g = OpenSslCbcEncrypt(Key, s, x);
  // The tail of G fills Y up to a whole block, so decrypting H gives back both Y and the part of G
  // that is not stored. For 20 bytes, k = 1 and m = 4: H takes 4 bytes of Y and 12 of G, and the
  // body is 16 + 4 bytes.
  const std::string h = OpenSslCbcEncrypt(Key, s, y + g.substr(m));
  return Nonce + head + h + g.substr(0, m);
}
