#include <vector>

#include "core/engine/component/sniffer/sniffer.h"

namespace core::sniffer {

namespace tlsdetail {

inline size_t Be16(std::span<const uint8_t> b, size_t at) { return size_t(b[at]) << 8 | b[at + 1]; }

constexpr size_t kMaxRecord = 16384;

}  // namespace tlsdetail

Result<std::string> ReadClientHello(std::span<const uint8_t> msg) {
    using tlsdetail::Be16;
    if (msg.empty()) return NeedAtLeast(1);
    if (msg[0] != 1) return ErrNotClientHello;
    if (msg.size() < 4) return NeedAtLeast(4);
    const size_t length = size_t(msg[1]) << 16 | size_t(msg[2]) << 8 | msg[3];
    if (length <= 34) return ErrNotClientHello;
    const size_t end = length + 4;
    if (msg.size() > end) msg = msg.first(end);
    // Every offset below is checked against the declared end first, then against what is here.
    auto needs = [&](size_t k) -> Error {
        if (end < k) return ErrNotClientHello;
        if (msg.size() < k) return NeedAtLeast(k);
        return {};
    };
    if (Error e = needs(39)) return e;
    const size_t s = msg[38];
    if (s > 32) return ErrNotClientHello;
    if (Error e = needs(39 + s)) return e;
    if (Error e = needs(41 + s)) return e;
    const size_t c = Be16(msg, 39 + s);
    if (c % 2 != 0) return ErrNotClientHello;
    if (Error e = needs(41 + s + c)) return e;
    if (Error e = needs(42 + s + c)) return e;
    const size_t m = msg[41 + s + c];
    if (Error e = needs(42 + s + c + m)) return e;
    const size_t extStart = 42 + s + c + m;
    if (end == extStart) return ErrNotClientHello;
    if (Error e = needs(extStart + 2)) return e;
    const size_t x = Be16(msg, extStart);
    if (extStart + 2 + x != end) return ErrNotClientHello;

    for (size_t q = extStart + 2; q < end;) {
        if (Error e = needs(q + 4)) return e;
        const size_t type = Be16(msg, q);
        const size_t l = Be16(msg, q + 2);
        const size_t extEnd = q + 4 + l;
        if (extEnd > end) return ErrNotClientHello;
        if (type == 0) {
            if (l < 2) return ErrNotClientHello;
            if (Error e = needs(q + 6)) return e;
            const size_t listEnd = q + 6 + Be16(msg, q + 4);
            if (listEnd != extEnd) return ErrNotClientHello;
            for (size_t entry = q + 6; entry < listEnd;) {
                if (Error e = needs(entry + 3)) return e;
                const uint8_t nameType = msg[entry];
                const size_t entryEnd = entry + 3 + Be16(msg, entry + 1);
                if (entryEnd > listEnd) return ErrNotClientHello;
                if (msg.size() < entryEnd) return NeedAtLeast(entryEnd);
                if (nameType == 0) {
                    std::string name(msg.begin() + entry + 3, msg.begin() + entryEnd);
                    if (!name.empty() && name.back() == '.') return ErrNotClientHello;
                    return name;
                }
                entry = entryEnd;
            }
        } else {
            if (extEnd == end) return ErrNotTLSHeader;
            if (msg.size() < extEnd) return NeedAtLeast(extEnd);
        }
        q = extEnd;
    }
    return ErrNotTLSHeader;
}

Result<std::string> SniffTLS(std::span<const uint8_t> data) {
    using tlsdetail::Be16;
    // The handshake bytes are the first record's payload in place; a copy is made only when the
    // ClientHello goes on into a later record.
    std::span<const uint8_t> handshake;
    std::vector<uint8_t> joined;
    for (size_t p = 0;;) {
        if (data.size() - p < 5) return NeedAtLeast(p + 5);
        if (data[p] != 22 || data[p + 1] != 3) return ErrNotTLSHeader;
        const size_t r = Be16(data, p + 3);
        if (r > tlsdetail::kMaxRecord) return ErrNotTLSHeader;
        if (r == 0) return ErrNotClientHello;
        const size_t e = p + 5 + r;
        const size_t a = std::min(e, data.size());
        auto payload = data.subspan(p + 5, a - (p + 5));
        if (p == 0) {
            handshake = payload;
        } else {
            if (joined.empty()) joined.assign(handshake.begin(), handshake.end());
            joined.insert(joined.end(), payload.begin(), payload.end());
            handshake = joined;
        }
        Result<std::string> hello = ReadClientHello(handshake);
        if (hello.Ok()) return hello;
        const size_t n = NeededLength(hello.Err());
        if (n == 0) return hello;
        if (a < e) return NeedAtLeast(a + std::min(e - a, n - handshake.size()));
        p = e;
    }
}

Result<std::string> TLSSniffer::SniffData(std::span<const uint8_t> data) const { return SniffTLS(data); }

}  // namespace core::sniffer
