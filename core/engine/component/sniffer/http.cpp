/*
 * Finds the host an HTTP client asks for, in either the text form of HTTP/1 or the binary frames
 * of HTTP/2. SniffData chooses between the two by the HTTP/2 connection preface, and both pass
 * what they find to ParseHost for cleaning. No state is kept between calls: when bytes are missing
 * the functions return NeedAtLeast, and the caller runs them again over the longer prefix from its
 * start. Any other error is final.
 */
#include <nghttp2/nghttp2.h>

#include <array>
#include <memory>
#include <optional>
#include <string_view>

#include "core/engine/common/netip/netip.h"
#include "core/engine/component/sniffer/sniffer.h"

namespace core::sniffer {

namespace httpdetail {

constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::array<std::string_view, 9> kMethods = {"GET",     "POST",    "HEAD",  "PUT",  "DELETE",
                                                      "OPTIONS", "CONNECT", "PATCH", "TRACE"};
// The largest frame HTTP/2 lets a client send before the server's settings allow more.
constexpr size_t kMaxFrame = 16384;

inline std::string_view Text(std::span<const uint8_t> b) {
    return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Folds ASCII letters alone, independent of the locale.
inline char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool EqualFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (Lower(a[i]) != Lower(b[i])) return false;
    }
    return true;
}

inline bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline std::string_view Trim(std::string_view s) {
    while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
    return s;
}

// An HPACK decoder that keeps the last ":authority" and "host" values of the header block.
class HeaderReader {
  public:
    HeaderReader() {
        if (nghttp2_hd_inflate_new(&inflater_) != 0) inflater_ = nullptr;
    }
    ~HeaderReader() {
        if (inflater_) nghttp2_hd_inflate_del(inflater_);
    }
    // A copy would hold the same raw inflater, and it would be deleted twice.
    HeaderReader(const HeaderReader&) = delete;
    HeaderReader& operator=(const HeaderReader&) = delete;

    // Decodes a piece of the block; false once the decoder has failed.
    bool Feed(std::span<const uint8_t> in, bool final) {
        // Failure is sticky: HPACK decoding depends on everything before it, so it can't resume
        // after a broken piece.
        if (failed_ || !inflater_) return !(failed_ = true);
        const uint8_t* p = in.data();
        size_t left = in.size();
        for (;;) {
            nghttp2_nv nv;
            int flags = 0;
            // One call may consume part of the input and yields at most one header, so the loop
            // runs on until the block ends or a call neither emits nor has input left.
            ssize_t rv = nghttp2_hd_inflate_hd2(inflater_, &nv, &flags, p, left, final ? 1 : 0);
            if (rv < 0) return !(failed_ = true);
            p += rv;
            left -= static_cast<size_t>(rv);
            if (flags & NGHTTP2_HD_INFLATE_EMIT) {
                std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
                std::string_view value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
                // Copied, because the inflater's memory is not kept past the next call. A repeated
                // header replaces the earlier value.
                if (name == ":authority") authority.emplace(value);
                if (name == "host") host.emplace(value);
            }
            if (flags & NGHTTP2_HD_INFLATE_FINAL) {
                nghttp2_hd_inflate_end_headers(inflater_);
                return true;
            }
            if (!(flags & NGHTTP2_HD_INFLATE_EMIT) && left == 0) return true;
        }
    }

    bool Failed() const { return failed_; }

    std::optional<std::string> authority, host;

  private:
    nghttp2_hd_inflater* inflater_ = nullptr;
    bool failed_ = false;
};

// Reduces a host with optional port, brackets and trailing dots to a lower-case name:
// "Web.Example.:80" gives "web.example". "[::1]" loses its brackets and is then refused as an
// address.
Result<std::string> ParseHost(std::string_view text) {
    if (text.empty()) return ErrNotEnoughInformation;
    std::string_view host = text;
    std::string split;
    if (auto hp = netip::SplitHostPort(text); hp.Ok()) {
        // Moved to a variable of the outer scope, since host is a view of it and hp ends with this
        // block.
        split = std::move(hp->host);
        host = split;
    }
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    while (!host.empty() && host.back() == '.') host.remove_suffix(1);
    if (host.empty()) return ErrNotEnoughInformation;
    std::string out(host);
    for (char& c : out) c = Lower(c);
    if (netip::ParseAddr(out).Ok()) return ErrHostIsIP;
    return out;
}

Result<std::string> SniffHTTP1(std::span<const uint8_t> data) {
    const std::string_view text = Text(data);
    const size_t space = text.find(' ');
    if (space == std::string_view::npos) {
        for (std::string_view m : kMethods) {
            // Without a space the text may still be the start of a method: "GE" asks for a third
            // byte, while "XY" is refused at once.
            if (text.size() <= m.size() && EqualFold(text, m.substr(0, text.size()))) {
                return NeedAtLeast(data.size() + 1);
            }
        }
        return ErrNotHTTP;
    }
    bool known = false;
    for (std::string_view m : kMethods) known = known || EqualFold(text.substr(0, space), m);
    if (!known) return ErrNotHTTP;
    const size_t lineEnd = text.find("\r\n");
    if (lineEnd == std::string_view::npos) return NeedAtLeast(data.size() + 1);
    const std::string_view line = text.substr(0, lineEnd);
    // The shortest complete line, "GET / HTTP/1.1", has 14 characters.
    if (line.size() < 14) return ErrNotEnoughInformation;
    const size_t second = line.find(' ', space + 1);
    // Also rules out an empty target, which the call to front() below relies on.
    if (second == std::string_view::npos || second == space + 1) return ErrNotEnoughInformation;
    std::string_view target = line.substr(space + 1, second - space - 1);
    if (target.front() != '*' && target.front() != '/') {
        if (size_t scheme = target.find("://"); scheme != std::string_view::npos)
            target.remove_prefix(scheme + 3);
        target = target.substr(0, target.find_first_of("/?#"));
        if (size_t at = target.find('@'); at != std::string_view::npos) target.remove_prefix(at + 1);
        if (auto host = ParseHost(target); host.Ok()) return host;
    }
    for (size_t pos = 0;;) {
        const size_t end = text.find("\r\n", pos);
        if (end == std::string_view::npos) return NeedAtLeast(data.size() + 1);
        const std::string_view header = text.substr(pos, end - pos);
        // An empty line ends the headers, so the body is never searched.
        if (header.empty()) return ErrNotEnoughInformation;
        if (size_t colon = header.find(':');
            colon != std::string_view::npos && EqualFold(header.substr(0, colon), "host")) {
            return ParseHost(Trim(header.substr(colon + 1)));
        }
        pos = end + 2;
    }
}

// Walks the frames after the preface to the first header block, which may span a HEADERS frame and
// its CONTINUATION frames.
Result<std::string> SniffHTTP2(std::span<const uint8_t> data) {
    // New for each call, because every retry decodes the block again from its first byte.
    HeaderReader headers;
    bool first = true;
    bool blockOpen = false;
    uint32_t blockStream = 0;
    for (size_t o = kPreface.size();;) {
        // The subtraction can't wrap: SniffData has checked that the whole preface is present, and
        // o moves on only after the frame it passes is known to be complete.
        if (data.size() - o < 9) return NeedAtLeast(o + 9);
        const size_t length = size_t(data[o]) << 16 | size_t(data[o + 1]) << 8 | data[o + 2];
        const uint8_t type = data[o + 3];
        const uint8_t flags = data[o + 4];
        const uint32_t stream = (uint32_t(data[o + 5]) << 24 | uint32_t(data[o + 6]) << 16 |
                                 uint32_t(data[o + 7]) << 8 | data[o + 8]) &
                                0x7fffffff;
        constexpr uint8_t kHeaders = 1, kSettings = 4, kContinuation = 9;
        // A client must open with a SETTINGS frame that is not an acknowledgement.
        if (first && (type != kSettings || (flags & 0x1))) return ErrNotEnoughInformation;
        first = false;
        if (length > kMaxFrame) return ErrNotEnoughInformation;
        // Each setting takes six bytes, and an acknowledgement carries none.
        if (type == kSettings && (stream != 0 || ((flags & 0x1) ? length != 0 : length % 6 != 0))) {
            return ErrNotEnoughInformation;
        }
        // An open block may be followed only by continuations on its own stream. The flag is never
        // reset, since the end of the block returns.
        if (blockOpen) {
            if (type != kContinuation || stream != blockStream) return ErrNotEnoughInformation;
        } else if (type == kContinuation || (type == kHeaders && stream == 0)) {
            return ErrNotEnoughInformation;
        }
        const size_t payload = o + 9;
        if (!blockOpen && type != kHeaders) {
            if (data.size() < payload + length) return NeedAtLeast(payload + length);
            o = payload + length;
            continue;
        }
        // Bounds of the header fragment within the payload. With length 20, padding 3 and priority
        // fields, start is 1 + 5 = 6 and end is 20 - 3 = 17, leaving 11 bytes for the decoder.
        size_t start = 0, end = length;
        if (type == kHeaders) {
            blockOpen = true;
            blockStream = stream;
            if (flags & 0x8) {
                if (length == 0) return ErrNotEnoughInformation;
                if (data.size() < o + 10) return NeedAtLeast(o + 10);
                const size_t pad = data[payload];
                if (pad >= length) return ErrNotEnoughInformation;
                start = 1;
                end = length - pad;
            }
            if (flags & 0x20) {
                if (end - start < 5) return ErrNotEnoughInformation;
                start += 5;
            }
        }
        const bool endHeaders = flags & 0x4;
        // Counts the fragment without its padding. The decoder is told of the end only when this
        // holds, or it would take a cut-off block for a broken one.
        const bool wholeFragment = data.size() >= payload + end;
        if (data.size() > payload + start) {
            const size_t stop = std::min(payload + end, data.size());
            headers.Feed(data.subspan(payload + start, stop - payload - start), endHeaders && wholeFragment);
        }
        // Checked even when the block is incomplete, so a name that has already been decoded needs
        // no further bytes.
        if (headers.authority) return ParseHost(*headers.authority);
        if (headers.host) return ParseHost(*headers.host);
        if (headers.Failed()) return ErrNotEnoughInformation;
        if (endHeaders && wholeFragment) return ErrNotEnoughInformation;
        if (data.size() < payload + length) {
            // The fragment is in and lacked a name; what is missing is padding, so the wait is for
            // the end of the frame.
            if (wholeFragment) return NeedAtLeast(payload + length);
            // No fragment byte has arrived yet, so ask for the first one instead of growing byte
            // by byte through the fields before it.
            if (data.size() < payload + start) return NeedAtLeast(payload + start + 1);
            return NeedAtLeast(data.size() + 1);
        }
        o = payload + length;
    }
}

}  // namespace httpdetail

Result<std::string> HTTPSniffer::SniffData(std::span<const uint8_t> data) const {
    using httpdetail::kPreface;
    const std::string_view text = httpdetail::Text(data);
    // A lone "P" may begin either the preface or "POST", so one more byte is requested. The
    // complete preface, 24 bytes, goes on to SniffHTTP2, which then asks for 33 to read a frame
    // header.
    if (data.size() < kPreface.size() && text == kPreface.substr(0, data.size())) {
        return NeedAtLeast(data.size() + 1);
    }
    if (text.starts_with(kPreface)) return httpdetail::SniffHTTP2(data);
    return httpdetail::SniffHTTP1(data);
}

}  // namespace core::sniffer
