// Outside input of the server: request metadata and padding for each placement, the payload in
// headers and cookies, the range parser, and the upload queue under a push and read script.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/xhttp/xhttp.h"

using namespace core;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);
    (void)xhttp::ParseRange(in, "0");
    static const char* kPlacements[] = {"path", "query", "cookie", "header"};
    xhttp::ServerRequest r;
    r.Path = "/x/" + in;
    r.RawQuery = in;
    r.Header.Add("Cookie", in);
    r.Header.Add("Referer", in);
    r.Header.Add("X-Seq", in);
    r.Header.Add("x-0", in.substr(0, size / 2));
    r.Header.Add("x-1", in.substr(size / 2));
    r.Header.Add("Cookie", "x_0=" + in);
    for (const char* p : kPlacements) {
        xhttp::Config c;
        c.Path = "/x";
        c.SessionPlacement = p;
        c.SeqPlacement = p;
        c.XPaddingObfsMode = size % 2;
        c.XPaddingKey = "k";
        c.XPaddingHeader = "Referer";
        c.XPaddingPlacement = p;
        c.XPaddingMethod = size % 3 ? "tokenish" : "repeat-x";
        (void)xhttp::ExtractMetaFromRequest(c, r, c.NormalizedPath());
        std::string pad = xhttp::ExtractXPaddingFromRequest(c, r, c.XPaddingObfsMode);
        (void)xhttp::IsPaddingValid(c, pad, 100, 1000, c.XPaddingMethod);
    }
    xhttp::Config payloadIn;
    payloadIn.UplinkDataPlacement = "auto";
    payloadIn.UplinkDataKey = "x";
    std::vector<uint8_t> payload;
    (void)xhttp::CollectMetaPayload(payloadIn, r, 1000, payload);
    // The script: a byte below 0x80 pushes that sequence number, any other reads what is ready.
    runtime::RunSync([&]() -> runtime::Task<void> {
        xhttp::UploadQueue q(4);
        uint8_t b[8];
        for (uint8_t op : in) {
            if (op < 0x80) {
                if (q.Held() > 4) continue;  // a push would wait
                xhttp::Packet p{uint64_t(op % 8), std::vector<uint8_t>(op % 5, op), nullptr};
                (void)co_await q.Push(std::move(p));
            } else {
                // Held packets need not be the next one: a waiting read could wait for ever.
                net::IoResult res = q.TryRead(b);
                if (res.err && !errors::Is(res.err, net::ErrWouldBlock)) break;
            }
        }
        (void)q.Close();
    });
    return 0;
}
