// AES rounds by the x86-64 AES instructions. Only this unit is compiled for
// them (function target attributes), so the rest of the build stays generic;
// callers ask Supported() first. Round keys are the schedules of aes.cpp:
// 4 words per round, first byte in the lowest 8 bits, which on x86 is the
// byte order of the instructions' round-key operand.
#pragma once

#include <cstddef>
#include <cstdint>

namespace aes_ni {

// True when this is an x86-64 CPU with the AES instructions.
bool Supported();

// Encrypts one 16-byte block with the cipher schedule w of Nr rounds.
void EncryptBlock(const uint32_t* W, int Nr, const uint8_t* In, uint8_t* Out);

// Decrypts Count consecutive 16-byte blocks with the schedule of the
// equivalent inverse cipher in decryption order (Nr + 1 round keys, the
// middle ones through InvMixColumns). In and Out are the same or apart.
// With Prior (16 bytes outside Out) each block comes out XORed with the
// ciphertext block before it, the first with Prior: CBC decryption. Where
// the CPU has VAES, runs go two blocks to a 256-bit register.
void DecryptBlocks(const uint32_t* DW, int Nr, const uint8_t* In, uint8_t* Out, size_t Count,
                   const uint8_t* Prior);

// Tests clear it to take the 128-bit path on a CPU with VAES.
void SetWideAllowed(bool Value);

}  // namespace aes_ni
