#include "tests/support/v2ray/v2ray_peers.h"

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/engine/common/runtime/task.h"
#include "core/engine/component/ca/ca.h"
#include "tests/support/shadowsocks_peers.h"

namespace tests::support {

namespace {

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
        s.replace(at, from.size(), to);
    return s;
}

// Waits until the log, from offset from on, says text while the process runs.
bool waitForLogLine(Process& p, const std::string& log, size_t from, const std::string& text) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        if (const std::string written = ReadFile(log); written.find(text, from) != std::string::npos)
            return true;
        if (!p.Running()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Starts argv with "{port}" replaced, until one attempt has said it is ready (the line each server
// writes once all of it has started, its listening socket included) and accepts. An accepting port
// alone proves neither: it may be another test's server that bound the port first.
core::Result<Process> startListening(const std::filesystem::path& dir, const std::string& name,
                                     const std::string& configTemplate, std::vector<std::string> argv,
                                     const std::string& ready, uint16_t& port) {
    const std::string log = (dir / (name + ".log")).string();
    const std::filesystem::path config = dir / (name + ".json");
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = FreePort();
        std::ofstream(config) << replaceAll(configTemplate, "{port}", std::to_string(port));
        const size_t from = ReadFile(log).size();
        core::Result<Process> p = Process::Start(argv, log);
        if (!p) return p.Err();
        const std::string readyLine = replaceAll(ready, "{port}", std::to_string(port));
        if (waitForLogLine(*p, log, from, readyLine) && p->WaitListening(port, std::chrono::seconds(20)))
            return p;
    }
    return core::errors::New(name + " did not start; see " + log);
}

}  // namespace

bool HaveTrojan() { return !FindProgram("trojan").empty(); }
bool HaveV2ray() { return !FindProgram("v2ray").empty(); }

void BuildTrustedRoots() { (void)core::ca::GetCertPool(); }

core::Result<std::unique_ptr<TrojanPeer>> TrojanPeer::Server(const TestPki& pki, const std::string& password,
                                                             uint16_t fallbackPort) {
    BuildTrustedRoots();
    auto peer = std::unique_ptr<TrojanPeer>(new TrojanPeer());
    const std::string config = fmt::format(
        R"({{"run_type": "server", "local_addr": "127.0.0.1", "local_port": {{port}},
  "remote_addr": "127.0.0.1", "remote_port": {}, "password": ["{}"], "log_level": 1,
  "ssl": {{"cert": "{}", "key": "{}", "alpn": ["http/1.1"], "session_ticket": false}},
  "tcp": {{"no_delay": true, "keep_alive": true}}}})",
        fallbackPort, password, pki.certPath.string(), pki.keyPath.string());
    const std::string path = (peer->dir_.Path() / "trojan.json").string();
    core::Result<Process> p =
        startListening(peer->dir_.Path(), "trojan", config, {FindProgram("trojan"), "-c", path},
                       "started at 127.0.0.1:{port}", peer->port_);
    if (!p) return p.Err();
    peer->process_ = std::move(*p);
    return peer;
}

core::Result<std::unique_ptr<V2rayPeer>> V2rayPeer::Start(const std::string& config) {
    BuildTrustedRoots();
    auto peer = std::unique_ptr<V2rayPeer>(new V2rayPeer());
    const std::string path = (peer->dir_.Path() / "v2ray.json").string();
    core::Result<Process> p = startListening(
        peer->dir_.Path(), "v2ray", config, {FindProgram("v2ray"), "-config", path}, " started", peer->port_);
    if (!p) return p.Err();
    peer->process_ = std::move(*p);
    return peer;
}

core::Result<int> ExactPagesThroughV2ray(const std::string& config, int streams, const std::string& path,
                                         const std::string& page) {
    core::Result<std::unique_ptr<V2rayPeer>> peer = V2rayPeer::Start(config);
    if (!peer) return peer.Err();
    const uint16_t port = (*peer)->Port();
    return core::runtime::RunSync([&] { return ExactPagesAtOnce(port, streams, path, page); });
}

}  // namespace tests::support
