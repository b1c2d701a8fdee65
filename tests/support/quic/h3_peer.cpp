/*
 * Runs ngtcp2's example programs as HTTP/3 peers and holds a hand-written HTTP/3 GET for a QUIC
 * connection. H3Fetch joins the pieces: it opens the control stream, sends what H3Get built on a
 * second stream, collects the reply up to EOF and lets H3Body cut out the content. The response
 * status is not looked at.
 */
#include "tests/support/quic/h3_peer.h"

#include <fstream>

#include "core/engine/common/runtime/task.h"

namespace tests::support {

core::Result<std::string> GtlsclientGet(uint16_t port, const std::string& uri, const std::string& sni) {
    const std::string bin = FindProgram("gtlsclient");
    if (bin.empty()) return core::errors::New("gtlsclient is not installed");
    TempDir out;
    std::vector<std::string> args = {bin, "-q", "--exit-on-all-streams-close", "--download=" + out.Path().string()};
    if (!sni.empty()) args.push_back("--sni=" + sni);
    args.insert(args.end(), {"127.0.0.1", std::to_string(port), uri});
    auto fetch = Process::Start(args, (out.Path() / "client.log").string());
    if (!fetch) return fetch.Err();
    if (int rc = fetch->Wait(); rc != 0) return core::errors::New("gtlsclient exited with " + std::to_string(rc));
    std::string got;
    for (const auto& f : std::filesystem::directory_iterator(out.Path())) {
        // The client's log shares the download directory and must not pass for the body. If
        // nothing was saved, the result is an empty string, not an error.
        if (f.path().filename() == "client.log") continue;
        std::ifstream in(f.path(), std::ios::binary);
        got.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return got;
}

core::Result<Process> StartGtlsserver(const std::filesystem::path& root, const TestPki& pki, uint16_t port) {
    std::string server = FindProgram("gtlsserver");
    if (server.empty()) return core::errors::New("gtlsserver (ngtcp2-server) is not installed");
    auto proc = Process::Start({server, "-q", "-d", root.string(), "127.0.0.1", std::to_string(port),
                                pki.keyPath.string(), pki.certPath.string()},
                               (root / "server.log").string());
    if (!proc) return proc.Err();
    if (!WaitForUdpPort(port)) return core::errors::New("gtlsserver did not bind its port");
    return proc;
}

std::vector<uint8_t> H3Get(const std::string& path, const std::string& authority) {
    std::vector<uint8_t> fields = {0x00, 0x00, 0xd1, 0xd7, 0x51};  // prefix, GET, https, :path
    fields.push_back(static_cast<uint8_t>(path.size()));
    fields.insert(fields.end(), path.begin(), path.end());
    fields.push_back(0x50);  // :authority
    fields.push_back(static_cast<uint8_t>(authority.size()));
    fields.insert(fields.end(), authority.begin(), authority.end());
    std::vector<uint8_t> frame = {0x01, static_cast<uint8_t>(fields.size())};
    frame.insert(frame.end(), fields.begin(), fields.end());
    return frame;
}

std::string H3Body(const std::vector<uint8_t>& s) {
    // The top two bits of the first byte give the size as a power of two, the other bits belong to
    // the value: 0x44 0x00 is 2 bytes long and means 1024.
    auto varint = [&](size_t& at) -> uint64_t {
        uint64_t v = s[at] & 0x3f;
        size_t n = size_t{1} << (s[at] >> 6);
        for (size_t i = 1; i < n; ++i) v = (v << 8) | s[at + i];
        at += n;
        return v;
    };
    std::string body;
    for (size_t at = 0; at < s.size();) {
        uint64_t type = varint(at);
        uint64_t len = varint(at);
        // Other frames, HEADERS among them, are stepped over by their length.
        if (type == 0x00) body.append(reinterpret_cast<const char*>(s.data() + at), len);
        at += len;
    }
    return body;
}

core::runtime::Task<core::Result<std::string>> H3Fetch(core::quic::ConnectionPtr c, const std::string& path) {
    auto control = co_await c->OpenUniStream();
    if (!control) co_return control.Err();
    // Stream type 0 (control), then a SETTINGS frame (type 4) of length 0. HTTP/3 wants this
    // stream kept open, so control stays in scope until the end.
    const uint8_t settings[] = {0x00, 0x04, 0x00};
    (void)co_await (*control)->Write(settings);
    auto s = co_await c->OpenStream();
    if (!s) co_return s.Err();
    auto req = H3Get(path, "127.0.0.1");
    if (auto w = co_await (*s)->Write(req); w.err) co_return w.err;
    (void)(*s)->Close();
    std::vector<uint8_t> all, b(16384);
    for (;;) {
        auto r = co_await (*s)->Read(b);
        // Bytes are kept before the error is looked at, so data that arrives together with EOF is
        // not lost.
        all.insert(all.end(), b.begin(), b.begin() + static_cast<ptrdiff_t>(r.n));
        if (core::errors::Is(r.err, core::errors::ErrEOF)) break;
        if (r.err) co_return r.err;
    }
    co_return H3Body(all);
}

}  // namespace tests::support
