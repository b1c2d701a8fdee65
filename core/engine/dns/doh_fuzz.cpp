// Feeds arbitrary server bytes to both readers of DNS-over-HTTPS answers: the HTTP/2 session (frames,
// header blocks, stream ends, with one request outstanding) and the HTTP/1.1 response reader in
// pieces of varying size. Neither may crash, loop or keep more than its limits.

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/engine/dns/doh_http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace core::dns;
    std::span<const uint8_t> in(data, size);
    http2FeedForFuzzing(in);

    http1ResponseReader rd;
    size_t off = 0, step = 1;
    while (off < in.size() && !rd.Done()) {
        auto piece = in.subspan(off, std::min(step, in.size() - off));
        auto used = rd.Feed(piece);
        if (!used) return 0;
        if (*used > piece.size()) __builtin_trap();
        off += *used;
        if (*used < piece.size() && !rd.Done()) __builtin_trap();
        step = step * 2 + 1;
    }
    if (!rd.Done()) (void)rd.Eof();
    if (rd.Done() && rd.Body().size() > kMaxResponseBody) __builtin_trap();
    return 0;
}
