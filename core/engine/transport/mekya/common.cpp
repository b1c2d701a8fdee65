// Bundles, URLs and the packet queues.

#include <cctype>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/transport/mekya/internal.h"

namespace core::mekya {

// Frames packets as length-prefixed bundles, checks and normalizes the server URL, and gives the
// packet queues their wait. AppendBundle and ReadBundles are inverses: the reader hands back, in
// order, the packets the writer appended. WaitAny holds no state between calls, so a queue must
// recheck its own condition after each wake.
const Error ErrIncorrectALPN = errors::Sentinel("mekya: incorrect ALPN negotiated");
const Error ErrShortBuffer = errors::Sentinel("short buffer");

Error AppendBundle(std::vector<uint8_t>& body, std::span<const uint8_t> packet) {
    // Checked before anything is appended, so a refused packet leaves body as it was.
    if (packet.size() > 0xFFFF) return ErrShortBuffer;
    // High byte first: 600 bytes give 2 and 88, as 2 * 256 + 88 = 600.
    body.push_back(uint8_t(packet.size() >> 8));
    body.push_back(uint8_t(packet.size()));
    body.insert(body.end(), packet.begin(), packet.end());
    return Error();
}

Error ReadBundles(std::span<const uint8_t> body, const std::function<bool(std::span<const uint8_t>)>& fn) {
    while (!body.empty()) {
        if (body.size() < 2) return errors::ErrUnexpectedEOF;
        const size_t n = size_t(body[0]) << 8 | body[1];
        body = body.subspan(2);
        // Must come before the general length check to keep the two errors apart: {0, 2} is EOF,
        // {0, 2, 9} is unexpected EOF. A zero length passes both, and fn gets an empty packet.
        if (n > 0 && body.empty()) return errors::ErrEOF;
        if (body.size() < n) return errors::ErrUnexpectedEOF;
        // An early stop is a success, and the bytes after this bundle go unchecked.
        if (!fn(body.first(n))) return Error();
        body = body.subspan(n);
    }
    return Error();
}

Result<std::string> NormalizeURL(std::string_view url) {
    if (url.empty()) return errors::New("mekya: empty url");
    // A scheme is a letter, then letters, digits, "+", "-" or ".", up to a colon.
    std::string scheme;
    // Stays the whole input when no scheme is found, so "//x.test/poll" keeps its host, while
    // "x.test/path" has no "//" and fails below as an empty host.
    std::string_view rest = url;
    if (std::isalpha(static_cast<unsigned char>(url[0]))) {
        for (size_t i = 0; i < url.size(); ++i) {
            const unsigned char c = url[i];
            if (c == ':') {
                scheme = std::string(url.substr(0, i));
                rest = url.substr(i + 1);
                break;
            }
            if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') break;
        }
    } else if (url[0] == ':') {
        return errors::New("missing protocol scheme");
    }
    for (char& c : scheme) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (scheme.empty()) scheme = "https";
    if (scheme != "https") return gofmt::Errorf("mekya: unsupported url scheme %q", scheme);
    std::string_view authority;
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const size_t end = rest.find_first_of("/?#");
        authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    }
    std::string_view host = authority.substr(authority.rfind('@') == std::string_view::npos
                                                 ? 0
                                                 : authority.rfind('@') + 1);
    if (host.empty() || host.starts_with(':')) return errors::New("mekya: empty url host");
    return scheme + "://" + std::string(authority) + std::string(rest);
}

namespace internal {

Task<Error> WaitAny(std::shared_ptr<runtime::Event> ev, const std::vector<Stop>& stops) {
    auto firstEnded = [&stops]() -> Error {
        // List order decides, not which stop ended first.
        for (const Stop& s : stops) {
            if (s.ctx && s.ctx->Err()) return s.err ? s.err : s.ctx->Err();
        }
        return Error();
    };
    // A stop that has already ended wins even over an event that has fired.
    if (Error err = firstEnded()) co_return err;
    auto [any, cancel] = runtime::WithCancel(runtime::Context::Background());
    std::vector<runtime::CancelRegistration> regs;
    regs.reserve(stops.size());
    for (const Stop& s : stops) {
        if (s.ctx) regs.push_back(s.ctx->OnCancel([cancel = cancel] { cancel(); }));
    }
    if (!(co_await ev->Wait(any))) co_return Error();
    if (Error err = firstEnded()) co_return err;
    co_return runtime::ErrCanceled;
}

}  // namespace internal

}  // namespace core::mekya
