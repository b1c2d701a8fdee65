#pragma once

// One AES encryption round (SubBytes, ShiftRows, MixColumns, then the round key XORed in), the
// building block of the AES-based AEADs that use the round alone. The portable form looks up a
// table and is a fallback for processors without AES instructions; the accelerated form is the
// single instruction, written by the callers inside their own vector code.

#include <cstdint>

namespace core::aesround {

// out = round(in) XOR key; out may be in or key.
void Round(const uint8_t in[16], const uint8_t key[16], uint8_t out[16]);

// True when the processor has the AES round instruction.
bool Accelerated();

}  // namespace core::aesround
