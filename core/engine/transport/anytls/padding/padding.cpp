/*
 * Parses scheme texts, draws record sizes from them and decides whether a new text may replace the
 * scheme in force. Parsing insists only on an integer "stop"; the size limits are checked
 * separately, and an update passes both before it is stored. Drawing and checking each read the
 * range items themselves, so a change to the item syntax has to be made in both.
 */
#include "core/engine/transport/anytls/padding/padding.h"

#include <charconv>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/common/utils/hash.h"

namespace core::anytls::padding {

const std::string_view DefaultPaddingScheme =
    "stop=8\n"
    "0=30-30\n"
    "1=100-400\n"
    "2=400-500,c,500-1000,c,500-1000,c,500-1000,c,500-1000\n"
    "3=9-9,500-1000\n"
    "4=500-1000\n"
    "5=500-1000\n"
    "6=500-1000\n"
    "7=500-1000";

namespace {

// Empty pieces are passed on too: "a,,b" gives "a", "" and "b", and an empty text gives one empty
// piece.
template <class F>
void splitEach(std::string_view s, char sep, F&& f) {
    for (;;) {
        size_t at = s.find(sep);
        f(s.substr(0, at));
        if (at == std::string_view::npos) return;
        s.remove_prefix(at + 1);
    }
}

// An optional sign and digits, nothing else.
bool parseInt(std::string_view s, int64_t& out) {
    // std::from_chars takes a minus but no plus, so the plus is cut off here; without the second
    // check "+-5" would pass as -5.
    if (!s.empty() && s.front() == '+') {
        s.remove_prefix(1);
        if (!s.empty() && s.front() == '-') return false;
    }
    if (s.empty()) return false;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

// Uniform in [0, n) from the secure source, without modulo bias.
uint64_t randomBelow(uint64_t n) {
    // The largest multiple of n that fits; values from it upward are drawn again. For n = 10 that
    // rejects the top six values. n must not be 0.
    const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
    for (;;) {
        uint64_t v;
        crypto::RandomBytes(std::span(reinterpret_cast<uint8_t*>(&v), sizeof v));
        if (v < limit) return v % n;
    }
}

}  // namespace

StringMap StringMapFromBytes(std::string_view text) {
    StringMap m;
    splitEach(text, '\n', [&](std::string_view line) {
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) return;
        // Only the first "=" splits, so "a=b=c" stores "b=c" under "a".
        m.insert_or_assign(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
    });
    return m;
}

std::string ToBytes(const StringMap& m) {
    std::string out;
    // Entries come out in key order, not in the order of the parsed text.
    for (const auto& [k, v] : m) {
        if (!out.empty()) out += '\n';
        out += k;
        out += '=';
        out += v;
    }
    return out;
}

FactoryPtr NewPaddingFactory(std::string_view rawScheme) {
    auto f = std::make_shared<PaddingFactory>();
    f->RawScheme = std::string(rawScheme);
    // Hashed from the text as given, since rebuilding it from the map could change order and drop
    // lines.
    f->Md5 = utils::MakeHash(rawScheme).String();
    f->scheme = StringMapFromBytes(rawScheme);
    if (f->scheme.empty()) return nullptr;
    auto stop = f->scheme.find("stop");
    int64_t v = 0;
    if (stop == f->scheme.end() || !parseInt(stop->second, v)) return nullptr;
    f->Stop = static_cast<uint32_t>(v);
    return f;
}

FactoryPtr DefaultFactory() {
    static const FactoryPtr f = NewPaddingFactory(DefaultPaddingScheme);
    return f;
}

std::vector<int64_t> PaddingFactory::GenerateRecordPayloadSizes(uint32_t p) const {
    std::vector<int64_t> sizes;
    auto line = scheme.find(std::to_string(p));
    if (line == scheme.end()) return sizes;
    splitEach(line->second, ',', [&](std::string_view item) {
        size_t dash = item.find('-');
        // Exactly one dash is required, so "-5-10" is skipped, as is any other malformed item.
        if (dash != std::string_view::npos && item.find('-', dash + 1) == std::string_view::npos) {
            int64_t a = 0, b = 0;
            if (!parseInt(item.substr(0, dash), a) || !parseInt(item.substr(dash + 1), b)) return;
            int64_t lo = std::min(a, b), hi = std::max(a, b);
            if (lo <= 0) return;
            // The upper bound is excluded: "100-400" draws 100 to 399. Equal bounds bypass the
            // draw because randomBelow(0) would divide by zero.
            sizes.push_back(lo == hi ? lo : lo + int64_t(randomBelow(uint64_t(hi - lo))));
        } else if (item == "c") {
            sizes.push_back(CheckMark);
        }
    });
    return sizes;
}

bool Fits(const PaddingFactory& f) {
    if (f.RawScheme.size() > kMaxFramePayload) return false;  // a server could not send it
    bool fits = true;
    for (const auto& [key, value] : f.scheme) {
        if (key == "stop") continue;
        const size_t limit = key == "0" ? kMaxAuthPadding : kMaxFramePayload;
        splitEach(value, ',', [&](std::string_view item) {
            size_t dash = item.find('-');
            if (dash == std::string_view::npos || item.find('-', dash + 1) != std::string_view::npos) return;
            int64_t a = 0, b = 0;
            if (!parseInt(item.substr(0, dash), a) || !parseInt(item.substr(dash + 1), b)) return;
            int64_t lo = std::min(a, b), hi = std::max(a, b);
            if (lo <= 0) return;
            // Mirrors the excluded upper bound: "1-65536" draws at most 65535 and still fits a
            // frame.
            const int64_t most = lo == hi ? lo : hi - 1;
            if (uint64_t(most) > limit) fits = false;
        });
    }
    return fits;
}

bool UpdatePaddingScheme(std::string_view rawScheme, SchemeRef& target) {
    FactoryPtr f = NewPaddingFactory(rawScheme);
    if (!f || !Fits(*f)) return false;
    target.Store(std::move(f));
    return true;
}

}  // namespace core::anytls::padding
