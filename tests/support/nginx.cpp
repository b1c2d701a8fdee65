#include "tests/support/nginx.h"

#include <fmt/format.h>

#include <fstream>

namespace tests::support {

core::Result<std::unique_ptr<Nginx>> Nginx::Start(const std::filesystem::path& root) {
    std::string bin = FindProgram("nginx");
    if (bin.empty()) return core::errors::New("nginx is not installed (scripts/setup-deps installs it)");
    std::unique_ptr<Nginx> n(new Nginx());
    const auto& dir = n->prefix_.Path();
    std::filesystem::create_directories(dir / "logs");
    // A port picked here can be taken by someone else before nginx binds it; try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        n->port_ = FreePort();
        std::ofstream conf(dir / "nginx.conf", std::ios::trunc);
        conf << fmt::format(
            "daemon off;\n"
            "master_process off;\n"
            "worker_processes 1;\n"
            "pid {0}/nginx.pid;\n"
            "error_log {0}/logs/error.log warn;\n"
            "events {{ worker_connections 256; }}\n"
            "http {{\n"
            "  access_log off;\n"
            "  client_body_temp_path {0}/body;\n"
            "  proxy_temp_path {0}/proxy;\n"
            "  fastcgi_temp_path {0}/fastcgi;\n"
            "  uwsgi_temp_path {0}/uwsgi;\n"
            "  scgi_temp_path {0}/scgi;\n"
            "  sendfile on;\n"
            "  server {{\n"
            "    listen 127.0.0.1:{1};\n"
            "    root {2};\n"
            "  }}\n"
            "}}\n",
            dir.string(), n->port_, root.string());
        conf.close();
        auto p = Process::Start({bin, "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-e",
                                 (dir / "logs/error.log").string()},
                                (dir / "logs/stdout.log").string());
        if (!p) return p.Err();
        n->process_ = std::move(*p);
        if (n->process_.WaitListening(n->port_, std::chrono::seconds(20))) return n;
        n->process_.Stop();
    }
    return core::errors::New("nginx did not start; see its error log");
}

std::string Nginx::Url(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

}  // namespace tests::support
