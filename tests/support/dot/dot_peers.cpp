/*
 * Writes an unbound configuration into a temporary directory, starts unbound with it and accepts
 * the peer only after reading a token of its own back over TLS. The token tells this instance from
 * another server that may have got the port first. A peer that does not listen or does not prove
 * itself is given up for a new one, five attempts in all, and null is the result when none
 * succeeds.
 */
#include "tests/support/dot/dot_peers.h"

#include <unistd.h>

#include <atomic>
#include <fstream>

namespace tests::dns {

namespace {

// Numbers the tokens within this process; the pid beside it keeps those of parallel test processes
// apart.
std::atomic<int> started{0};

}  // namespace

std::unique_ptr<UnboundTLS> UnboundTLS::Start(const support::TestPki& pki, const std::string& tlsName,
                                              const std::vector<std::string>& localData,
                                              const std::vector<std::string>& serverLines) {
    // A port found free may be taken by another test's peer before unbound binds it; then another
    // port is tried.
    for (int attempt = 0; attempt < 5; attempt++) {
        auto u = std::make_unique<UnboundTLS>();
        u->port_ = support::FreePort();
        u->log_ = (u->dir_.Path() / "log").string();
        std::string token = "zv-" + std::to_string(::getpid()) + "-" + std::to_string(started++);
        std::string port = std::to_string(u->port_);
        std::vector<std::string> settings = {
            "interface: 127.0.0.1@" + port,
            "tls-port: " + port,
            "tls-service-pem: \"" + pki.certPath.string() + "\"",
            "tls-service-key: \"" + pki.keyPath.string() + "\"",
            "do-daemonize: no",
            "use-syslog: no",
            "chroot: \"\"",
            "username: \"\"",
            "directory: \"" + u->dir_.Path().string() + "\"",
            "pidfile: \"" + (u->dir_.Path() / "pid").string() + "\"",
            "logfile: \"\"",
            "verbosity: 1",
            "access-control: 127.0.0.0/8 allow",
            "module-config: \"iterator\"",
            "num-threads: 1",
            "incoming-num-tcp: 64",
            "local-data: \"proof.test. 0 IN TXT " + token + "\"",
        };
        for (const auto& d : localData) settings.push_back("local-data: \"" + d + "\"");
        settings.insert(settings.end(), serverLines.begin(), serverLines.end());
        std::string conf = (u->dir_.Path() / "unbound.conf").string();
        {
            // The inner block closes the stream, so the configuration is fully written before
            // unbound reads it.
            std::ofstream c(conf);
            c << "server:\n";
            for (const auto& s : settings) c << "  " << s << "\n";
        }
        auto p = support::Process::Start({support::FindProgram("unbound"), "-d", "-c", conf}, u->log_);
        // A program that cannot be started at all would fail on another port too, so this is not
        // retried.
        if (!p) return nullptr;
        u->proc_ = std::move(*p);
        if (!u->proc_.WaitListening(u->port_)) continue;
        std::string proof =
            Kdig({"@127.0.0.1", "-p", port, "+tls-ca=" + pki.caPath.string(), "+tls-hostname=" + tlsName,
                  "+timeout=3", "+retry=0", "+short", "proof.test", "TXT"});
        // Any other output, an empty one included, leads to the next attempt with a new port,
        // directory and token.
        if (proof.find(token) != std::string::npos) return u;
    }
    return nullptr;
}

}  // namespace tests::dns
