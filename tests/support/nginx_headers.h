#pragma once

// A web server on 127.0.0.1 for tests whose responses carry extra headers: nginx with directives
// of the caller's in its server block (add_header lines, locations), a free port and a document
// root that the test fills.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "tests/support/peer.h"

namespace tests::support {

class NginxWithDirectives {
  public:
    // directives: nginx configuration text placed inside the server block.
    static core::Result<std::unique_ptr<NginxWithDirectives>> Start(const std::filesystem::path& root,
                                                                    const std::string& directives) {
        std::string bin = FindProgram("nginx");
        if (bin.empty()) return core::errors::New("nginx is not installed (scripts/setup-deps installs it)");
        std::unique_ptr<NginxWithDirectives> n(new NginxWithDirectives());
        const std::string dir = n->prefix_.Path().string();
        std::filesystem::create_directories(n->prefix_.Path() / "logs");
        for (int attempt = 0; attempt < 5; ++attempt) {  // a free port can be taken before nginx binds it
            n->port_ = FreePort();
            std::string temps;
            for (const char* kind : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
                temps += std::string("  ") + kind + "_temp_path " + dir + "/" + kind + ";\n";
            }
            std::ofstream(n->prefix_.Path() / "nginx.conf", std::ios::trunc)
                << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << dir << "/nginx.pid;\n"
                << "error_log " << dir << "/logs/error.log warn;\nevents { worker_connections 64; }\n"
                << "http {\n  access_log off;\n"
                << temps << "  server {\n    listen 127.0.0.1:" << n->port_ << ";\n    root " << root.string()
                << ";\n"
                << directives << "\n  }\n}\n";
            auto p =
                Process::Start({bin, "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/logs/error.log"},
                               dir + "/logs/stdout.log");
            if (!p) return p.Err();
            n->process_ = std::move(*p);
            if (n->process_.WaitListening(n->port_, std::chrono::seconds(20))) return n;
            n->process_.Stop();
        }
        return core::errors::New("nginx did not start; see its error log");
    }

    uint16_t Port() const { return port_; }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    NginxWithDirectives() = default;
    TempDir prefix_;
    uint16_t port_ = 0;
    Process process_;
};

}  // namespace tests::support
