#include "tests/support/tls_peers.h"

#include <fmt/format.h>

#include "core/engine/common/stdtls/stdtls.h"

#include <fstream>
#include <sstream>
#include <thread>

namespace tests::support {

namespace {

std::vector<std::string> KeyArgs(const std::string& type) {
    if (type == "rsa") return {"-newkey", "rsa:2048"};
    if (type == "ed25519") return {"-newkey", "ed25519"};
    return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1"};
}

}  // namespace

core::Result<TestPki> MakeTestPki(const std::string& keyType, const std::vector<std::string>& names,
                                  bool expired) {
    // The system roots are read once per process, on the first verified handshake; read them now,
    // before the test dials, so that cost never falls inside a dial's time budget on a loaded
    // machine (seconds under the sanitizers with many tests at once).
    (void)core::stdtls::SystemCertPool();
    std::string openssl = FindProgram("openssl");
    if (openssl.empty()) return core::errors::New("openssl is not installed");
    TestPki pki;
    pki.dir = std::make_unique<TempDir>();
    const auto& d = pki.dir->Path();
    pki.caPath = d / "ca.pem";
    pki.certPath = d / "cert.pem";
    pki.keyPath = d / "key.pem";
    const std::string log = (d / "openssl.log").string();
    std::vector<std::string> ca = {openssl,   "req",
                                   "-x509",   "-nodes",
                                   "-days",   "30",
                                   "-subj",   "/CN=Test CA",
                                   "-keyout", (d / "ca.key").string(),
                                   "-out",    pki.caPath.string(),
                                   "-addext", "basicConstraints=critical,CA:TRUE",
                                   "-addext", "keyUsage=critical,keyCertSign"};
    auto caKey = KeyArgs("ec");
    ca.insert(ca.begin() + 2, caKey.begin(), caKey.end());
    if (Run(ca, log) != 0) return core::errors::New("making the CA failed: " + ReadFile(log));
    std::vector<std::string> csr = {
        openssl,
        "req",
        "-nodes",
        "-subj",
        "/CN=" + (names.empty() ? "leaf" : names[0].substr(names[0].find(':') + 1)),
        "-keyout",
        pki.keyPath.string(),
        "-out",
        (d / "leaf.csr").string()};
    auto leafKey = KeyArgs(keyType);
    csr.insert(csr.begin() + 2, leafKey.begin(), leafKey.end());
    if (Run(csr, log) != 0) return core::errors::New("making the leaf key failed: " + ReadFile(log));
    std::string san;
    for (const auto& n : names) san += (san.empty() ? "" : ",") + n;
    {
        std::ofstream ext(d / "leaf.ext");
        ext << "subjectAltName=" << san
            << "\nextendedKeyUsage=serverAuth,clientAuth\nbasicConstraints=CA:FALSE\n";
    }
    // An expired leaf: `openssl ca` takes explicit dates, which `x509 -req` does not in OpenSSL 3.0.
    std::vector<std::string> sign;
    if (expired) {
        std::ofstream(d / "index.txt").close();
        std::ofstream cnf(d / "ca.cnf");
        cnf << "[ca]\ndefault_ca=d\n[d]\ndatabase=" << (d / "index.txt").string()
            << "\nnew_certs_dir=" << d.string() << "\nserial=" << (d / "serial").string()
            << "\ndefault_md=sha256\npolicy=p\ncopy_extensions=copy\n"
            << "[p]\ncommonName=supplied\n";
        cnf.close();
        std::ofstream(d / "serial") << "01\n";
        sign = {openssl,
                "ca",
                "-batch",
                "-config",
                (d / "ca.cnf").string(),
                "-cert",
                pki.caPath.string(),
                "-keyfile",
                (d / "ca.key").string(),
                "-in",
                (d / "leaf.csr").string(),
                "-out",
                pki.certPath.string(),
                "-startdate",
                "20200101000000Z",
                "-enddate",
                "20200102000000Z",
                "-extfile",
                (d / "leaf.ext").string(),
                "-notext"};
    } else {
        sign = {openssl,
                "x509",
                "-req",
                "-in",
                (d / "leaf.csr").string(),
                "-CA",
                pki.caPath.string(),
                "-CAkey",
                (d / "ca.key").string(),
                "-CAcreateserial",
                "-days",
                "30",
                "-extfile",
                (d / "leaf.ext").string(),
                "-out",
                pki.certPath.string()};
    }
    if (Run(sign, log) != 0) return core::errors::New("signing the leaf failed: " + ReadFile(log));
    pki.caPem = ReadFile(pki.caPath);
    pki.certPem = ReadFile(pki.certPath);
    pki.keyPem = ReadFile(pki.keyPath);
    return pki;
}

core::Result<std::unique_ptr<OpenSSLServer>> OpenSSLServer::Start(const TestPki& pki,
                                                                  const std::vector<std::string>& args) {
    std::string openssl = FindProgram("openssl");
    if (openssl.empty()) return core::errors::New("openssl is not installed");
    std::unique_ptr<OpenSSLServer> s(new OpenSSLServer());
    s->logs_ = std::make_unique<TempDir>();
    for (int attempt = 0; attempt < 5; ++attempt) {
        s->port_ = FreePort();
        std::vector<std::string> argv = {openssl,   "s_server",
                                         "-accept", fmt::format("127.0.0.1:{}", s->port_),
                                         "-cert",   pki.certPath.string(),
                                         "-key",    pki.keyPath.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        const auto log = s->logs_->Path() / fmt::format("s_server{}.log", attempt);
        auto p = Process::Start(argv, log.string());
        if (!p) return p.Err();
        s->process_ = std::move(*p);
        // The port is ours only once s_server says it accepts: another process may have taken it
        // between FreePort and the bind.
        for (int i = 0; i < 1000 && s->process_.Running(); ++i) {
            if (ReadFile(log).find("ACCEPT") != std::string::npos) return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        s->process_.Stop();
    }
    return core::errors::New("openssl s_server did not start");
}

core::Result<std::unique_ptr<NginxTLS>> NginxTLS::Start(const std::filesystem::path& root, const TestPki& pki,
                                                        const std::string& protocols,
                                                        const std::string& ciphers) {
    std::string bin = FindProgram("nginx");
    if (bin.empty()) return core::errors::New("nginx is not installed (scripts/setup-deps installs it)");
    std::unique_ptr<NginxTLS> n(new NginxTLS());
    const auto& dir = n->prefix_.Path();
    std::filesystem::create_directories(dir / "logs");
    for (int attempt = 0; attempt < 5; ++attempt) {
        n->port_ = FreePort();
        std::ofstream conf(dir / "nginx.conf", std::ios::trunc);
        conf << fmt::format(
            "daemon off;\nmaster_process off;\nworker_processes 1;\npid {0}/nginx.pid;\n"
            "error_log {0}/logs/error.log warn;\nevents {{ worker_connections 256; }}\n"
            "http {{\n  log_format ua '$request ua=$http_user_agent cookie=$http_cookie';\n"
            "  access_log {0}/logs/access.log ua;\n  client_body_temp_path {0}/body;\n  proxy_temp_path "
            "{0}/proxy;\n"
            "  fastcgi_temp_path {0}/fastcgi;\n  uwsgi_temp_path {0}/uwsgi;\n  scgi_temp_path {0}/scgi;\n"
            "  server {{\n    listen 127.0.0.1:{1} ssl http2;\n    ssl_certificate {3};\n"
            "    ssl_certificate_key {4};\n    ssl_protocols {5};\n{6}    root {2};\n  }}\n}}\n",
            dir.string(), n->port_, root.string(), pki.certPath.string(), pki.keyPath.string(), protocols,
            ciphers.empty() ? std::string() : "    ssl_ciphers " + ciphers + ";\n");
        conf.close();
        auto p = Process::Start({bin, "-p", dir.string(), "-c", (dir / "nginx.conf").string(), "-e",
                                 (dir / "logs/error.log").string()},
                                (dir / "logs/stdout.log").string());
        if (!p) return p.Err();
        n->process_ = std::move(*p);
        // Not WaitForPort: nginx that lost the port to another process tries the bind for a while
        // before it exits, and that process's server accepts meanwhile.
        if (n->process_.WaitListening(n->port_, std::chrono::seconds(20))) return n;
        n->process_.Stop();
    }
    return core::errors::New("nginx did not start; see its error log");
}

}  // namespace tests::support
