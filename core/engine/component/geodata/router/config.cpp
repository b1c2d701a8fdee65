/*
 * Decodes the protobuf wire format into the geo list structs. Each message decoder runs parse,
 * which puts one Reader over its byte span and passes field after field to a lambda that knows the
 * schema. Length-delimited fields go down to the decoder of the nested message, so a list reaches
 * its attributes or CIDRs through a fixed chain of calls. The spans in between borrow the input,
 * while the finished records own copies of their strings. The first error at any depth is passed
 * up and the partial result is dropped.
 */
#include "core/engine/component/geodata/router/config.h"

#include <string>

#include "core/engine/common/gofmt/gofmt.h"

namespace core::geodata::router {

namespace {

const Error ErrTruncated = errors::Sentinel("proto: cannot parse invalid wire-format data: truncated");
const Error ErrLength = errors::Sentinel("proto: cannot parse invalid wire-format data: length out of range");
const Error ErrFieldNumber =
    errors::Sentinel("proto: cannot parse invalid wire-format data: invalid field number");

// One field of a message: its number, its wire type and, for varints, the value; for
// length-delimited fields, the bytes.
struct Field {
    uint32_t number = 0;
    uint32_t wireType = 0;
    uint64_t varint = 0;
    std::span<const uint8_t> bytes;
};

// Consumes b_ from the front, so b_ is both the read position and the bound for the length checks.
class Reader {
  public:
    explicit Reader(std::span<const uint8_t> b) : b_(b) {}
    bool Done() const { return b_.empty(); }

    // The next field; unknown fixed-size fields are consumed too.
    Error Next(Field& f) {
        uint64_t tag = 0;
        if (Error err = varint(tag)) return err;
        // Tag 0x0A, for example, splits into field number 1 and wire type 2.
        f.number = static_cast<uint32_t>(tag >> 3);
        f.wireType = static_cast<uint32_t>(tag & 7);
        // The test uses the 64-bit tag, because a huge tag could look like a valid number once
        // narrowed to 32 bits. The upper bound is the largest field number protobuf allows.
        if ((tag >> 3) == 0 || (tag >> 3) > 0x1fffffff) return ErrFieldNumber;
        switch (f.wireType) {
            case 0:
                return varint(f.varint);
            case 1:
                return skip(8);
            case 2: {
                uint64_t n = 0;
                if (Error err = varint(n)) return err;
                // Compared in 64 bits, before the cast; a length equal to the remainder is allowed
                // and empties b_.
                if (n > b_.size()) return ErrLength;
                f.bytes = b_.first(static_cast<size_t>(n));
                b_ = b_.subspan(static_cast<size_t>(n));
                return {};
            }
            case 5:
                return skip(4);
            default:
                // Groups (3, 4) do not exist in proto3; 6 and 7 in no version.
                return gofmt::Errorf("proto: cannot parse invalid wire-format data: wire type %d",
                                     f.wireType);
        }
    }

  private:
    // Overlong varints are reported as truncated too, since DecodeVarint returns size 0 for both;
    // out and b_ then stay untouched.
    Error varint(uint64_t& out) {
        Varint v = DecodeVarint(b_);
        if (v.size == 0) return ErrTruncated;
        out = v.value;
        b_ = b_.subspan(v.size);
        return {};
    }
    Error skip(size_t n) {
        if (b_.size() < n) return ErrTruncated;
        b_ = b_.subspan(n);
        return {};
    }

    std::span<const uint8_t> b_;
};

// A field of the wanted number whose wire type is not the schema's is an error, as protobuf
// decoders treat it.
Error wrongType(const Field& f) {
    return gofmt::Errorf("proto: cannot parse invalid wire-format data: field %d has wire type %d", f.number,
                         f.wireType);
}

std::string text(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

// An empty input gives a default message without error. The handlers append repeated records but
// overwrite scalars, so the last scalar wins.
template <class Msg, class Each>
Result<Msg> parse(std::span<const uint8_t> b, Each&& each) {
    Msg m;
    Reader r(b);
    // Reused for every field: after a skipped or varint field, bytes may still hold an earlier
    // field's span. Handlers must therefore check wireType before they read bytes or varint.
    Field f;
    while (!r.Done()) {
        if (Error err = r.Next(f)) return err;
        if (Error err = each(m, f)) return err;
    }
    return m;
}

Result<CIDR> parseCIDR(std::span<const uint8_t> b) {
    return parse<CIDR>(b, [](CIDR& m, const Field& f) -> Error {
        if (f.number == 1) {
            if (f.wireType != 2) return wrongType(f);
            m.Ip = text(f.bytes);
        } else if (f.number == 2) {
            if (f.wireType != 0) return wrongType(f);
            // Keeps the low 32 bits; a prefix too long for its address still decodes.
            m.Prefix = static_cast<uint32_t>(f.varint);
        }
        return {};
    });
}

Result<Domain_Attribute> parseAttribute(std::span<const uint8_t> b) {
    return parse<Domain_Attribute>(b, [](Domain_Attribute& m, const Field& f) -> Error {
        if (f.number == 1) {
            if (f.wireType != 2) return wrongType(f);
            m.Key = text(f.bytes);
        } else if (f.number == 2) {
            if (f.wireType != 0) return wrongType(f);
            // Fields 2 and 3 share one variant, so whichever comes last in the input replaces the
            // other.
            m.TypedValue = Domain_Attribute::BoolValue{f.varint != 0};
        } else if (f.number == 3) {
            if (f.wireType != 0) return wrongType(f);
            // A negative number arrives as 64-bit two's complement in ten bytes; the cast restores
            // the sign.
            m.TypedValue = Domain_Attribute::IntValue{static_cast<int64_t>(f.varint)};
        }
        return {};
    });
}

Result<Domain> parseDomain(std::span<const uint8_t> b) {
    return parse<Domain>(b, [](Domain& m, const Field& f) -> Error {
        if (f.number == 1) {
            if (f.wireType != 0) return wrongType(f);
            // Protobuf sign-extends negative enum numbers to 64 bits, so the low 32 bits give the
            // value back.
            m.Type = static_cast<Domain_Type>(static_cast<int32_t>(f.varint));
        } else if (f.number == 2) {
            if (f.wireType != 2) return wrongType(f);
            m.Value = text(f.bytes);
        } else if (f.number == 3) {
            if (f.wireType != 2) return wrongType(f);
            auto a = parseAttribute(f.bytes);
            if (!a) return a.Err();
            m.Attribute.push_back(std::move(*a));
        }
        return {};
    });
}

Result<GeoIP> parseGeoIP(std::span<const uint8_t> b) {
    return parse<GeoIP>(b, [](GeoIP& m, const Field& f) -> Error {
        if (f.number == 1) {
            if (f.wireType != 2) return wrongType(f);
            m.CountryCode = text(f.bytes);
        } else if (f.number == 2) {
            if (f.wireType != 2) return wrongType(f);
            auto c = parseCIDR(f.bytes);
            if (!c) return c.Err();
            m.Cidr.push_back(std::move(*c));
        } else if (f.number == 3) {
            if (f.wireType != 0) return wrongType(f);
            m.ReverseMatch = f.varint != 0;
        }
        return {};
    });
}

Result<GeoSite> parseGeoSite(std::span<const uint8_t> b) {
    return parse<GeoSite>(b, [](GeoSite& m, const Field& f) -> Error {
        if (f.number == 1) {
            if (f.wireType != 2) return wrongType(f);
            m.CountryCode = text(f.bytes);
        } else if (f.number == 2) {
            if (f.wireType != 2) return wrongType(f);
            auto d = parseDomain(f.bytes);
            if (!d) return d.Err();
            m.Domain.push_back(std::move(*d));
        }
        return {};
    });
}

}  // namespace

// False both when no value was decoded and when the attribute holds an integer.
bool Domain_Attribute::GetBoolValue() const {
    const auto* v = std::get_if<BoolValue>(&TypedValue);
    return v && v->value;
}

int64_t Domain_Attribute::GetIntValue() const {
    const auto* v = std::get_if<IntValue>(&TypedValue);
    return v ? v->value : 0;
}

std::string String(Domain_Type t) {
    switch (t) {
        case Domain_Type::Plain:
            return "Plain";
        case Domain_Type::Regex:
            return "Regex";
        case Domain_Type::Domain:
            return "Domain";
        case Domain_Type::Full:
            return "Full";
    }
    return std::to_string(static_cast<int32_t>(t));
}

// Seven bits per byte, lowest group first, high bit set while more follow. The bytes AC 02 give 44
// + (2 << 7) = 300 with size 2.
Varint DecodeVarint(std::span<const uint8_t> b) {
    uint64_t v = 0;
    for (size_t i = 0; i < b.size() && i < 10; ++i) {
        v |= static_cast<uint64_t>(b[i] & 0x7f) << (7 * i);
        if ((b[i] & 0x80) == 0) {
            // The tenth byte may carry only the top bit of 64.
            if (i == 9 && b[i] > 1) return {};
            return {v, i + 1};
        }
    }
    // No end was found: b was empty, stopped inside a varint, or began with ten bytes that all
    // announced another.
    return {};
}

Result<GeoIPList> UnmarshalGeoIPList(std::span<const uint8_t> b) {
    return parse<GeoIPList>(b, [](GeoIPList& m, const Field& f) -> Error {
        // Next has already consumed the field, so returning without an error is enough to skip it.
        if (f.number != 1) return {};
        if (f.wireType != 2) return wrongType(f);
        auto e = parseGeoIP(f.bytes);
        if (!e) return e.Err();
        m.Entry.push_back(std::move(*e));
        return {};
    });
}

Result<GeoSiteList> UnmarshalGeoSiteList(std::span<const uint8_t> b) {
    return parse<GeoSiteList>(b, [](GeoSiteList& m, const Field& f) -> Error {
        if (f.number != 1) return {};
        if (f.wireType != 2) return wrongType(f);
        auto e = parseGeoSite(f.bytes);
        if (!e) return e.Err();
        m.Entry.push_back(std::move(*e));
        return {};
    });
}

Result<GeoIP> UnmarshalGeoIP(std::span<const uint8_t> b) { return parseGeoIP(b); }
Result<GeoSite> UnmarshalGeoSite(std::span<const uint8_t> b) { return parseGeoSite(b); }

}  // namespace core::geodata::router
