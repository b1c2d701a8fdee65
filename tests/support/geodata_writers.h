/*
 * Encodes geodata into strings in memory; writing them to disk is left to the caller. The protobuf
 * part works from the inside out: a nested message is finished in its own string, since its length
 * has to precede it, and DatList joins the entries. For MaxMind DB files, MmdbWriter::Insert
 * places networks in a binary tree, and Build then writes the tree, the values and the metadata in
 * that order.
 */
#pragma once

// Writers of the geodata files the tests need, made in the test: GeoSite.dat and GeoIP.dat lists
// in the protobuf wire format, and MaxMind DB files (binary format 2.0, 32-bit records, an IPv6
// tree with IPv4 networks under ::/96).

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tests::support {

// ---- protobuf ----

inline void PutVarint(std::string& out, uint64_t v) {
    // Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes AC
    // 02. Zero skips the loop and is written as one zero byte.
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}
inline void PutBytesField(std::string& out, uint32_t field, std::string_view b) {
    // The key holds the field number above three bits of wire type, 2 for length-delimited: field
    // 1 gives 0x0A.
    PutVarint(out, (uint64_t{field} << 3) | 2);
    PutVarint(out, b.size());
    out.append(b);
}
inline void PutVarintField(std::string& out, uint32_t field, uint64_t v) {
    // Wire type 0, a varint, leaves the low three bits clear: field 2 gives 0x10.
    PutVarint(out, uint64_t{field} << 3);
    PutVarint(out, v);
}

struct DatDomain {
    int type = 2;  // 0 Plain, 1 Regex, 2 Domain, 3 Full
    std::string value;
    std::vector<std::string> attributes;  // keys with a true bool_value
};

// One GeoSite entry, fields in field-number order as protobuf writers emit them.
inline std::string GeoSiteEntry(std::string_view code, const std::vector<DatDomain>& domains) {
    std::string e;
    if (!code.empty()) PutBytesField(e, 1, code);
    for (const auto& d : domains) {
        std::string m;
        // Zero is the protobuf default, so it is left out and a reader still gets 0.
        if (d.type != 0) PutVarintField(m, 1, static_cast<uint64_t>(d.type));
        PutBytesField(m, 2, d.value);
        for (const auto& a : d.attributes) {
            std::string attr;
            PutBytesField(attr, 1, a);
            PutVarintField(attr, 2, 1);
            PutBytesField(m, 3, attr);
        }
        PutBytesField(e, 2, m);
    }
    return e;
}

// A network as GeoIPEntry takes it; the length of ip tells IPv4 (4 bytes) from IPv6 (16).
struct DatCidr {
    std::string ip;  // raw bytes
    uint32_t prefix = 0;
};

inline std::string GeoIPEntry(std::string_view code, const std::vector<DatCidr>& cidrs) {
    std::string e;
    if (!code.empty()) PutBytesField(e, 1, code);
    for (const auto& c : cidrs) {
        std::string m;
        PutBytesField(m, 1, c.ip);
        if (c.prefix) PutVarintField(m, 2, c.prefix);
        PutBytesField(e, 2, m);
    }
    return e;
}

// A list file of encoded entries.
inline std::string DatList(const std::vector<std::string>& entries) {
    std::string out;
    // The list is field 1 repeated, so lists made here can also be joined by plain concatenation.
    for (const auto& e : entries) PutBytesField(out, 1, e);
    return out;
}

// ---- MaxMind DB ----

struct MmdbValue {
    // kind decides which member counts: text for String, number for the unsigned kinds, map or
    // array for the containers. The others are ignored when encoding.
    enum Kind { String, Uint16, Uint32, Uint64, Map, Array, Double } kind = String;
    std::string text;
    uint64_t number = 0;
    std::vector<std::pair<std::string, MmdbValue>> map;
    std::vector<MmdbValue> array;

    // Special members and factories are defined below the struct: the members hold the type itself,
    // which clang's library wants complete before a vector of it is made or destroyed.
    MmdbValue();
    ~MmdbValue();
    MmdbValue(const MmdbValue&);
    MmdbValue(MmdbValue&&) noexcept;
    MmdbValue& operator=(const MmdbValue&);
    MmdbValue& operator=(MmdbValue&&) noexcept;
    static MmdbValue Str(std::string s);
    static MmdbValue U16(uint64_t n);
    static MmdbValue U32(uint64_t n);
    static MmdbValue U64(uint64_t n);
    static MmdbValue M(std::vector<std::pair<std::string, MmdbValue>> m);
    static MmdbValue A(std::vector<MmdbValue> a);
};

inline MmdbValue::MmdbValue() = default;
inline MmdbValue::~MmdbValue() = default;
inline MmdbValue::MmdbValue(const MmdbValue&) = default;
inline MmdbValue::MmdbValue(MmdbValue&&) noexcept = default;
inline MmdbValue& MmdbValue::operator=(const MmdbValue&) = default;
inline MmdbValue& MmdbValue::operator=(MmdbValue&&) noexcept = default;
inline MmdbValue MmdbValue::Str(std::string s) {
    MmdbValue v;
    v.text = std::move(s);
    return v;
}
inline MmdbValue MmdbValue::U16(uint64_t n) {
    MmdbValue v;
    v.kind = Uint16;
    v.number = n;
    return v;
}
inline MmdbValue MmdbValue::U32(uint64_t n) {
    MmdbValue v;
    v.kind = Uint32;
    v.number = n;
    return v;
}
inline MmdbValue MmdbValue::U64(uint64_t n) {
    MmdbValue v;
    v.kind = Uint64;
    v.number = n;
    return v;
}
inline MmdbValue MmdbValue::M(std::vector<std::pair<std::string, MmdbValue>> m) {
    MmdbValue v;
    v.kind = Map;
    v.map = std::move(m);
    return v;
}
inline MmdbValue MmdbValue::A(std::vector<MmdbValue> a) {
    MmdbValue v;
    v.kind = Array;
    v.array = std::move(a);
    return v;
}

// Nodes refer to each other by index in nodes_, because pointers would dangle when the vector
// grows. Node 0 is the root and exists from construction, so a writer without networks still
// builds a tree.
class MmdbWriter {
  public:
    explicit MmdbWriter(std::string databaseType) : type_(std::move(databaseType)) { nodes_.push_back({}); }

    // address: 4 or 16 raw bytes; networks may nest, the more specific one inserted later wins.
    void Insert(std::string_view address, int prefix, const MmdbValue& value) {
        std::string a(address);
        if (a.size() == 4) {
            a.insert(0, 12, '\0');
            prefix += 96;
        }
        if (a.size() != 16) throw std::invalid_argument("address of 4 or 16 bytes");
        // An index into values_, not a file offset; offsets are known only once Build has encoded
        // the values.
        const uint32_t data = static_cast<uint32_t>(values_.size());
        values_.push_back(value);
        uint32_t node = 0;
        for (int i = 0; i < prefix; ++i) {
            const int bit = (static_cast<uint8_t>(a[i / 8]) >> (7 - i % 8)) & 1;
            Record& r = nodes_[node].rec[bit];
            if (i == prefix - 1) {
                // Replaces whatever was here, a whole subtree included, so a wide network inserted
                // after a narrower one inside it hides the narrower one.
                r = {Record::Data, data};
                break;
            }
            if (r.kind != Record::Node) {
                // Split an empty or data record into a node whose two halves carry it on.
                Record carried = r;
                nodes_.push_back({});
                nodes_.back().rec[0] = carried;
                nodes_.back().rec[1] = carried;
                nodes_[node].rec[bit] = {Record::Node, static_cast<uint32_t>(nodes_.size() - 1)};
            }
            node = nodes_[node].rec[bit].value;
        }
    }

    std::string Build() const {
        std::string data;
        std::vector<uint32_t> offsets;
        for (const auto& v : values_) {
            // Counted from the start of the data section, which is what the tree's pointers are
            // based on.
            offsets.push_back(static_cast<uint32_t>(data.size()));
            encode(data, v);
        }
        const uint32_t count = static_cast<uint32_t>(nodes_.size());
        std::string out;
        auto put32 = [&](uint32_t v) {
            // Most significant byte first, as the format wants its integers.
            for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
        };
        for (const auto& n : nodes_) {
            for (const auto& r : n.rec) {
                switch (r.kind) {
                    case Record::Empty:
                        // A record equal to the node count means that the address has no data.
                        put32(count);
                        break;
                    case Record::Node:
                        put32(r.value);
                        break;
                    case Record::Data:
                        // Values above the node count point to data, with the 16 separator bytes
                        // included: with 200 nodes and offset 40 the record is 256, and a reader
                        // takes off 216 to get 40.
                        put32(count + 16 + offsets[r.value]);
                        break;
                }
            }
        }
        // The zero bytes that separate the tree from the data section.
        out.append(16, '\0');
        out += data;
        // Readers look for this marker near the end of the file to find the metadata. The last hex
        // escape ends at 'M', which is no hex digit.
        out += std::string("\xAB\xCD\xEFMaxMind.com");
        MmdbValue meta = MmdbValue::M({
            {"binary_format_major_version", MmdbValue::U16(2)},
            {"binary_format_minor_version", MmdbValue::U16(0)},
            {"build_epoch", MmdbValue::U64(1700000000)},
            {"database_type", MmdbValue::Str(type_)},
            {"description", MmdbValue::M({{"en", MmdbValue::Str("test database")}})},
            {"ip_version", MmdbValue::U16(6)},
            {"languages", MmdbValue::A({MmdbValue::Str("en")})},
            {"node_count", MmdbValue::U32(count)},
            {"record_size", MmdbValue::U16(32)},
        });
        // Metadata uses the same encoding as the values. Its node_count and record_size give a
        // reader the tree's length, 8 bytes per node, and thus the start of the data.
        encode(out, meta);
        return out;
    }

  private:
    struct Record {
        enum Kind { Empty, Node, Data } kind = Empty;
        // A node index for Node, an index into values_ for Data, and unused for Empty.
        uint32_t value = 0;
    };
    struct TreeNode {
        // Indexed by the next address bit, 0 or 1.
        Record rec[2];
    };

    static void control(std::string& out, int type, size_t size) {
        uint8_t first = 0;
        std::string ext;
        // Sizes below 29 fit in the first byte's low five bits; larger ones put 29, 30 or 31 there
        // and the remainder in one to three bytes. A size of 300 gives 30 and then 00 0F, since
        // 300 - 285 = 15.
        if (size < 29) {
            first = static_cast<uint8_t>(size);
        } else if (size < 29 + 256) {
            first = 29;
            ext.push_back(static_cast<char>(size - 29));
        } else if (size < 285 + 65536) {
            first = 30;
            ext.push_back(static_cast<char>((size - 285) >> 8));
            ext.push_back(static_cast<char>((size - 285) & 0xff));
        } else {
            first = 31;
            const size_t s = size - 65821;
            ext.push_back(static_cast<char>(s >> 16));
            ext.push_back(static_cast<char>((s >> 8) & 0xff));
            ext.push_back(static_cast<char>(s & 0xff));
        }
        // Three bits hold types up to 7: a map of 9 pairs starts with 0xE9. Higher types leave
        // them zero and follow as type - 7, so an array, type 11, has 4 as its second byte. Size
        // bytes come after that.
        if (type <= 7) {
            out.push_back(static_cast<char>((type << 5) | first));
        } else {
            out.push_back(static_cast<char>(first));
            out.push_back(static_cast<char>(type - 7));
        }
        out += ext;
    }
    static void uint(std::string& out, int type, uint64_t v) {
        std::string b;
        // Drops leading zero bytes: 300 is stored as 01 2C, and 0 as a size of 0 with no bytes at
        // all.
        while (v) {
            b.insert(b.begin(), static_cast<char>(v & 0xff));
            v >>= 8;
        }
        control(out, type, b.size());
        out += b;
    }
    static void encode(std::string& out, const MmdbValue& v) {
        switch (v.kind) {
            case MmdbValue::String:
                control(out, 2, v.text.size());
                out += v.text;
                break;
            case MmdbValue::Uint16:
                uint(out, 5, v.number);
                break;
            case MmdbValue::Uint32:
                uint(out, 6, v.number);
                break;
            case MmdbValue::Uint64:
                uint(out, 9, v.number);
                break;
            case MmdbValue::Double:
                break;
            case MmdbValue::Map:
                // The size of a map is its number of pairs, not bytes, and each key is written as
                // a string before its value.
                control(out, 7, v.map.size());
                for (const auto& [k, x] : v.map) {
                    control(out, 2, k.size());
                    out += k;
                    encode(out, x);
                }
                break;
            case MmdbValue::Array:
                control(out, 11, v.array.size());
                for (const auto& x : v.array) encode(out, x);
                break;
        }
    }

    std::string type_;
    // Nodes are only added. Those cut off by a wider network stay here and are still written and
    // counted, which keeps the other indices valid.
    std::vector<TreeNode> nodes_;
    std::vector<MmdbValue> values_;
};

}  // namespace tests::support
