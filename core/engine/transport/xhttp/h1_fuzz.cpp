// A hostile server's answers through the client's HTTP/1.1 transport: the status line, the header,
// then a body framed by length, by chunks or by the end of the stream. Three requests go one after
// another, so a connection kept alive serves the next one with what is left of the input; a new
// connection replays the input from its start. Bit 0 of the first input byte gives the requests a
// streamed body.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/xhttp/xhttp.h"
#include "tests/support/replay_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace core;
    if (size < 1) return 0;
    const bool streamed = data[0] & 1;
    std::vector<uint8_t> answer(data + 1, data + size);
    xhttp::DialRawFunc dial = [&answer](runtime::ContextPtr) -> runtime::Task<Result<net::ConnPtr>> {
        co_return net::ConnPtr(std::make_shared<tests::support::ReplayConn>(answer));
    };
    xhttp::WrapTLSFunc plain = [](runtime::ContextPtr, net::ConnPtr c,
                                  bool) -> runtime::Task<Result<net::ConnPtr>> { co_return c; };
    xhttp::RoundTripperPtr transport =
        xhttp::NewTransport(dial, plain, nullptr, {"http/1.1"}, std::chrono::seconds(0));
    runtime::RunSync([&]() -> runtime::Task<void> {
        for (int i = 0; i < 3; ++i) {
            xhttp::Request req;
            req.Method = streamed ? "POST" : "GET";
            req.Host = "example.test";
            req.Path = "/x";
            req.HasBody = streamed;
            auto x = co_await transport->Open(runtime::Context::Background(), req);
            if (!x) break;
            if (streamed) {
                (void)co_await (*x)->Write(std::span(data, 1));
                (void)(*x)->CloseWrite();
            }
            auto resp = co_await (*x)->WaitResponse();
            if (resp) {
                uint8_t b[1024];
                for (;;) {
                    if ((co_await (*x)->Read(b)).err) break;
                }
            }
            (void)(*x)->Close();
        }
        transport->CloseIdleConnections();
    });
    return 0;
}
