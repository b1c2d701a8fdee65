#pragma once

// Base64 in the four RFC 4648 variants, decoding as Go's encoding/base64 does: line feeds and
// carriage returns are skipped anywhere, the spare bits of the last group are not checked, and a
// failure still yields the bytes of the groups decoded before the faulty one.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/engine/common/errors/errors.h"

namespace core::base64 {

enum class Encoding {
    kStd,     // standard alphabet, "=" padding
    kURL,     // URL-safe alphabet, "=" padding
    kRawStd,  // standard alphabet, no padding
    kRawURL,  // URL-safe alphabet, no padding
};

// "illegal base64 data at input byte N".
class CorruptInputError final : public errors::ErrorNode {
  public:
    explicit CorruptInputError(std::int64_t offset) : offset_(offset) {}
    std::string Message() const override;
    std::int64_t Offset() const { return offset_; }

  private:
    std::int64_t offset_;
};

struct Decoded {
    std::string bytes;  // on failure, the bytes of the complete groups before the faulty one
    Error err;
};

Decoded Decode(Encoding encoding, std::string_view text);
std::string Encode(Encoding encoding, std::string_view bytes);
// Encodes onto the end of out, for callers that reuse one buffer.
void Append(Encoding encoding, std::string_view bytes, std::string& out);

}  // namespace core::base64
