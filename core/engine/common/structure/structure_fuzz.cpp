// Decodes arbitrary documents into a record that exercises every kind of field.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/engine/common/structure/structure.h"

namespace fuzz {

struct Inner {
    std::string Path;
    std::map<std::string, std::vector<std::string>> Headers;
};
ZV_RECORD(Inner, ZV_FIELD(Path, "proxy:path") ZV_FIELD(Headers, "proxy:headers,omitempty"))

struct Base {
    std::string Dialer;
};
ZV_RECORD(Base, ZV_FIELD(Dialer, "proxy:dialer-proxy,omitempty"))

struct Record : Base {
    std::string Name;
    int Port = 0;
    std::uint16_t Small = 0;
    bool Flag = false;
    double Real = 0;
    std::vector<std::uint8_t> Bytes;
    // The vector may hold empty optionals, so a list of records is decoded through one more layer
    // than One is.
    std::vector<std::optional<Inner>> Inners;
    std::optional<Inner> One;
    // An empty tag name with "remain" collects the keys that no other field has claimed.
    std::map<std::string, core::yaml::Value> Rest;
};
ZV_RECORD(Record, ZV_EMBED(Base) ZV_FIELD(Name, "proxy:name") ZV_FIELD(Port, "proxy:port")
                      ZV_FIELD(Small, "proxy:small,omitempty") ZV_FIELD(Flag, "proxy:flag,omitempty")
                          ZV_FIELD(Real, "proxy:real,omitempty") ZV_FIELD(Bytes, "proxy:bytes,omitempty")
                              ZV_FIELD(Inners, "proxy:inners,omitempty") ZV_FIELD(One, "proxy:one,omitempty")
                                  ZV_FIELD(Rest, "proxy:,remain"))

}  // namespace fuzz

// Returning 0 lets libFuzzer keep the input in its corpus, even when it did not parse.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    core::yaml::ParseOptions options;
    // Sets the parser's byte limit to 1,048,576.
    options.maxBytes = 1 << 20;
    auto v = core::yaml::Parse(std::string_view(reinterpret_cast<const char*>(data), size), options);
    if (!v) return 0;
    // One parsed value serves both passes. The second turns weak typing off and has no normaliser,
    // so keys and types take the stricter routes as well.
    for (bool weak : {true, false}) {
        core::structure::Decoder d = core::structure::NewDecoder(
            {"proxy", weak, weak ? &core::structure::DefaultKeyNormalizer : nullptr});
        // A new record for each pass keeps values from the weak pass out of the strict one.
        fuzz::Record r;
        (void)d.Decode(*v, &r);
    }
    return 0;
}
