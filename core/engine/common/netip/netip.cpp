/*
 * Parses, formats, compares and classifies IP addresses, address-port pairs and prefixes. An
 * address is held as 16 bytes, with IPv4 in the last four behind the mapped prefix, and bits_
 * tells the families apart; an IPv4 address and its mapped IPv6 form are therefore different
 * values until Unmap is called. ParseAddrPort and ParsePrefix split their text and hand the
 * address to ParseAddr, which uses Parse4 or Parse6. An IPv6 zone is entered in ZoneTable and only
 * its 16-bit id is kept in the address. That process-wide table takes a lock to enter a zone but
 * none to turn an id back into text.
 */
#include "core/engine/common/netip/netip.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_map>

namespace core::netip {

namespace {

// Bytes 0 to 11 of an IPv4-mapped address; the four octets follow in bytes 12 to 15.
const std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// The zone texts of all addresses, so that an address stays a plain value. Ids are never reused and
// texts never move, so an id copied anywhere names its text for the life of the process.
class ZoneTable {
  public:
    static constexpr size_t kMaxIds = 65535;  // ids 1..65535; 0 is no zone
    // Zones from parsed text may come from peers; they stop entering well before the table is full
    // so that they can neither grow memory without bound nor crowd out interface zones.
    static constexpr size_t kMaxParsed = 4096;
    // Both parse limits are checked against totals that also count the programs' own zones, so
    // those use up part of the room for parsed ones.
    static constexpr size_t kMaxParsedBytes = 256 * 1024;

    static ZoneTable& Get() {
        // Never destroyed: addresses may be formatted while other statics go away.
        static ZoneTable* table = new ZoneTable;
        return *table;
    }

    // The id of text, entering it when it is new and the table holds fewer than limit zones (and,
    // for parsed zones, fewer than kMaxParsedBytes of text); nothing when it may not enter.
    std::optional<uint16_t> Intern(std::string_view text, bool parsed) {
        // Addresses without a zone leave here, before the lock is taken.
        if (text.empty()) return 0;
        // Datagrams from one link-local peer carry the same zone again and again.
        thread_local const std::string* lastText = nullptr;
        thread_local uint16_t lastId = 0;
        // The comparison needs no lock, because a text in the table neither moves nor changes once
        // its id has been handed out.
        if (lastText && *lastText == text) return lastId;
        std::lock_guard lock(mu_);
        auto it = ids_.find(text);
        if (it == ids_.end()) {
            // Only a new text gets this far, so a zone already in the table still resolves after a
            // limit is reached.
            if (parsed ? count_ >= kMaxParsed || bytes_ + text.size() > kMaxParsedBytes : count_ >= kMaxIds)
                return std::nullopt;
            // Counting up first makes 1 the first id and keeps 0 for no zone. The limit above
            // keeps count_ at 65535 or less, so the cast loses nothing.
            uint16_t id = static_cast<uint16_t>(++count_);
            // Id 300 lives in chunk 1, slot 44. A relaxed load is enough, since chunks are stored
            // only under the mutex held here.
            std::string* chunk = chunks_[id / kChunk].load(std::memory_order_relaxed);
            if (!chunk) {
                chunk = new std::string[kChunk];
                // Pairs with the acquire load in Text, so a thread that sees the pointer also sees
                // constructed strings. The slot itself is filled before its id is returned.
                chunks_[id / kChunk].store(chunk, std::memory_order_release);
            }
            chunk[id % kChunk] = std::string(text);
            bytes_ += text.size();
            // The key must view the string in the chunk and not the caller's text, which may be
            // gone after the call.
            it = ids_.emplace(chunk[id % kChunk], id).first;
        }
        lastText = &Text(it->second);
        lastId = it->second;
        return it->second;
    }

    // Takes no lock. The id must be 0 or one that Intern returned, since the chunk of an id not
    // yet entered may still be null.
    const std::string& Text(uint16_t id) const {
        static const std::string none;
        if (id == 0) return none;
        return chunks_[id / kChunk].load(std::memory_order_acquire)[id % kChunk];
    }

  private:
    static constexpr size_t kChunk = 256;
    std::mutex mu_;  // guards ids_, count_, bytes_ and the filling of the chunks
    std::unordered_map<std::string_view, uint16_t> ids_;  // views of the texts in the chunks
    size_t count_ = 0;
    size_t bytes_ = 0;
    // The division gives 65791 / 256 = 256 chunk pointers, and the last id, 65535, falls in chunk
    // 255. Chunks are allocated on first use and never freed.
    std::array<std::atomic<std::string*>, (kMaxIds + kChunk) / kChunk> chunks_{};
};

// For zones of programs' own making (interface names, scope ids); the parse limits do not apply.
uint16_t InternZone(std::string_view zone) {
    std::optional<uint16_t> id = ZoneTable::Get().Intern(zone, false);
    // From16 and WithZone pass this exception on. ParseAddr calls Intern directly instead, so that
    // a full table becomes an ordinary parse error there.
    if (!id) throw std::length_error("too many distinct IPv6 zones");
    return *id;
}

Error ParseError(std::string_view text, std::string_view why) {
    std::string msg = "ParseAddr(\"";
    msg.append(text);
    msg += "\"): ";
    msg.append(why);
    return errors::New(std::move(msg));
}

// Parses exactly four dotted decimal octets without leading zeros.
bool Parse4(std::string_view s, std::array<uint8_t, 4>& out, std::string& why) {
    int field = 0, val = -1, digits = 0;
    // The loop runs one step past the end, so that the end of the text closes the last field just
    // as a dot does.
    for (size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '.') {
            // Catches empty text as well as "1..2" and a trailing dot, as in "1.2.3.4.".
            if (digits == 0) {
                why = field == 0 && i == 0 ? "IPv4 field must have at least one digit"
                                           : "IPv4 field must have at least one digit";
                return false;
            }
            // This has to come before the store, because a fifth field would be written past the
            // end of out.
            if (field > 3) {
                why = "IPv4 address too long";
                return false;
            }
            out[field++] = static_cast<uint8_t>(val);
            val = -1;
            digits = 0;
            continue;
        }
        char c = s[i];
        if (c < '0' || c > '9') {
            why = "unexpected character";
            return false;
        }
        // A lone "0" is accepted; "01" fails at its second digit.
        if (digits == 1 && val == 0) {
            why = "IPv4 field has octet with leading zero";
            return false;
        }
        val = (val < 0 ? 0 : val) * 10 + (c - '0');
        // Checking after each digit keeps val small: "256" is refused as soon as 25 * 10 + 6 is
        // computed.
        if (++digits > 3 || val > 255) {
            why = "IPv4 field has value >255";
            return false;
        }
    }
    if (field < 4) {
        why = "IPv4 address too short";
        return false;
    }
    return true;
}

int HexVal(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Writes the fields from left to right without a gap and remembers in ellipsis the byte offset
// where "::" stood. The gap is opened only at the end, when the number of missing bytes is known.
// On failure out may be partly written.
bool Parse6(std::string_view s, std::array<uint8_t, 16>& out, std::string& why) {
    out = {};
    int ellipsis = -1;
    size_t i = 0;
    int n = 0;  // bytes written
    // A leading "::" is taken here because the loop expects each field to begin with a digit; a
    // single leading colon fails there.
    if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
        ellipsis = 0;
        i = 2;
        if (i == s.size()) return true;
    }
    while (i < s.size()) {
        // Digits read as hex may turn out to be the first octet of a dotted IPv4 tail, which is
        // then parsed again from this position.
        size_t start = i;
        int val = 0, digits = 0;
        // Reading up to five digits is enough to notice a field that is too long, and it keeps val
        // far from overflow.
        while (i < s.size() && HexVal(s[i]) >= 0 && digits < 5) {
            val = val * 16 + HexVal(s[i]);
            ++i;
            ++digits;
        }
        if (digits == 0) {
            why = "each colon-separated field must have at least one digit";
            return false;
        }
        if (digits > 4) {
            why = "each colon-separated field must have at most 4 hex digits";
            return false;
        }
        if (i < s.size() && s[i] == '.') {
            // Trailing dotted IPv4.
            if (ellipsis < 0 && n != 12) {
                why = "embedded IPv4 address must replace the final 2 fields of the address";
                return false;
            }
            // After a "::" the dotted part may begin at any offset, so it must be checked that
            // four more bytes still fit.
            if (n + 4 > 16) {
                why = "too many hex fields to fit an embedded IPv4 at the end of the address";
                return false;
            }
            std::array<uint8_t, 4> v4;
            if (!Parse4(s.substr(start), v4, why)) return false;
            std::copy(v4.begin(), v4.end(), out.begin() + n);
            n += 4;
            i = s.size();
            break;
        }
        // At most 14 bytes are filled at this point, since the loop stops with an error when text
        // remains after 16.
        out[n] = static_cast<uint8_t>(val >> 8);
        out[n + 1] = static_cast<uint8_t>(val);
        n += 2;
        if (i == s.size()) break;
        if (s[i] != ':') {
            why = "unexpected character, want colon";
            return false;
        }
        // A single colon at the end is an error, whereas in "1::" another colon follows and the
        // text is accepted.
        if (i + 1 == s.size()) {
            why = "colon must be followed by more characters";
            return false;
        }
        ++i;
        if (s[i] == ':') {
            if (ellipsis >= 0) {
                why = "multiple :: in address";
                return false;
            }
            ellipsis = n;
            ++i;
            if (i == s.size()) break;
        }
        if (n == 16) {
            why = "trailing garbage after address";
            return false;
        }
    }
    if (n < 16) {
        if (ellipsis < 0) {
            why = "address string too short";
            return false;
        }
        // For "1::2", n is 4 and ellipsis is 2, so shift is 12: bytes 2 and 3 move to 14 and 15,
        // and bytes 2 to 13 become zero. Copying from the high end keeps a long tail from
        // overwriting itself.
        int shift = 16 - n;
        for (int j = n - 1; j >= ellipsis; --j) out[j + shift] = out[j];
        for (int j = ellipsis; j < ellipsis + shift; ++j) out[j] = 0;
    } else if (ellipsis >= 0) {
        // With eight fields written out, as in "1:2:3:4:5:6:7::8", nothing is left for the "::" to
        // stand for.
        why = "the :: must expand to at least one field of zeros";
        return false;
    }
    return true;
}

}  // namespace

Addr Addr::From4(const std::array<uint8_t, 4>& b) {
    Addr a;
    std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), a.bytes_.begin());
    std::copy(b.begin(), b.end(), a.bytes_.begin() + 12);
    a.bits_ = 32;
    return a;
}

Addr Addr::From16(const std::array<uint8_t, 16>& b, std::string_view zone) {
    Addr a;
    a.bytes_ = b;
    a.bits_ = 128;
    a.zone_ = InternZone(zone);
    return a;
}

// Lengths other than 4 and 16 give an unset address without reading p, so the caller must check
// IsValid.
Addr Addr::FromSlice(const uint8_t* p, size_t n) {
    if (n == 4) return From4({p[0], p[1], p[2], p[3]});
    if (n == 16) {
        std::array<uint8_t, 16> b;
        std::copy(p, p + 16, b.begin());
        return From16(b);
    }
    return {};
}

Addr Addr::IPv6Loopback() {
    std::array<uint8_t, 16> b{};
    b[15] = 1;
    return From16(b);
}

bool Addr::Is4In6() const {
    // A plain IPv4 address holds the same leading bytes, so the family has to be tested as well.
    return Is6() && std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), bytes_.begin());
}

Addr Addr::Unmap() const {
    if (!Is4In6()) return *this;
    // From4 starts from a fresh address, so a zone on the mapped address is dropped.
    return From4(As4());
}

const std::string& Addr::Zone() const { return ZoneTable::Get().Text(zone_); }

Addr Addr::WithZone(std::string_view zone) const {
    // IPv4 and unset addresses carry no zone and come back unchanged. For IPv6, an empty zone
    // removes the present one.
    if (!Is6()) return *this;
    Addr a = *this;
    a.zone_ = InternZone(zone);
    return a;
}

std::array<uint8_t, 4> Addr::As4() const { return {bytes_[12], bytes_[13], bytes_[14], bytes_[15]}; }
std::array<uint8_t, 16> Addr::As16() const { return bytes_; }

bool Addr::IsLoopback() const {
    if (Is4()) return bytes_[12] == 127;
    return Is6() && bytes_ == IPv6Loopback().bytes_;
}

bool Addr::IsUnspecified() const {
    if (Is4()) return bytes_[12] == 0 && bytes_[13] == 0 && bytes_[14] == 0 && bytes_[15] == 0;
    return Is6() && std::all_of(bytes_.begin(), bytes_.end(), [](uint8_t b) { return b == 0; });
}

bool Addr::IsPrivate() const {
    if (Is4()) {
        return bytes_[12] == 10 || (bytes_[12] == 172 && (bytes_[13] & 0xf0) == 16) ||
               (bytes_[12] == 192 && bytes_[13] == 168);
    }
    // Dropping the lowest bit matches both 0xfc and 0xfd, the range fc00::/7.
    return Is6() && (bytes_[0] & 0xfe) == 0xfc;
}

bool Addr::IsLinkLocalUnicast() const {
    if (Is4()) return bytes_[12] == 169 && bytes_[13] == 254;
    // The prefix fe80::/10 fixes just the top two bits of the second byte, so 0x80 to 0xbf match.
    return Is6() && bytes_[0] == 0xfe && (bytes_[1] & 0xc0) == 0x80;
}

bool Addr::IsMulticast() const {
    if (Is4()) return (bytes_[12] & 0xf0) == 0xe0;
    return Is6() && bytes_[0] == 0xff;
}

bool Addr::IsGlobalUnicast() const {
    if (!IsValid()) return false;
    if (Is4() && bytes_[12] == 255 && bytes_[13] == 255 && bytes_[14] == 255 && bytes_[15] == 255)
        return false;
    return !IsUnspecified() && !IsLoopback() && !IsMulticast() && !IsLinkLocalUnicast();
}

Addr Addr::Next() const {
    if (!IsValid()) return {};
    Addr a = *this;
    // For IPv4 the carry must stop at byte 12, or it would run into the mapped prefix.
    int lo = Is4() ? 12 : 0;
    for (int i = 15; i >= lo; --i) {
        if (++a.bytes_[i] != 0) return a;
    }
    return {};
}

Addr Addr::Prev() const {
    if (!IsValid()) return {};
    Addr a = *this;
    int lo = Is4() ? 12 : 0;
    for (int i = 15; i >= lo; --i) {
        if (a.bytes_[i]-- != 0) return a;
    }
    return {};
}

namespace {

// The dotted quad of b[0..3] at p (at most 15 characters); the end. Written by hand: an IPv4 address
// is formatted for every datagram's NAT key, and snprintf was a visible part of that.
char* putDotted(char* p, const uint8_t* b) {
    for (int i = 0; i < 4; ++i) {
        if (i) *p++ = '.';
        // Three characters hold the largest octet, 255, so the conversion cannot run out of room.
        // No terminating null is written.
        p = std::to_chars(p, p + 3, b[i]).ptr;
    }
    return p;
}

}  // namespace

std::string Addr::String() const {
    char buf[64];
    if (!IsValid()) return "invalid IP";
    if (Is4()) return std::string(buf, putDotted(buf, bytes_.data() + 12));
    std::string out;
    if (Is4In6()) {
        std::snprintf(buf, sizeof buf, "::ffff:%u.%u.%u.%u", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
        out = buf;
    } else {
        uint16_t g[8];
        for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(bytes_[2 * i] << 8 | bytes_[2 * i + 1]);
        // The longest run of two or more zero groups becomes "::"; the first one wins a tie.
        int bestStart = -1, bestLen = 0;
        for (int i = 0; i < 8;) {
            if (g[i] != 0) {
                ++i;
                continue;
            }
            int j = i;
            while (j < 8 && g[j] == 0) ++j;
            // The strict comparison keeps the first of two equally long runs, and a single zero
            // group is left as "0".
            if (j - i > bestLen && j - i >= 2) {
                bestStart = i;
                bestLen = j - i;
            }
            i = j;
        }
        for (int i = 0; i < 8; ++i) {
            if (i == bestStart) {
                out += "::";
                // Together with the loop's own increment this skips the whole zero run.
                i += bestLen - 1;
                continue;
            }
            // No colon is needed at the start or after "::". Groups 1, six zeros and 2 give "1",
            // then "1::", then "1::2".
            if (!out.empty() && out.back() != ':') out += ':';
            std::snprintf(buf, sizeof buf, "%x", g[i]);
            out += buf;
        }
    }
    if (zone_) out += "%" + Zone();
    return out;
}

std::strong_ordering operator<=>(const Addr& a, const Addr& b) {
    if (auto c = a.bits_ <=> b.bits_; c != 0) return c;
    if (auto c = a.bytes_ <=> b.bytes_; c != 0) return c;
    // Each distinct text has one id, so equal ids settle the matter without a lookup, and the
    // order agrees with operator==. Different ids say nothing about text order, so the texts are
    // compared.
    if (a.zone_ == b.zone_) return std::strong_ordering::equal;
    return a.Zone() <=> b.Zone();
}

Result<Addr> ParseAddr(std::string_view text) {
    if (text.empty()) return ParseError(text, "unable to parse IP");
    // Any colon selects IPv6. A zone after a plain IPv4 address therefore reaches Parse4, which
    // refuses the '%'.
    bool isV6 = text.find(':') != std::string_view::npos;
    if (!isV6) {
        std::array<uint8_t, 4> b;
        std::string why;
        if (text.find('.') == std::string_view::npos) return ParseError(text, "unable to parse IP");
        if (!Parse4(text, b, why)) return ParseError(text, why);
        return Addr::From4(b);
    }
    std::string_view body = text;
    std::string_view zone;
    if (auto pct = text.find('%'); pct != std::string_view::npos) {
        body = text.substr(0, pct);
        zone = text.substr(pct + 1);
        if (zone.empty()) return ParseError(text, "zone must be a non-empty string");
    }
    std::array<uint8_t, 16> b;
    std::string why;
    if (!Parse6(body, b, why)) return ParseError(text, why);
    // The zone is entered only once the address has parsed, so malformed text cannot use up ids.
    std::optional<uint16_t> id = ZoneTable::Get().Intern(zone, true);
    if (!id) return ParseError(text, "too many distinct IPv6 zones");
    Addr a = Addr::From16(b);
    a.zone_ = *id;
    return a;
}

std::string AddrPort::String() const {
    if (!addr_.IsValid()) return "invalid AddrPort";
    if (addr_.Is4()) {
        char buf[24];
        char* p = putDotted(buf, addr_.Data());
        *p++ = ':';
        return std::string(buf, std::to_chars(p, buf + sizeof buf, port_).ptr);
    }
    std::string host = addr_.String();
    if (addr_.Is6()) host = "[" + host + "]";
    return host + ":" + std::to_string(port_);
}

std::strong_ordering operator<=>(const AddrPort& a, const AddrPort& b) {
    if (auto c = a.addr_ <=> b.addr_; c != 0) return c;
    return a.port_ <=> b.port_;
}

Result<AddrPort> ParseAddrPort(std::string_view text) {
    // The last colon separates the port; colons inside an IPv6 address come before it.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return errors::New("not an ip:port");
    std::string_view ip = text.substr(0, colon), port = text.substr(colon + 1);
    if (ip.size() >= 2 && ip.front() == '[' && ip.back() == ']') {
        ip = ip.substr(1, ip.size() - 2);
        if (ip.find(':') == std::string_view::npos)
            return errors::New("invalid ip:port \"" + std::string(text) +
                               "\", square brackets can only be used with IPv6 addresses");
    } else if (ip.find(':') != std::string_view::npos) {
        return errors::New("invalid ip:port \"" + std::string(text) +
                           "\", square brackets are required for IPv6 addresses");
    }
    // At most five characters, all digits, reach stoul, so it can neither throw nor overflow.
    // Leading zeros are accepted: "00080" is port 80.
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoul(std::string(port)) > 65535) {
        return errors::New("invalid port \"" + std::string(port) + "\" parsing \"" + std::string(text) +
                           "\"");
    }
    auto addr = ParseAddr(ip);
    if (!addr) return addr.Err();
    return AddrPort(*addr, static_cast<uint16_t>(std::stoul(std::string(port))));
}

bool Prefix::Contains(const Addr& ip) const {
    if (!IsValid() || !ip.IsValid() || ip.BitLen() != addr_.BitLen() || !ip.Zone().empty()) return false;
    auto a = addr_.As16(), b = ip.As16();
    // An IPv4 prefix length counts from byte 12, so 96 is added for the mapped bytes before it. A
    // /20 becomes 116: 14 whole bytes, then the mask 0xf0 on byte 14.
    int offset = addr_.Is4() ? 96 : 0;
    int bits = bits_ + offset;
    for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
        uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
        if ((a[i] & mask) != (b[i] & mask)) return false;
    }
    return true;
}

Prefix Prefix::Masked() const {
    if (!IsValid()) return {};
    auto b = addr_.As16();
    int bits = bits_ + (addr_.Is4() ? 96 : 0);
    for (int i = 0; i < 16; ++i, bits -= 8) {
        if (bits >= 8) continue;
        b[i] &= bits <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - bits));
    }
    Addr a = addr_.Is4() ? Addr::From4({b[12], b[13], b[14], b[15]}) : Addr::From16(b);
    return Prefix(a, bits_);
}

bool Prefix::Overlaps(const Prefix& o) const {
    if (!IsValid() || !o.IsValid() || addr_.BitLen() != o.addr_.BitLen()) return false;
    int bits = std::min(bits_, o.bits_);
    return Prefix(addr_, bits).Contains(Prefix(o.addr_, bits).Masked().Address());
}

std::string Prefix::String() const {
    if (!IsValid()) return "invalid Prefix";
    return addr_.String() + "/" + std::to_string(bits_);
}

Result<Prefix> ParsePrefix(std::string_view text) {
    auto slash = text.rfind('/');
    auto fail = [&](std::string why) {
        return errors::New("netip.ParsePrefix(\"" + std::string(text) + "\"): " + why);
    };
    if (slash == std::string_view::npos) return fail("no '/'");
    auto addr = ParseAddr(text.substr(0, slash));
    if (!addr) return fail(addr.Err().Message());
    if (!addr->Zone().empty()) return fail("IPv6 zones cannot be present in a prefix");
    std::string_view bitsText = text.substr(slash + 1);
    // Three digits at most keep stoi within range. "0" is accepted, "08" is not.
    if (bitsText.empty() || bitsText.size() > 3 ||
        !std::all_of(bitsText.begin(), bitsText.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        (bitsText.size() > 1 && bitsText[0] == '0')) {
        return fail("bad bits after slash: \"" + std::string(bitsText) + "\"");
    }
    int bits = std::stoi(std::string(bitsText));
    if (bits > addr->BitLen()) return fail("prefix length out of range");
    return Prefix(*addr, bits);
}

Result<HostPort> SplitHostPort(std::string_view hostport) {
    auto fail = [&](const char* why) { return errors::New("address " + std::string(hostport) + ": " + why); };
    auto i = hostport.rfind(':');
    if (i == std::string_view::npos) return fail("missing port in address");
    std::string_view host;
    size_t j = 0, k = 0;
    if (!hostport.empty() && hostport[0] == '[') {
        auto end = hostport.find(']');
        if (end == std::string_view::npos) return fail("missing ']' in address");
        if (end + 1 == hostport.size()) return fail("missing port in address");
        // The closing bracket must stand right before the last colon. "[::1]:80:90" fails here
        // with too many colons.
        if (end + 1 != i) {
            if (hostport[end + 1] == ':') return fail("too many colons in address");
            return fail("missing port in address");
        }
        host = hostport.substr(1, end - 1);
        // The searches for stray brackets start after the ones already accepted.
        j = 1;
        k = end + 1;
    } else {
        host = hostport.substr(0, i);
        // An IPv6 host without brackets is ambiguous, so "::1:80" is refused.
        if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    }
    if (hostport.find('[', j) != std::string_view::npos) return fail("unexpected '[' in address");
    if (hostport.find(']', k) != std::string_view::npos) return fail("unexpected ']' in address");
    // The port is not checked and either part may be empty: ":80" gives an empty host, "host:" an
    // empty port.
    return HostPort{std::string(host), std::string(hostport.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
    // A colon marks the host as IPv6. The host must come without brackets, since existing ones are
    // not recognized.
    if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
    return std::string(host) + ":" + std::string(port);
}

}  // namespace core::netip

size_t std::hash<core::netip::Addr>::operator()(const core::netip::Addr& a) const noexcept {
    auto b = a.As16();
    uint64_t h = 1469598103934665603ull ^ static_cast<uint64_t>(a.BitLen());
    for (uint8_t x : b) h = (h ^ x) * 1099511628211ull;
    // One id per zone text, so the id hashes as the text would.
    return static_cast<size_t>((h ^ a.zone_) * 1099511628211ull);
}

size_t std::hash<core::netip::AddrPort>::operator()(const core::netip::AddrPort& a) const noexcept {
    return std::hash<core::netip::Addr>()(a.Address()) * 31 + a.Port();
}
