// Builds encrypted containers (8-byte nonce, then the body in AES-128 CBC with
// IV = nonce followed by 8 zero bytes; 8-bit CFB for a body under 16 bytes;
// the container's own last-block rule for a ragged end) from single AES steps
// of OpenSSL's libcrypto, never from the product's cipher, so that tests of
// the decryptor and of its users have an independent writer.
#pragma once

#include <string>

// Key: 16 bytes; Nonce: 8 bytes; the result is Nonce followed by a body as
// long as Plain. Throws std::runtime_error when libcrypto fails.
std::string BuildCryptContainer(const std::string& Key, const std::string& Nonce,
                                const std::string& Plain);

// One AES-128-CBC encryption without padding (Data a multiple of 16 bytes).
std::string OpenSslCbcEncrypt(const std::string& Key, const std::string& IV,
                              const std::string& Data);
// AES-128-CBC decryption without padding.
std::string OpenSslCbcDecrypt(const std::string& Key, const std::string& IV,
                              const std::string& Data);
// AES-128-CFB8 encryption.
std::string OpenSslCfb8Encrypt(const std::string& Key, const std::string& IV,
                               const std::string& Data);
