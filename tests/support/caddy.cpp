/*
 * Runs a caddy process as the web server of a test. Start writes the certificate, key and
 * Caddyfile into the object's temporary home, launches caddy and returns once its port is open on
 * both TCP and UDP, taking a new port after a failed try. Log reads the file which that
 * configuration names, so it depends on the same home.
 */
#include "tests/support/caddy.h"

#include <fmt/format.h>

#include <fstream>

#include "tests/support/ports.h"

namespace tests::support {

core::Result<std::unique_ptr<Caddy>> Caddy::Start(const std::string& host, const std::string& certPem,
                                                  const std::string& keyPem, const std::string& site) {
    const std::string bin = FindProgram("caddy");
    if (bin.empty()) return core::errors::New("caddy is not installed (scripts/setup-deps installs it)");
    std::unique_ptr<Caddy> c(new Caddy());
    const std::filesystem::path& dir = c->home_.Path();
    // The temporary stream closes at the end of the statement, so the file is complete before
    // caddy reads it.
    std::ofstream(dir / "cert.pem") << certPem;
    std::ofstream(dir / "key.pem") << keyPem;
    // A port picked here can be taken by someone else before caddy binds it; try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        c->port_ = FreeUDPPort();
        std::ofstream conf(dir / "Caddyfile", std::ios::trunc);
        // Doubled braces come out as single ones, and {0} is the home directory wherever it
        // recurs.
        conf << fmt::format(
            "{{\n  admin off\n  auto_https off\n"
            "  log {{\n    output file {0}/caddy.log\n    level INFO\n  }}\n"
            "  servers {{\n    protocols h1 h2 h3\n  }}\n}}\n"
            "https://{1}:{2} {{\n  bind 127.0.0.1\n  tls {0}/cert.pem {0}/key.pem\n{3}\n}}\n",
            dir.string(), host, c->port_, site);
        // Flushes the buffered text, which caddy would otherwise find missing.
        conf.close();
        const std::string home = dir.string();
        auto p = Process::Start({"/usr/bin/env", "HOME=" + home, "XDG_DATA_HOME=" + home + "/data",
                                 "XDG_CONFIG_HOME=" + home + "/config", bin, "run", "--config",
                                 (dir / "Caddyfile").string(), "--adapter", "caddyfile"},
                                (dir / "stdout.log").string());
        // Only a port that never opens is retried; a failed launch ends the loop.
        if (!p) return p.Err();
        c->process_ = std::move(*p);
        if (c->process_.WaitListening(c->port_, std::chrono::seconds(20)) && WaitForUdpPort(c->port_)) return c;
        c->process_.Stop();
    }
    return core::errors::New("caddy did not start; see its log");
}

std::string Caddy::Log() const {
    std::ifstream in(home_.Path() / "caddy.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace tests::support
