// Peer bytes through the readers a server meets first. The first byte picks the target: the Sudoku
// decoder, the packed decoder, the record reader, the KIP reader and hello decoders, the address
// and datagram codecs, the legacy mask's header reader, the multiplex frame reader, the HTTP
// tunnel's intake and header reader, its chunked body reader, or the client's answer parsers and
// WebSocket frame reader.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/engine/common/net/testing.h"
#include "core/engine/common/runtime/await.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/sudoku/multiplex/multiplex.h"
#include "core/engine/transport/sudoku/obfs/httpmask/httpmask.h"
#include "core/engine/transport/sudoku/obfs/httpmask/tunnel_internal.h"
#include "core/engine/transport/sudoku/sudoku.h"

namespace {

using namespace core;

const sudoku::TablePtr& table() {
    static const sudoku::TablePtr t = *sudoku::obfs::NewTableWithCustom("fuzz", "prefer_entropy", "");
    return t;
}

runtime::Task<void> drain(net::Conn& c) {
    uint8_t buf[517];
    for (int i = 0; i < 64; ++i) {
        net::IoResult r = co_await c.Read(buf);
        if (r.err) co_return;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const uint8_t which = data[0] % 11;
    std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
    auto src = std::make_shared<net::testing::ScriptConn>(std::vector<std::string>{rest});
    switch (which) {
        case 0: {
            sudoku::obfs::Conn c(src, table(), 0, 0, true);
            runtime::RunSync(drain(c));
            break;
        }
        case 1: {
            sudoku::obfs::PackedConn c(src, table(), 0, 0);
            runtime::RunSync(drain(c));
            break;
        }
        case 2: {
            const sudoku::Bytes key(32, 7);
            auto rc = *sudoku::crypto::RecordConn::NewRecordConn(src, "chacha20-poly1305", key, key);
            runtime::RunSync(drain(*rc));
            break;
        }
        case 3: {
            (void)runtime::RunSync(sudoku::ReadServerSession(src, nullptr));
            sudoku::ByteView b(data + 1, size - 1);
            (void)sudoku::DecodeKIPClientHelloPayload(b);
            (void)sudoku::DecodeKIPServerHelloPayload(b);
            break;
        }
        case 4: {
            sudoku::ByteView b(data + 1, size - 1);
            while (!b.empty() && sudoku::DecodeAddress(b).Ok()) {
            }
            break;
        }
        case 5: {
            sudoku::httpmask::bufReader br;
            br.conn = src.get();
            (void)runtime::RunSync(sudoku::httpmask::ConsumeHeader(br));
            break;
        }
        case 6: {
            // The frames arrive on a server session; whatever it accepts is read to its end.
            Result<sudoku::multiplex::SessionPtr> s = sudoku::multiplex::NewServerSession(src);
            if (!s) break;
            runtime::RunSync([](sudoku::multiplex::SessionPtr sess) -> runtime::Task<void> {
                for (int i = 0; i < 8; ++i) {
                    Result<sudoku::multiplex::Accepted> a = co_await sess->AcceptStream();
                    if (!a) break;
                    co_await drain(*a->stream);
                }
                (void)sess->Close();
            }(*s));
            break;
        }
        case 8: {
            static const sudoku::httpmask::TunnelServerPtr server = [] {
                sudoku::httpmask::TunnelServer::Options o;
                o.mode = "auto";
                o.pathRoot = "edge";
                return sudoku::httpmask::TunnelServer::New(o);
            }();
            sudoku::httpmask::HandleOutcome out = runtime::RunSync(server->HandleConn(src));
            if (out.result == sudoku::httpmask::HandleResult::HandlePassThrough && out.conn) {
                runtime::RunSync(drain(*out.conn));
            }
            if (out.conn) (void)out.conn->Close();
            break;
        }
        case 9: {
            sudoku::httpmask::bufReader br;
            br.conn = src.get();
            br.size = 4096;
            sudoku::httpmask::bodyReader body(&br, sudoku::httpmask::bodyReader::Kind::Chunked, 0);
            runtime::RunSync([](sudoku::httpmask::bodyReader* b) -> runtime::Task<void> {
                uint8_t buf[517];
                for (int i = 0; i < 64; ++i) {
                    if ((co_await b->Read(buf)).err) co_return;
                }
            }(&body));
            break;
        }
        case 10: {
            (void)sudoku::httpmask::parseAuthorizeResponse(rest);
            (void)sudoku::httpmask::parseEarlyDataQuery(rest);
            sudoku::httpmask::wsStreamConn ws(src, true);
            runtime::RunSync(drain(ws));
            break;
        }
        default: {
            sudoku::UoTPacketConn pc(src);
            uint8_t buf[512];
            for (int i = 0; i < 16; ++i) {
                if (runtime::RunSync(pc.ReadFrom(buf)).err) break;
            }
            break;
        }
    }
    return 0;
}
