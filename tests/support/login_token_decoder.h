// The device's side of a remote login: the password that a login token
// carries, read back with the build's mask and byte order (as the simulated
// devices check it); and the user's side, the token of a password as the
// login dialog makes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "login_secrets_data.h"

struct TDecodedLoginToken {
  uint32_t Password;
  uint32_t Random;
};

inline std::optional<TDecodedLoginToken> DecodeLoginToken(const std::string& token) {
  if (token.size() != 8) return std::nullopt;
  uint32_t parts[2] = {0, 0};  // masked password, random number
  for (size_t position = 0; position < 8; ++position) {
    const unsigned source = qz_login_secrets::kTokenOrder[position];
    parts[source / 4] |= uint32_t(uint8_t(token[position])) << (8 * (source % 4));
  }
  return TDecodedLoginToken{parts[0] ^ qz_login_secrets::kTokenMask, parts[1]};
}

namespace qz_test {

// The login token that carries `password` (what the login dialog makes).
inline std::string LoginTokenFor(uint32_t password, uint32_t random = 0x1234ABCD) {
  const uint32_t parts[2] = {password ^ qz_login_secrets::kTokenMask, random};
  std::string token(8, '\0');
  for (size_t position = 0; position < 8; ++position) {
    const unsigned source = qz_login_secrets::kTokenOrder[position];
    token[position] = static_cast<char>(parts[source / 4] >> (8 * (source % 4)));
  }
  return token;
}

}  // namespace qz_test
