#include "tests/support/doh/doh_peers.h"

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace tests::doh {

using support::FindProgram;
using support::FreePort;
using support::Process;
using support::ReadFile;

std::string Unsupported() {
    for (const char* p : {"unbound", "nginx", "openssl"}) {
        if (FindProgram(p).empty()) return std::string(p) + " is not installed";
    }
    return "";
}

core::Result<std::unique_ptr<UnboundHTTPS>> UnboundHTTPS::Start(const support::TestPki& pki,
                                                                const std::vector<std::string>& localData) {
    std::unique_ptr<UnboundHTTPS> u(new UnboundHTTPS());
    const auto& dir = u->dir_.Path();
    for (int attempt = 0; attempt < 5; ++attempt) {
        u->port_ = FreePort();
        {
            std::ofstream c(dir / "unbound.conf", std::ios::trunc);
            c << "server:\n"
              << "  interface: 127.0.0.1@" << u->port_ << "\n"
              << "  https-port: " << u->port_ << "\n"
              << "  tls-service-key: \"" << pki.keyPath.string() << "\"\n"
              << "  tls-service-pem: \"" << pki.certPath.string() << "\"\n"
              << "  do-daemonize: no\n  use-syslog: no\n  chroot: \"\"\n  username: \"\"\n"
              << "  directory: \"" << dir.string() << "\"\n"
              << "  pidfile: \"" << (dir / "pid").string() << "\"\n"
              << "  logfile: \"\"\n  verbosity: 1\n  do-udp: no\n"
              << "  access-control: 127.0.0.0/8 allow\n"
              << "  module-config: \"iterator\"\n  num-threads: 1\n"
              // nginx's front opens a connection per request; with the default 10 buffers a burst
              // leaves few free, unbound then cuts its idle wait to 200 ms, and on a loaded machine
              // it closes connections before their request came (nginx answers 502).
              << "  incoming-num-tcp: 256\n";
            for (const auto& d : localData) c << "  local-data: \"" << d << "\"\n";
        }
        const std::string log = (dir / fmt::format("unbound{}.log", attempt)).string();
        auto p = Process::Start({FindProgram("unbound"), "-d", "-c", (dir / "unbound.conf").string()}, log);
        if (!p) return p.Err();
        u->proc_ = std::move(*p);
        if (u->proc_.WaitListening(u->port_, std::chrono::seconds(20))) return u;
        u->proc_.Stop();
    }
    return core::errors::New("unbound did not start its HTTPS endpoint");
}

core::Result<std::unique_ptr<NginxDoHFront>> NginxDoHFront::Start(const support::TestPki& pki,
                                                                  uint16_t upstreamPort) {
    std::string bin = FindProgram("nginx");
    if (bin.empty()) return core::errors::New("nginx is not installed (scripts/setup-deps installs it)");
    std::unique_ptr<NginxDoHFront> n(new NginxDoHFront());
    const auto& dir = n->prefix_.Path();
    std::filesystem::create_directories(dir / "logs");
    for (int attempt = 0; attempt < 5; ++attempt) {
        for (auto& p : n->ports_) p = FreePort();
        std::string servers;
        const char* listens[] = {" ssl", " ssl http2", ""};
        for (int i = 0; i < 3; ++i) {
            servers += fmt::format(
                "  server {{\n    listen 127.0.0.1:{0}{1};\n    ssl_certificate {2};\n"
                "    ssl_certificate_key {3};\n"
                "    location / {{ grpc_pass grpcs://127.0.0.1:{4}; grpc_ssl_verify off; }}\n  }}\n",
                n->ports_[i], listens[i], pki.certPath.string(), pki.keyPath.string(), upstreamPort);
        }
        std::ofstream conf(dir / "nginx.conf", std::ios::trunc);
        conf << fmt::format(
            "daemon off;\nmaster_process off;\nworker_processes 1;\npid {0}/nginx.pid;\n"
            "error_log {0}/logs/error.log warn;\nevents {{ worker_connections 256; }}\n"
            "http {{\n  log_format doh '$server_port $connection $request';\n"
            "  access_log {0}/logs/access.log doh;\n  client_body_temp_path {0}/body;\n"
            "  proxy_temp_path {0}/proxy;\n  fastcgi_temp_path {0}/fastcgi;\n"
            "  uwsgi_temp_path {0}/uwsgi;\n  scgi_temp_path {0}/scgi;\n{1}}}\n",
            dir.string(), servers);
        conf.close();
        auto p = Process::Start({bin, "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-e",
                                 (dir / "logs/error.log").string()},
                                (dir / "logs/stdout.log").string());
        if (!p) return p.Err();
        n->proc_ = std::move(*p);
        // Each port nginx's own: one that lost a port to another process tries the bind for a while
        // before it exits, and that process's server accepts meanwhile.
        bool up = true;
        for (auto port : n->ports_) up = up && n->proc_.WaitListening(port, std::chrono::seconds(20));
        if (up) return n;
        n->proc_.Stop();
    }
    return core::errors::New("nginx did not start; see its error log");
}

std::vector<std::string> NginxDoHFront::Requests() const {
    std::vector<std::string> out;
    std::istringstream in(ReadFile(prefix_.Path() / "logs/access.log"));
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

}  // namespace tests::doh
