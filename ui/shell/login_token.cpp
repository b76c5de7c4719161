/*
 * Builds login tokens: Token draws the random number, and LoginTokenOf masks the password and
 * arranges the bytes, giving equal results for equal inputs.
 */
#include "login_token.h"

#include "login_secrets_data.h"

TLoginTokenMaker::TLoginTokenMaker() : engine_(std::random_device{}()) {
  random_ = [this] { return std::uniform_int_distribution<uint32_t>(0, 2147483646u)(engine_); };
}

std::string TLoginTokenMaker::Token(uint32_t password) {
  return LoginTokenOf(password, random_());
}

std::string LoginTokenOf(uint32_t password, uint32_t random) {
  const uint32_t masked = password ^ qz_login_secrets::kTokenMask;
  uint8_t source[8];
  for (int i = 0; i < 4; ++i) {
    // Low byte first on any host: 0x11223344 becomes 44 33 22 11.
    source[i] = static_cast<uint8_t>(masked >> (8 * i));
    source[4 + i] = static_cast<uint8_t>(random >> (8 * i));
  }
  std::string token(8, '\0');
  for (size_t i = 0; i < 8; ++i)
    token[i] = static_cast<char>(source[qz_login_secrets::kTokenOrder[i]]);
  return token;
}
