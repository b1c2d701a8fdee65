#pragma once

// Content encrypted in the age v1 file format, usually in its ASCII armor: the header of recipient
// stanzas and its MAC, and the chunked ChaCha20-Poly1305 payload. Identities that unwrap the file
// key: X25519 secret keys, hybrid ML-KEM-768 + X25519 secret keys (HPKE) and scrypt passphrases.
// Configurations and provider payloads pass through DecryptBytes; plain content is untouched.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace core::age {

// "incorrect identity for recipient block": the identity is not for this stanza (or any of them).
extern const Error ErrIncorrectIdentity;

// One recipient stanza of the header: "-> type args..." and its decoded body.
struct Stanza {
    std::string Type;
    std::vector<std::string> Args;
    std::string Body;
};

class Identity {
  public:
    virtual ~Identity() = default;
    // The 16-byte file key from the stanzas, or ErrIncorrectIdentity when none of them is for this
    // identity; any other error (a malformed stanza of this identity's type) ends the decryption.
    virtual Result<std::string> Unwrap(const std::vector<Stanza>& stanzas) const = 0;
};
using IdentityPtr = std::shared_ptr<const Identity>;

// "AGE-SECRET-KEY-1..." (Bech32, 32 bytes).
Result<IdentityPtr> ParseX25519Identity(std::string_view text);
// "AGE-SECRET-KEY-PQ-1..." (Bech32, the 32-byte seed of the hybrid key).
Result<IdentityPtr> ParseHybridIdentity(std::string_view text);
// A passphrase; files whose scrypt work factor (log2 N) exceeds maxWorkFactor are refused, which
// bounds the memory and time an outside file can make the decryption spend.
IdentityPtr NewScryptIdentity(std::string passphrase, int maxWorkFactor = 22);

// An identity list: one key a line; empty lines and "#" comments skipped.
Result<std::vector<IdentityPtr>> parseIdentities(std::string_view text);

// The plaintext of a binary age file.
Result<std::string> Decrypt(std::string_view file, const std::vector<IdentityPtr>& identities);
// The binary file inside an ASCII armor.
Result<std::string> DecodeArmor(std::string_view text);

// Plain content comes back as it is; armored content is decrypted with the keys of the identity
// texts.
Result<std::string> DecryptBytes(std::string_view content, const std::vector<std::string>& identities);

// BIP 173 Bech32 without the 90-character limit; the human-readable part is given back as written.
Result<std::pair<std::string, std::string>> Bech32Decode(std::string_view text);
std::string Bech32Encode(std::string_view hrp, std::string_view data);

}  // namespace core::age
