// The login token that the LAN device sends for a remote login: the masked
// 32-bit password and a random number, byte by byte in the build's order.
#pragma once

#include <cstdint>
#include <functional>
#include <random>
#include <string>

class TLoginTokenMaker {
 public:
  // Draws a number from 0 to 2147483646.
  using TRandom = std::function<uint32_t()>;

  // The random source is seeded once here: a seed per token would give equal
  // tokens for calls within one clock tick.
  TLoginTokenMaker();
  // Tests give their own source.
  explicit TLoginTokenMaker(TRandom random) : random_(std::move(random)) {}
  // The default source refers to the object's own engine.
  TLoginTokenMaker(const TLoginTokenMaker&) = delete;
  TLoginTokenMaker& operator=(const TLoginTokenMaker&) = delete;

  // 8 bytes that change on every call while carrying the same password.
  std::string Token(uint32_t password);

 private:
  std::mt19937 engine_;
  TRandom random_;
};

// The token of a password and a random number (no randomness of its own).
std::string LoginTokenOf(uint32_t password, uint32_t random);
