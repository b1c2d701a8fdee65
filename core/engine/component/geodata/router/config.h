#pragma once

// The records of GeoIP.dat and GeoSite.dat (a GeoIPList or a GeoSiteList in the protobuf wire
// format, nothing before or after it) and their decoder. The decoder reads untrusted bytes: every
// length is checked against what is left, unknown fields are skipped without being looked into, and
// the schema fixes the nesting, so neither depth nor counts can outgrow the input.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/engine/common/errors/errors.h"

namespace core::geodata::router {

struct CIDR {
    std::string Ip;  // 4 or 16 bytes, network byte order (any length survives decoding)
    uint32_t Prefix = 0;

    const std::string& GetIp() const { return Ip; }
    uint32_t GetPrefix() const { return Prefix; }
};

struct GeoIP {
    std::string CountryCode;
    std::vector<CIDR> Cidr;
    bool ReverseMatch = false;

    const std::string& GetCountryCode() const { return CountryCode; }
    const std::vector<CIDR>& GetCidr() const { return Cidr; }
    bool GetReverseMatch() const { return ReverseMatch; }
};

struct GeoIPList {
    std::vector<GeoIP> Entry;
    const std::vector<GeoIP>& GetEntry() const { return Entry; }
};

struct Domain_Attribute {
    struct BoolValue {
        bool value = false;
    };
    struct IntValue {
        int64_t value = 0;
    };
    std::string Key;
    std::variant<std::monostate, BoolValue, IntValue> TypedValue;

    const std::string& GetKey() const { return Key; }
    const std::variant<std::monostate, BoolValue, IntValue>& GetTypedValue() const { return TypedValue; }
    bool GetBoolValue() const;
    int64_t GetIntValue() const;
};

// Values outside 0-3 survive decoding as their number.
enum class Domain_Type : int32_t { Plain = 0, Regex = 1, Domain = 2, Full = 3 };
// "Plain", "Regex", "Domain", "Full", or the number.
std::string String(Domain_Type t);

struct Domain {
    Domain_Type Type = Domain_Type::Plain;
    std::string Value;
    std::vector<Domain_Attribute> Attribute;

    Domain_Type GetType() const { return Type; }
    const std::string& GetValue() const { return Value; }
    const std::vector<Domain_Attribute>& GetAttribute() const { return Attribute; }
};

struct GeoSite {
    std::string CountryCode;
    std::vector<router::Domain> Domain;

    const std::string& GetCountryCode() const { return CountryCode; }
    const std::vector<router::Domain>& GetDomain() const { return Domain; }
};

struct GeoSiteList {
    std::vector<GeoSite> Entry;
    const std::vector<GeoSite>& GetEntry() const { return Entry; }
};

// What the loaders hand out: shared, read-only lists.
using CidrList = std::shared_ptr<const std::vector<CIDR>>;
using DomainList = std::shared_ptr<const std::vector<Domain>>;

// Each decodes one whole message; a malformed input gives an error that names what was wrong.
Result<GeoIPList> UnmarshalGeoIPList(std::span<const uint8_t> b);
Result<GeoSiteList> UnmarshalGeoSiteList(std::span<const uint8_t> b);
Result<GeoIP> UnmarshalGeoIP(std::span<const uint8_t> b);
Result<GeoSite> UnmarshalGeoSite(std::span<const uint8_t> b);

// Reads a base-128 varint of at most 10 bytes from the front of b; the value and the bytes used, or
// 0 bytes when b holds no complete varint.
struct Varint {
    uint64_t value = 0;
    size_t size = 0;
};
Varint DecodeVarint(std::span<const uint8_t> b);

}  // namespace core::geodata::router
