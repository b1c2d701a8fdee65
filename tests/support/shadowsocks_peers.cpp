#include "tests/support/shadowsocks_peers.h"

#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/engine/common/net/listen.h"
#include "core/engine/common/runtime/task.h"
#include "tests/support/loopback/loopback.h"

namespace tests::support {

SsOptions LibevCase::ServerOptions() const {
    SsOptions options;
    options.method = method;
    options.password = "secret-" + method;
    if (!obfs.empty()) {
        options.plugin = "obfs-server";
        options.pluginOpts = "obfs=" + obfs;
        options.udp = false;
    }
    return options;
}

std::string LibevCase::Name() const {
    std::string n = method + (obfs.empty() ? "" : "_" + obfs);
    for (char& ch : n) {
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
    }
    return n;
}

std::vector<LibevCase> LibevCases() {
    return {{"aes-128-gcm", ""},
            {"aes-192-gcm", ""},
            {"aes-256-gcm", ""},
            {"chacha20-ietf-poly1305", ""},
            {"xchacha20-ietf-poly1305", ""},
            {"rc4-md5", ""},
            {"aes-128-cfb", ""},
            {"aes-192-cfb", ""},
            {"aes-256-cfb", ""},
            {"aes-128-ctr", ""},
            {"aes-192-ctr", ""},
            {"aes-256-ctr", ""},
            {"chacha20", ""},
            {"chacha20-ietf", ""},
            {"aes-128-gcm", "http"},
            {"chacha20-ietf-poly1305", "tls"},
            {"rc4-md5", "http"},
            {"aes-256-cfb", "tls"}};
}

bool HaveShadowsocksLibev(bool withObfs) {
    if (FindProgram("ss-server").empty() || FindProgram("ss-tunnel").empty()) return false;
    return !withObfs || (!FindProgram("obfs-server").empty() && !FindProgram("obfs-local").empty());
}

namespace {

// The listening TCP sockets that pid and its children hold. With a plugin, the program's port is
// not the whole road: the plugin's own port (the other hop) must listen too before a connection
// can pass.
size_t ListeningSockets(pid_t pid) {
    std::set<std::string> listening;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::vector<std::string> f;
            for (std::string x; fields >> x && f.size() < 10;) f.push_back(x);
            if (f.size() == 10 && f[3] == "0A") listening.insert("socket:[" + f[9] + "]");
        }
    }
    std::vector<pid_t> pids = {pid};
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        std::ifstream stat(entry.path() / "stat");
        std::string text;
        if (!std::getline(stat, text)) continue;
        size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 1));
        std::string state;
        pid_t ppid = 0;
        if (rest >> state >> ppid && ppid == pid) pids.push_back(std::stoi(entry.path().filename()));
    }
    size_t n = 0;
    for (pid_t p : pids) {
        for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(p) + "/fd", ec)) {
            std::error_code linkErr;
            std::string target = std::filesystem::read_symlink(fd.path(), linkErr).string();
            if (!linkErr && listening.count(target)) ++n;
        }
    }
    return n;
}

bool WaitForPluginHop(pid_t pid, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (ListeningSockets(pid) < 2) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

// A port another process takes in between makes the program exit; the next port is tried.
core::Result<std::unique_ptr<SsPeer>> SsPeer::Start(const std::string& program, const SsOptions& o,
                                                    std::vector<std::string> args,
                                                    const std::string& portFlag) {
    auto peer = std::unique_ptr<SsPeer>(new SsPeer());
    std::vector<std::string> argv = {FindProgram(program), "-k", o.password, "-m", o.method};
    if (o.udp) argv.push_back("-u");
    if (o.mtu) argv.insert(argv.end(), {"--mtu", std::to_string(o.mtu)});
    if (!o.plugin.empty())
        argv.insert(argv.end(), {"--plugin", FindProgram(o.plugin), "--plugin-opts", o.pluginOpts});
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string log = (peer->dir_.Path() / (program + ".log")).string();
    for (int attempt = 0; attempt < 5; ++attempt) {
        peer->port_ = FreePort();
        std::vector<std::string> withPort = argv;
        withPort.insert(withPort.end(), {portFlag, std::to_string(peer->port_)});
        core::Result<Process> p = Process::Start(withPort, log);
        if (!p) return p.Err();
        // With a plugin, the plugin listens on the port, not the server.
        const bool listens = o.plugin.empty() ? p->WaitListening(peer->port_) : WaitForPort(peer->port_);
        if (listens && (!o.udp || WaitForUdpPort(peer->port_)) &&
            (o.plugin.empty() || WaitForPluginHop(p->Pid(), kPeerStartLimit)) && p->Running()) {
            peer->process_ = std::move(*p);
            return peer;
        }
    }
    return core::errors::New(program + " did not start; see " + log);
}

core::Result<std::unique_ptr<SsPeer>> SsPeer::Server(const SsOptions& options) {
    return Start("ss-server", options, {"-s", "127.0.0.1"}, "-p");
}

core::Result<std::unique_ptr<SsPeer>> SsPeer::Tunnel(const SsOptions& options, uint16_t serverPort,
                                                     const std::string& target) {
    return Start("ss-tunnel", options,
                 {"-s", "127.0.0.1", "-p", std::to_string(serverPort), "-b", "127.0.0.1", "-L", target},
                 "-l");
}

core::Result<std::unique_ptr<SsPeer>> SsPeer::Local(const SsOptions& options, uint16_t serverPort) {
    return Start("ss-local", options,
                 {"-s", "127.0.0.1", "-p", std::to_string(serverPort), "-b", "127.0.0.1"}, "-l");
}

UdpEcho::UdpEcho() {
    pc_ = *core::net::ListenUDP(*core::netip::ParseAddrPort("127.0.0.1:0"));
    port_ = pc_->LocalAddr()->AddrPort()->Port();
    core::runtime::Spawn([](core::net::PacketConnPtr pc,
                            std::shared_ptr<core::runtime::Event> done) -> core::runtime::Task<void> {
        std::vector<uint8_t> b(65536);
        for (;;) {
            core::net::ReadFromResult r = co_await pc->ReadFrom(b);
            if (r.err) break;
            (void)co_await pc->WriteTo(std::span(b).first(r.n), r.addr);
        }
        done->Fire();
    }(pc_, done_));
}

UdpEcho::~UdpEcho() {
    (void)pc_->Close();
    done_->WaitBlocking();
}

PageOrigin::PageOrigin() {
    page = tests::PatternBody(1 << 20);
    std::ofstream(root.Path() / "page.bin", std::ios::binary) << page;
    auto n = Nginx::Start(root.Path());
    if (n) nginx = std::move(*n);
}

PageOrigin& PageOrigin::Shared() {
    static PageOrigin o;
    return o;
}

bool SameSender(const core::net::Addr& a, const core::net::Addr& b) {
    std::optional<core::netip::AddrPort> x = a.AddrPort(), y = b.AddrPort();
    if (x && y && x->Address().IsValid() && y->Address().IsValid())
        return x->Port() == y->Port() && (x->Address().Unmap() == y->Address().Unmap() ||
                                          x->Address().IsUnspecified() || y->Address().IsUnspecified());
    return a.String() == b.String();
}

core::runtime::Task<core::net::ReadFromResult> ReadFromPeer(core::net::PacketConn& pc, std::span<uint8_t> b,
                                                            const core::net::AddrPtr& from,
                                                            StrayDatagrams& strays) {
    for (;;) {
        core::net::ReadFromResult r = co_await pc.ReadFrom(b);
        if (r.err || !from || (r.addr && SameSender(*r.addr, *from))) co_return r;
        strays.Add(r.addr ? r.addr->String() : "(no address)", std::span<const uint8_t>(b.first(r.n)));
    }
}

core::runtime::Task<Exchanged> Exchange(core::net::PacketConn& pc, const core::net::AddrPtr& to,
                                        std::string msg) {
    Exchanged e;
    std::vector<uint8_t> b(2048);
    core::net::ReadFromResult r;
    StrayDatagrams strays;
    // A datagram may be lost on a loaded machine, and a flow's first dial there (an mKCP handshake
    // under TLS, say) can outlast several resends: sent again every five seconds, for a minute.
    for (int attempt = 0; attempt < 12; ++attempt) {
        core::net::IoResult w =
            co_await pc.WriteTo({reinterpret_cast<const uint8_t*>(msg.data()), msg.size()}, to);
        if (w.err) {
            e.err = w.err.Message() + strays.Describe();
            co_return e;
        }
        (void)pc.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
        r = co_await ReadFromPeer(pc, b, to, strays);
        if (!r.err || !core::errors::IsTimeout(r.err)) break;
    }
    (void)pc.SetReadDeadline(core::net::Deadline{});
    if (r.err) e.err = r.err.Message() + strays.Describe();
    e.data.assign(reinterpret_cast<const char*>(b.data()), r.n);
    if (r.addr) e.from = r.addr->String();
    co_return e;
}

namespace {

// GET path over HTTP/1.0, read to the end, or over HTTP/1.1, read to the answer's Content-Length.
core::runtime::Task<std::string> httpGet(core::net::Conn& conn, const std::string& path, bool keptOpen,
                                         std::string* ended) {
    const auto start = std::chrono::steady_clock::now();
    std::string req = "GET " + path + (keptOpen ? " HTTP/1.1" : " HTTP/1.0") + "\r\nHost: 127.0.0.1\r\n\r\n";
    core::net::IoResult w = co_await conn.Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
    if (w.err) {
        if (ended) *ended = "write: " + w.err.Message();
        co_return std::string();
    }
    std::string all;
    std::vector<uint8_t> b(65536);
    size_t head = std::string::npos, want = 0;
    for (;;) {
        if (keptOpen && head == std::string::npos && (head = all.find("\r\n\r\n")) != std::string::npos) {
            head += 4;
            std::string lower = all.substr(0, head);
            for (char& ch : lower) ch = char(std::tolower(static_cast<unsigned char>(ch)));
            const size_t at = lower.find("\r\ncontent-length:");
            if (at == std::string::npos) {
                if (ended) *ended = "no Content-Length in " + all.substr(0, head);
                co_return std::string();
            }
            want = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
        }
        if (head != std::string::npos && all.size() >= head + want) co_return all.substr(head, want);
        core::net::IoResult r = co_await conn.Read(b);
        all.append(reinterpret_cast<const char*>(b.data()), r.n);
        if (r.err) {
            if (keptOpen && head != std::string::npos && all.size() >= head + want) co_return all.substr(head, want);
            if (ended) {
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
                *ended = fmt::format("read ended by \"{}\" after {} bytes and {} ms", r.err.Message(), all.size(), ms.count());
            }
            break;
        }
    }
    size_t end = all.find("\r\n\r\n");
    co_return end == std::string::npos ? std::string() : all.substr(end + 4);
}

}  // namespace

core::runtime::Task<std::string> HttpGetBody(core::net::Conn& conn, const std::string& path, std::string* ended) {
    co_return co_await httpGet(conn, path, false, ended);
}

core::runtime::Task<std::string> HttpGetBodyKeptOpen(core::net::Conn& conn, const std::string& path,
                                                     std::string* ended) {
    co_return co_await httpGet(conn, path, true, ended);
}

core::runtime::Task<int> ExactPagesAtOnce(uint16_t port, int streams, std::string path, std::string page) {
    std::vector<core::net::ConnPtr> conns;
    for (int i = 0; i < streams; ++i) {
        core::Result<core::net::ConnPtr> conn =
            co_await core::net::DialTCP(core::runtime::Context::Background(),
                                        core::netip::AddrPort(*core::netip::ParseAddr("127.0.0.1"), port));
        if (!conn) break;
        conns.push_back(std::move(*conn));
    }
    int exact = 0;
    for (const core::net::ConnPtr& c : conns) {
        exact += co_await HttpGetBody(*c, path) == page;
        (void)c->Close();
    }
    co_return exact;
}

}  // namespace tests::support
