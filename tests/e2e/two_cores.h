#pragma once

// What the end-to-end tests of two real cores share: a core started on a profile in a home
// directory, the check that it holds its ports, and waiting on its events.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "platform/procfs/procfs.h"
#include "tests/support/core_client.h"
#include "tests/support/peer.h"
#include "tests/support/tls_peers.h"

namespace tests::e2e {

inline void writeText(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// The page the rows fetch: 300,000 bytes of a letter pattern.
inline std::string patternPage() {
    std::string page(300000, '\0');
    for (size_t i = 0; i < page.size(); ++i) page[i] = char('a' + i * 7 % 26);
    return page;
}

// The real site of the camouflage tests: root served by nginx for site.test over TLS 1.3, and over
// TLS 1.2 with ECDHE-RSA-AES128-GCM-SHA256 only.
struct RealSite {
    support::TestPki pki;
    std::unique_ptr<support::NginxTLS> tls13, tls12;
};

inline core::Result<RealSite> startRealSite(const std::filesystem::path& root) {
    auto pki = support::MakeTestPki("rsa", {"DNS:site.test"});
    if (!pki) return pki.Err();
    auto tls13 = support::NginxTLS::Start(root, *pki, "TLSv1.3");
    if (!tls13) return tls13.Err();
    auto tls12 = support::NginxTLS::Start(root, *pki, "TLSv1.2", "ECDHE-RSA-AES128-GCM-SHA256");
    if (!tls12) return tls12.Err();
    return RealSite{std::move(*pki), std::move(*tls13), std::move(*tls12)};
}

// Free ports, none handed out twice (a port free a moment ago may come back).
class DistinctPorts {
  public:
    uint16_t operator()() {
        uint16_t p = support::FreePort();
        while (!taken_.insert(p).second) p = support::FreePort();
        return p;
    }

  private:
    std::set<uint16_t> taken_;
};

// Starts a core (ZV_CORE_BINARY) in home on the profile with its listeners on; with logs, its log
// lines come as events.
inline std::unique_ptr<support::CoreClient> runCore(const std::filesystem::path& home, const std::string& doc,
                                                    bool logs = true) {
    support::CoreClient::Options o;
    o.binary = ZV_CORE_BINARY;
    auto core = support::CoreClient::Start(o);
    if (!core) {
        ADD_FAILURE() << core.Err().Message();
        return nullptr;
    }
    EXPECT_EQ((*core)->Result("initVarnel", {{"home-dir", home.string()}, {"version", 10}}), true);
    if (logs) {
        EXPECT_EQ((*core)->Result("startLog", nullptr), true);
    }
    writeText(home / "config.yaml", doc);
    nlohmann::json answer = (*core)->Result("setupConfig", {{"selected-map", nlohmann::json::object()}});
    EXPECT_EQ(answer, "") << (*core)->Stderr();
    EXPECT_EQ((*core)->Result("startListener", nullptr), true);
    return std::move(*core);
}

// Whether process pid listens on every port (a core binds them before startListener answers).
inline bool holdsEvery(pid_t pid, const std::vector<uint16_t>& ports) {
    auto sockets = platform::procfs::ListeningTcpSockets(pid);
    if (!sockets) return false;
    std::set<uint16_t> held;
    for (const auto& s : *sockets)
        if (s.owned) held.insert(s.port);
    for (uint16_t p : ports)
        if (!held.count(p)) return false;
    return true;
}

// A client core on the profile doc gives for a mixed port, started again on other ports until it
// holds the one it was given (a port free a moment ago may be taken by then). Null when none held.
struct ClientCore {
    std::unique_ptr<support::CoreClient> core;
    uint16_t mixed = 0;
};
inline ClientCore runClientCore(const std::filesystem::path& home, DistinctPorts& ports,
                                const std::function<std::string(uint16_t mixed)>& doc, bool logs = false) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const uint16_t mixed = ports();
        auto started = runCore(home, doc(mixed), logs);
        if (!started) break;
        if (holdsEvery(started->Pid(), {mixed})) return {std::move(started), mixed};
    }
    return {};
}

// Waits for pred, checking again and again; false when it never held within the limit.
inline bool waitFor(const std::function<bool()>& pred,
                    std::chrono::seconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// A core whose profile takes its mixed port, tried on fresh ports until it holds one (another
// process may take a free port first): the core, null when no try held its port, and the port.
struct MixedCore {
    std::unique_ptr<support::CoreClient> core;
    uint16_t mixed = 0;
};
inline MixedCore runCoreOnMixedPort(const std::filesystem::path& home,
                                    const std::function<std::string(uint16_t mixed)>& profile, bool logs) {
    MixedCore out;
    for (int attempt = 0; attempt < 5 && !out.core; ++attempt) {
        out.mixed = support::FreePort();
        auto started = runCore(home, profile(out.mixed), logs);
        if (!started) break;
        if (holdsEvery(started->Pid(), {out.mixed})) out.core = std::move(started);
    }
    return out;
}

// Whether the core has logged a line containing text.
inline bool logged(support::CoreClient& core, const std::string& text) {
    for (const nlohmann::json& e : core.Events()) {
        if (e["type"] == "log" && e["data"]["Payload"].get<std::string>().find(text) != std::string::npos)
            return true;
    }
    return false;
}

// The inbound users of the core's TCP requests through the named listener.
inline std::vector<std::string> inboundUsers(support::CoreClient& core, const std::string& inbound) {
    std::vector<std::string> users;
    for (const nlohmann::json& e : core.Events()) {
        if (e["type"] != "request") continue;
        const nlohmann::json& m = e["data"]["metadata"];
        if (m["network"] == "tcp" && m["inboundName"] == inbound) users.push_back(m["inboundUser"]);
    }
    return users;
}

// The rule each of the core's TCP requests through the named listener matched ("InUser", "Match").
inline std::vector<std::string> inboundRules(support::CoreClient& core, const std::string& inbound) {
    std::vector<std::string> rules;
    for (const nlohmann::json& e : core.Events()) {
        if (e["type"] != "request") continue;
        const nlohmann::json& m = e["data"]["metadata"];
        if (m["network"] == "tcp" && m["inboundName"] == inbound) rules.push_back(e["data"]["rule"]);
    }
    return rules;
}

// Both cores' standard error and log lines, for a failure's message.
inline std::string coreLogs(support::CoreClient& client, support::CoreClient& server) {
    std::this_thread::sleep_for(std::chrono::seconds(1));  // the last events' batch
    std::string out = client.Stderr() + server.Stderr();
    for (support::CoreClient* c : {&client, &server}) {
        out += c == &client ? "-- client\n" : "-- server\n";
        for (const nlohmann::json& e : c->Events())
            if (e["type"] == "log") out += e["data"]["Payload"].get<std::string>() + "\n";
    }
    return out;
}

// What the shell command prints on its standard output.
inline std::string commandOutput(const std::string& cmd) {
    std::string out;
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    ::pclose(p);
    return out;
}

// What `openssl s_client -showcerts` prints for the server on 127.0.0.1:port under the name.
inline std::string opensslChain(uint16_t port, const std::string& name) {
    return commandOutput("timeout 20 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                         " -servername " + name + " -showcerts </dev/null 2>&1");
}

// Answers every datagram on 127.0.0.1 with the same bytes until destroyed.
class UdpEcho {
  public:
    UdpEcho() {
        fd_ = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        socklen_t len = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            char buf[65536];
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                sockaddr_in from{};
                socklen_t fl = sizeof(from);
                const ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &fl);
                if (n > 0) sendto(fd_, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), fl);
            }
        });
    }
    ~UdpEcho() {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    uint16_t Port() const { return port_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace tests::e2e
