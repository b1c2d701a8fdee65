#include "tests/support/wireguard/wireguard.h"

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <stdexcept>

#include "core/engine/common/base64/base64.h"
#include "tests/support/loopback/loopback.h"

namespace tests::wireguard {

namespace fs = std::filesystem;

namespace {

constexpr size_t kPage = 100000;

void WriteKey(const fs::path& p, const Key& k) { std::ofstream(p) << B64(k) << "\n"; }

}  // namespace

std::string B64(const Key& k) {
    return core::base64::Encode(core::base64::Encoding::kStd, {reinterpret_cast<const char*>(k.data()), k.size()});
}

std::string Server::Page() { return PatternBody(kPage); }

std::string Server::Unsupported() {
    if (std::string why = netns::Unsupported(); !why.empty()) return why;
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun";
    for (const char* tool : {"/usr/bin/wireguard-go", "/usr/bin/wg", "/usr/sbin/nginx"}) {
        if (::access(tool, X_OK) != 0) return std::string("needs ") + tool + " (wireguard-go, wireguard-tools, nginx)";
    }
    return "";
}

Server::Server() {
    topo_ = std::make_unique<netns::Topology>();
    topo_->AddLink({{"10.201.66.1/24"}, {std::string(kServerAddr) + "/24"}});
    const std::string ns = topo_->Server().Name();
    key_ = core::wireguard::GeneratePrivateKey();
    pub_ = *core::wireguard::PublicKey(key_);
    // The control socket's path is shared by all namespaces: one name per process.
    dev_ = "zvwg" + std::to_string(::getpid() % 100000);
    auto go = support::Process::Start({"/usr/sbin/ip", "netns", "exec", ns, "/usr/bin/wireguard-go", "-f", dev_},
                                      (dir_.Path() / "wg.log").string());
    if (!go) throw std::runtime_error(go.Err().Message());
    go_ = std::move(*go);
    const std::string sock = "/var/run/wireguard/" + dev_ + ".sock";
    while (::access(sock.c_str(), F_OK) != 0) {
        if (!go_.Running()) throw std::runtime_error("wireguard-go ended; see " + (dir_.Path() / "wg.log").string());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    WriteKey(dir_.Path() / "server.key", key_);
    Wg({"set", dev_, "private-key", (dir_.Path() / "server.key").string(), "listen-port", std::to_string(kServerPort)});
    topo_->Server().Ip({"addr", "add", "10.66.0.1/24", "dev", dev_});
    topo_->Server().Ip({"-6", "addr", "add", "fd66::1/64", "dev", dev_, "nodad"});
    topo_->Server().Ip({"link", "set", dev_, "up"});
    fs::create_directories(dir_.Path() / "www");
    std::ofstream(dir_.Path() / "www" / "index.html") << Page();
    const fs::path www = dir_.Path() / "nginx";
    fs::create_directories(www / "logs");
    std::ofstream(www / "nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << (www / "nginx.pid").string()
        << ";\nerror_log " << (www / "logs/error.log").string() << " warn;\nevents { worker_connections 64; }\n"
        << "http {\n  access_log off;\n  client_body_temp_path " << (www / "body").string()
        << ";\n  server {\n    listen 10.66.0.1:8080;\n    listen [fd66::1]:8080;\n    root "
        << (dir_.Path() / "www").string() << ";\n  }\n}\n";
    if (::access("/usr/sbin/dnsmasq", X_OK) == 0) {
        auto d = support::Process::Start(
            {"/usr/sbin/ip", "netns", "exec", ns, "/usr/sbin/dnsmasq", "-k", "--conf-file=/dev/null", "--no-resolv",
             "--no-hosts", "--bind-interfaces", "--listen-address=10.66.0.1", "--port=53",
             std::string("--address=/") + kOnlyBehindTheTunnel + "/10.66.0.1",
             "--pid-file=" + (dir_.Path() / "dnsmasq.pid").string()},
            (dir_.Path() / "dnsmasq.log").string());
        if (!d) throw std::runtime_error(d.Err().Message());
        dnsmasq_ = std::move(*d);
    }
    auto n = support::Process::Start({"/usr/sbin/ip", "netns", "exec", ns, "/usr/sbin/nginx", "-p", www.string(), "-c",
                                      (www / "nginx.conf").string(), "-e", (www / "logs/error.log").string()},
                                     (www / "logs/stdout.log").string());
    if (!n) throw std::runtime_error(n.Err().Message());
    nginx_ = std::move(*n);
    // The readiness checks read the socket tables of the calling thread's namespace.
    netns::ScopedEnter inServer(topo_->Server());
    if (!nginx_.WaitListening(8080, std::chrono::seconds(30))) throw std::runtime_error("nginx did not start");
    if (HasDns() && !dnsmasq_.WaitListening(53, std::chrono::seconds(30)))
        throw std::runtime_error("dnsmasq did not start");
    echo_ = std::make_unique<netns::UDPEcho>(topo_->Server(), 7);
}

Server::~Server() {
    echo_.reset();
    nginx_.Stop();
    dnsmasq_.Stop();
    go_.Stop();
    topo_.reset();
}

std::string Server::Wg(std::vector<std::string> args) {
    std::vector<std::string> full{"/usr/sbin/ip", "netns", "exec", topo_->Server().Name(), "/usr/bin/wg"};
    full.insert(full.end(), args.begin(), args.end());
    ProgramResult r = RunProgram(full, std::chrono::seconds(30));
    if (r.exitCode != 0) throw std::runtime_error("wg failed: " + r.out + r.err);
    return r.out;
}

void Server::AddPeer(const Key& pub, const std::optional<Key>& psk, const std::string& allowed) {
    std::vector<std::string> args{"set", dev_, "peer", B64(pub), "allowed-ips", allowed};
    if (psk) {
        WriteKey(dir_.Path() / "psk", *psk);
        args.push_back("preshared-key");
        args.push_back((dir_.Path() / "psk").string());
    }
    Wg(args);
}

void Server::RemovePeer(const Key& pub) { Wg({"set", dev_, "peer", B64(pub), "remove"}); }

bool Server::Handshaked(const Key& pub) {
    const std::string hs = Wg({"show", dev_, "latest-handshakes"});
    return hs.find(B64(pub)) != std::string::npos && hs.find(B64(pub) + "\t0\n") == std::string::npos;
}

}  // namespace tests::wireguard
