/*
 * Runs nginx in the foreground from a configuration written into its own temporary prefix. Start
 * picks ports, writes the file, launches the process and waits until it listens; when it does not,
 * the process is stopped and the next attempt uses new ports. The log and URL helpers rely on the
 * prefix and port of the attempt that succeeded.
 */
#include "tests/support/nginx.h"

#include <fmt/format.h>

#include <fstream>

namespace tests::support {

core::Result<std::unique_ptr<Nginx>> Nginx::Start(const std::filesystem::path& root, std::string http,
                                                  std::string server) {
    std::string bin = FindProgram("nginx");
    if (bin.empty()) return core::errors::New("nginx is not installed (scripts/setup-deps installs it)");
    std::unique_ptr<Nginx> n(new Nginx());
    const auto& dir = n->prefix_.Path();
    std::filesystem::create_directories(dir / "logs");
    // A port picked here can be taken by someone else before nginx binds it; try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        n->port_ = FreePort();
        // When http is not empty, its text has to listen on "{port}", because Start waits for that
        // port too.
        n->port2_ = http.empty() ? 0 : FreePort();
        std::string more = http;
        for (size_t at; (at = more.find("{port}")) != std::string::npos;)
            more.replace(at, 6, std::to_string(n->port2_));
        // The caller's text comes before access_log because nginx looks a format name up among
        // those already defined.
        const std::string log =
            http.empty() && server.empty()
                ? "  access_log off;\n"
                : fmt::format("{}  access_log {}/logs/access.log test;\n", more, dir.string());
        std::ofstream conf(dir / "nginx.conf", std::ios::trunc);
        // Doubled braces come out as single ones. The caller's text is passed as arguments, so
        // braces in it are left as they are.
        conf << fmt::format(
            "daemon off;\n"
            "master_process off;\n"
            "worker_processes 1;\n"
            "pid {0}/nginx.pid;\n"
            "error_log {0}/logs/error.log warn;\n"
            "events {{ worker_connections 256; }}\n"
            "http {{\n"
            "{3}"
            "  client_body_temp_path {0}/body;\n"
            "  proxy_temp_path {0}/proxy;\n"
            "  fastcgi_temp_path {0}/fastcgi;\n"
            "  uwsgi_temp_path {0}/uwsgi;\n"
            "  scgi_temp_path {0}/scgi;\n"
            "  sendfile on;\n"
            "  server {{\n"
            "    listen 127.0.0.1:{1};\n"
            "    root {2};\n"
            "{4}"
            "  }}\n"
            "}}\n",
            dir.string(), n->port_, root.string(), log, server);
        // Flushes the file before nginx reads it.
        conf.close();
        auto p = Process::Start({bin, "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-e",
                                 (dir / "logs/error.log").string()},
                                (dir / "logs/stdout.log").string());
        // A process that cannot be launched is no port clash, so this is not retried.
        if (!p) return p.Err();
        n->process_ = std::move(*p);
        if (n->process_.WaitListening(n->port_, std::chrono::seconds(20)) &&
            (n->port2_ == 0 || n->process_.WaitListening(n->port2_, std::chrono::seconds(20))))
            return n;
        n->process_.Stop();
    }
    return core::errors::New("nginx did not start; see its error log");
}

// Gives an empty string when the log does not exist, as with access_log off.
std::string Nginx::AccessLog() const {
    std::ifstream in(prefix_.Path() / "logs/access.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Nginx::Url(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
}

}  // namespace tests::support
