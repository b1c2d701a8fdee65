#include "tests/support/dns/dns_peers.h"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace tests::dns {

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string runAndRead(const std::string& program, std::vector<std::string> args) {
    support::TempDir dir;
    std::string out = (dir.Path() / "out").string();
    args.insert(args.begin(), support::FindProgram(program));
    support::Run(args, out);
    return readFile(out);
}

}  // namespace

std::string Unsupported() {
    for (const char* p : {"dnsmasq", "unbound", "kdig", "dig"}) {
        if (support::FindProgram(p).empty()) return std::string(p) + " is not installed";
    }
    return "";
}

std::unique_ptr<Dnsmasq> Dnsmasq::Start(const std::vector<std::string>& options, const std::string& listen,
                                        uint16_t port, const std::vector<std::string>& prefix) {
    auto d = std::make_unique<Dnsmasq>();
    d->log_ = (d->dir_.Path() / "log").string();
    // A port of our own choice that dnsmasq cannot bind (its UDP side may be taken) makes it exit:
    // then another one is tried.
    for (int attempt = 0; attempt < 5; ++attempt) {
        d->port_ = port ? port : support::FreePort();
        std::vector<std::string> argv = {support::FindProgram("dnsmasq"),
                                         "--keep-in-foreground",
                                         "--no-resolv",
                                         "--no-hosts",
                                         "--no-poll",
                                         "--bind-interfaces",
                                         "--listen-address=" + listen,
                                         "--port=" + std::to_string(d->port_),
                                         "--user=root",
                                         "--pid-file=" + (d->dir_.Path() / "pid").string(),
                                         "--log-facility=-"};
        argv.insert(argv.end(), options.begin(), options.end());
        if (!prefix.empty()) {
            std::vector<std::string> full = prefix;
            full[0] = support::FindProgram(full[0]);
            full.insert(full.end(), argv.begin(), argv.end());
            argv = std::move(full);
        }
        auto p = support::Process::Start(argv, d->log_);
        if (!p) return nullptr;
        d->proc_ = std::move(*p);
        if (listen != "127.0.0.1" || d->port_ == 0) return d;
        if (prefix.empty() ? d->proc_.WaitListening(d->port_, std::chrono::seconds(20))
                           : support::WaitForPort(d->port_))
            return d;
        d->proc_.Stop();
        if (port) break;
    }
    return nullptr;
}

std::unique_ptr<Unbound> Unbound::Start(const std::vector<std::string>& localData) {
    auto u = std::make_unique<Unbound>();
    u->port_ = support::FreePort();
    u->log_ = (u->dir_.Path() / "log").string();
    std::string conf = (u->dir_.Path() / "unbound.conf").string();
    {
        std::ofstream c(conf);
        c << "server:\n"
          << "  interface: 127.0.0.1\n"
          << "  port: " << u->port_ << "\n"
          << "  do-daemonize: no\n  use-syslog: no\n  chroot: \"\"\n  username: \"\"\n"
          << "  directory: \"" << u->dir_.Path().string() << "\"\n"
          << "  pidfile: \"" << (u->dir_.Path() / "pid").string() << "\"\n"
          << "  logfile: \"\"\n  verbosity: 1\n"
          << "  access-control: 127.0.0.0/8 allow\n"
          << "  do-not-query-localhost: no\n  module-config: \"iterator\"\n  num-threads: 1\n";
        for (const auto& d : localData) c << "  local-data: \"" << d << "\"\n";
    }
    auto p = support::Process::Start({support::FindProgram("unbound"), "-d", "-c", conf}, u->log_);
    if (!p) return nullptr;
    u->proc_ = std::move(*p);
    if (!u->proc_.WaitListening(u->port_)) return nullptr;
    return u;
}

std::string Kdig(const std::vector<std::string>& args) {
    // A question over UDP to a local server goes from a port no other client of this test had: the
    // core keys a UDP flow by its client's address, and a socket that took the port of an earlier
    // client whose flow still lives would be carried by that flow, through another proxy or tunnel.
    const bool local = std::find(args.begin(), args.end(), "@127.0.0.1") != args.end();
    const bool udp = std::none_of(args.begin(), args.end(), [](const std::string& a) {
        return a == "-b" || a.starts_with("+tcp") || a.starts_with("+tls") || a.starts_with("+https") ||
               a.starts_with("+quic");
    });
    if (!local || !udp) return runAndRead("kdig", args);
    std::vector<std::string> bound{"-b", "127.0.0.1#" + std::to_string(support::FreeUDPPort())};
    bound.insert(bound.end(), args.begin(), args.end());
    return runAndRead("kdig", bound);
}
std::string Dig(const std::vector<std::string>& args) { return runAndRead("dig", args); }

}  // namespace tests::dns
