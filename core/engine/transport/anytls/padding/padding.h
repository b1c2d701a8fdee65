#pragma once

// The AnyTLS padding scheme: a key=value text that says, per packet number of a session's start,
// the sizes of the records its writes are cut into ("c" marks where a packet may end early), and
// from which packet on nothing is padded. Peers tell schemes apart by the MD5 of the text.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace core::anytls::padding {

// key=value lines. A line without "=" is dropped; a repeated key keeps the later value.
using StringMap = std::map<std::string, std::string, std::less<>>;
StringMap StringMapFromBytes(std::string_view text);
// The entries joined by line feeds, without a final one; empty for an empty map.
std::string ToBytes(const StringMap& m);

// The check mark among record sizes: the packet ends here when no payload is left.
inline constexpr int64_t CheckMark = -1;

extern const std::string_view DefaultPaddingScheme;

struct PaddingFactory {
    StringMap scheme;
    std::string RawScheme;
    uint32_t Stop = 0;
    std::string Md5;  // 32 lower-case hexadecimal digits of RawScheme's MD5
    // The record sizes of packet p, check marks included; empty when the scheme has no line for p.
    std::vector<int64_t> GenerateRecordPayloadSizes(uint32_t p) const;
};
using FactoryPtr = std::shared_ptr<const PaddingFactory>;

// Null for an empty text, a missing "stop" line or a "stop" that is not an integer.
FactoryPtr NewPaddingFactory(std::string_view rawScheme);
FactoryPtr DefaultFactory();

// The scheme a client or a server holds, replaced as a whole; readers never lock.
class SchemeRef {
  public:
    SchemeRef() : current_(DefaultFactory()) {}
    FactoryPtr Load() const { return current_.load(std::memory_order_acquire); }
    void Store(FactoryPtr f) { current_.store(std::move(f), std::memory_order_release); }

  private:
    std::atomic<FactoryPtr> current_;
};
using SchemeRefPtr = std::shared_ptr<SchemeRef>;

// What a frame's 16-bit length holds, and what the authentication packet's buffer of 16384 bytes
// holds after the digest and the length.
inline constexpr size_t kMaxFramePayload = 65535;
inline constexpr size_t kMaxAuthPadding = 16384 - 34;

// Whether every size the scheme can draw fits where it goes: a packet-0 size in the
// authentication packet, any other as one waste frame, and the text itself in one frame.
bool Fits(const PaddingFactory& f);

// Installs the scheme of the text when it is valid and fits; false leaves the old one in force.
bool UpdatePaddingScheme(std::string_view rawScheme, SchemeRef& target);

}  // namespace core::anytls::padding
