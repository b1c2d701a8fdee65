#pragma once

// The ECHConfigList wire format: a 2-byte length, then ECHConfig entries; only version 0xFE0D is
// decoded, other versions are skipped.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace core::echparser {

struct ECHCipher {
    uint16_t KDFID = 0;
    uint16_t AEADID = 0;
};

struct ECHExtension {
    uint16_t Type = 0;
    std::vector<uint8_t> Data;
};

struct ECHConfig {
    std::vector<uint8_t> raw;  // header and contents, 4 + Length bytes
    uint16_t Version = 0;
    uint16_t Length = 0;
    uint8_t ConfigID = 0;
    uint16_t KemID = 0;
    std::vector<uint8_t> PublicKey;
    std::vector<ECHCipher> SymmetricCipherSuite;
    uint8_t MaxNameLength = 0;
    std::vector<uint8_t> PublicName;
    std::vector<ECHExtension> Extensions;
};

// A malformed configuration; `field` names the field that failed (may be empty).
class EchConfigErr final : public errors::ErrorNode {
  public:
    explicit EchConfigErr(std::string field) : field_(std::move(field)) {}
    std::string Message() const override { return Error(); }
    std::string Error() const;
    const std::string& Field() const { return field_; }

  private:
    std::string field_;
};

struct ParsedConfig {
    bool skip = false;
    ECHConfig config;
};

Result<ParsedConfig> ParseECHConfig(std::span<const uint8_t> enc);
Result<std::vector<ECHConfig>> ParseECHConfigList(std::span<const uint8_t> data);

}  // namespace core::echparser
