/*
 * Runs an OpenVPN server in a network namespace together with what its tests reach there: nginx
 * with one page, dnsmasq with one name, and a UDP echo. The constructor makes the topology, the
 * keys and these services once. Start then writes a configuration from its options and launches
 * openvpn, and can be called again with other options. The processes share one temporary folder,
 * which holds keys, configurations, logs and the files that steer the password script.
 */
#include "tests/support/openvpn/openvpn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/loopback/loopback.h"

namespace tests::openvpn {

namespace fs = std::filesystem;

namespace {

// At 1500 bytes a packet, a page of this size takes at least 200 packets.
constexpr size_t kPage = 300000;

std::string Slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a tool for at most 60 seconds and puts its output into the exception, so a failed set-up
// shows the tool's own message.
void Must(std::vector<std::string> args) {
    ProgramResult r = RunProgram(args, std::chrono::seconds(60));
    if (r.exitCode != 0) throw std::runtime_error(args[0] + " failed: " + r.out + r.err);
}

}  // namespace

// Every cipher named here is in the data-ciphers list that Start writes, which is the same for all
// rows; a row with another cipher needs it added there.
std::vector<Row> StandardRows() {
    // tls-auth signs with SHA-1 whatever `auth` says, so that row's server uses SHA1.
    return {
        {"udp, tls-auth, AES-256-GCM, net30",
         {.wrapping = "tls-auth", .auth = "SHA1", .topology = "net30"},
         "AES-256-GCM"},
        {"tcp, tls-crypt, CHACHA20-POLY1305", {.proto = "tcp", .wrapping = "tls-crypt"}, "CHACHA20-POLY1305"},
        {"udp, tls-crypt-v2, AES-128-CBC with SHA1, comp-lzo",
         {.wrapping = "tls-crypt-v2", .auth = "SHA1", .lzo = true},
         "AES-128-CBC"},
        {"tcp, password and token", {.proto = "tcp", .password = true}, "AES-256-GCM"},
    };
}

// Gives the first reason found. The tools are checked at the absolute paths used to launch them,
// not through PATH.
std::string Server::Unsupported() {
    if (std::string why = netns::Unsupported(); !why.empty()) return why;
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "needs /dev/net/tun";
    for (const char* tool :
         {"/usr/sbin/openvpn", "/usr/sbin/nginx", "/usr/bin/openssl", "/usr/sbin/dnsmasq"}) {
        if (::access(tool, X_OK) != 0)
            return std::string("needs ") + tool + " (openvpn, nginx, openssl, dnsmasq)";
    }
    return "";
}

std::string Server::Page() { return PatternBody(kPage); }

// Leaves openvpn itself stopped; a test calls Start for that. Throws when a tool fails or a
// service does not come up.
Server::Server() {
    topo_ = std::make_unique<netns::Topology>();
    topo_->AddLink({{"10.201.88.1/24"}, {"10.201.88.2/24"}});
    MakePKI();
    const std::string ns = topo_->Server().Name();
    const fs::path www = dir_.Path() / "nginx";
    fs::create_directories(www / "logs");
    fs::create_directories(dir_.Path() / "www");
    std::ofstream(dir_.Path() / "www" / "index.html") << Page();
    // On every address: the tunnel's own comes and goes with the server.
    std::ofstream(www / "nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\npid " << (www / "nginx.pid").string()
        << ";\nerror_log " << (www / "logs/error.log").string()
        << " warn;\nevents { worker_connections 64; }\n"
        << "http {\n  access_log off;\n  client_body_temp_path " << (www / "body").string()
        << ";\n  server {\n    listen 8080;\n    root " << (dir_.Path() / "www").string() << ";\n  }\n}\n";
    // `ip netns exec` replaces itself with the program it runs, and "daemon off" keeps nginx in
    // the foreground, so the Process holds nginx itself and not a parent that has ended.
    auto n = support::Process::Start(
        {"/usr/sbin/ip", "netns", "exec", ns, "/usr/sbin/nginx", "-p", www.string(), "-c",
         (www / "nginx.conf").string(), "-e", (www / "logs/error.log").string()},
        (www / "logs/stdout.log").string());
    if (!n) throw std::runtime_error(n.Err().Message());
    nginx_ = std::move(*n);
    auto d = support::Process::Start(
        {"/usr/sbin/ip", "netns", "exec", ns, "/usr/sbin/dnsmasq", "-k", "--conf-file=/dev/null",
         "--no-resolv", "--no-hosts", "--except-interface=lo", "--port=53",
         std::string("--address=/") + kOnlyBehindTheTunnel + "/10.8.0.1",
         "--pid-file=" + (dir_.Path() / "dnsmasq.pid").string()},
        (dir_.Path() / "dnsmasq.log").string());
    if (!d) throw std::runtime_error(d.Err().Message());
    dnsmasq_ = std::move(*d);
    // The ports are open in the server namespace only, so this thread enters it for the waits and
    // leaves when the constructor returns.
    netns::ScopedEnter inServer(topo_->Server());
    if (!nginx_.WaitListening(8080, std::chrono::seconds(30)))
        throw std::runtime_error("nginx did not start");
    if (!dnsmasq_.WaitListening(53, std::chrono::seconds(30)))
        throw std::runtime_error("dnsmasq did not start");
    echo_ = std::make_unique<netns::UDPEcho>(topo_->Server(), 7);
}

// Whatever runs in the namespaces ends before the topology that owns them is removed.
Server::~Server() {
    echo_.reset();
    Stop();
    dnsmasq_.Stop();
    nginx_.Stop();
    topo_.reset();
}

// Makes a CA valid for two days, a certificate each for server and client, and the keys for the
// three kinds of wrapping. They are made once per Server, so a client's files stay valid across
// calls of Start.
void Server::MakePKI() {
    const fs::path d = dir_.Path();
    auto p = [&](const std::string& f) { return (d / f).string(); };
    const std::string ssl = "/usr/bin/openssl";
    Must({ssl, "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
          "-keyout", p("ca.key"), "-out", p("ca.crt"), "-days", "2", "-subj", "/CN=test ca"});
    std::ofstream(d / "server.ext")
        << "extendedKeyUsage=serverAuth\nkeyUsage=digitalSignature,keyAgreement\n";
    std::ofstream(d / "client.ext")
        << "extendedKeyUsage=clientAuth\nkeyUsage=digitalSignature,keyAgreement\n";
    for (const std::string w : {"server", "client"}) {
        Must({ssl, "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
              p(w + ".key"), "-out", p(w + ".csr"), "-subj", "/CN=" + w});
        // `x509 -req` does not copy extensions from the request by default, so the key usages come
        // from the .ext files. OpenVPN peers can check them to tell a server certificate from a
        // client one.
        Must({ssl, "x509", "-req", "-in", p(w + ".csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"),
              "-CAcreateserial", "-out", p(w + ".crt"), "-days", "2", "-extfile", p(w + ".ext")});
    }
    const std::string ovpn = "/usr/sbin/openvpn";
    // One static key serves both tls-auth and tls-crypt.
    Must({ovpn, "--genkey", "secret", p("static.key")});
    Must({ovpn, "--genkey", "tls-crypt-v2-server", p("v2server.key")});
    // The client key is wrapped with the server key, so the server key has to be made first.
    Must({ovpn, "--tls-crypt-v2", p("v2server.key"), "--genkey", "tls-crypt-v2-client", p("v2client.key")});
    // A file "refuse-passwords" next to it makes it refuse everyone: then only tokens get in. A file
    // "defer" makes it answer later: the server says AUTH_PENDING meanwhile (with the timeout the
    // file holds, 30 s when empty), and the verdict comes once the file "verdict" appears.
    std::ofstream(d / "verify.sh")
        << "#!/bin/sh\n"
           "here=$(dirname \"$0\")\n"
           "[ -e \"$here/refuse-passwords\" ] && exit 1\n"
           "user=$(sed -n 1p \"$1\"); pass=$(sed -n 2p \"$1\")\n"
           "ok=0; [ \"$user\" = alice ] && [ \"$pass\" = wonderland ] && ok=1\n"
           "[ -e \"$here/defer\" ] || { [ $ok = 1 ]; exit $?; }\n"
           "t=$(cat \"$here/defer\"); printf '%s\\nwebauth\\nhttp://example.invalid/\\n' \"${t:-30}\" "
           "> \"$auth_pending_file\"\n"
           // The waiter ends with the server or the test's folder, when no verdict comes.
           "( while [ ! -e \"$here/verdict\" ]; do sleep 0.1; [ -d \"$here\" ] && kill -0 $PPID || exit 0; "
           "done; echo $ok > \"$auth_control_file\" ) >/dev/null 2>&1 &\n"
           "exit 2\n";
    // OpenVPN executes the script directly, so it needs the execute permission.
    fs::permissions(d / "verify.sh", fs::perms::owner_all);
}

// A file that does not exist reads as an empty string.
std::string Server::Read(const char* file) const { return Slurp(dir_.Path() / file); }
std::string Server::Log() const { return Read("openvpn.log"); }

// A process held by SIGSTOP acts on no other signal but SIGKILL until it is continued, so a paused
// server is resumed before it is stopped.
void Server::Stop() {
    Resume();
    server_.Stop();
}

void Server::Pause() {
    // Without the check, a pid of 0 would signal the test's whole process group, and -1 nearly
    // every process.
    if (server_.Pid() > 0) ::kill(server_.Pid(), SIGSTOP);
}

void Server::Resume() {
    if (server_.Pid() > 0) ::kill(server_.Pid(), SIGCONT);
}

// Replaces a server that is still running, and returns once the new one has finished its
// initialization. Throws when it ends early or takes more than 30 seconds.
void Server::Start(const ServerOptions& o) {
    Stop();
    const fs::path d = dir_.Path();
    const std::string log = (d / "openvpn.log").string();
    // The wait below searches the log for a line that an earlier run has also written, so an old
    // log would end it too soon.
    fs::remove(log);
    std::ofstream c(d / "server.conf");
    // Any proto other than "udp" gives TCP. duplicate-cn lets several clients with the same
    // certificate stay connected at once.
    c << "dev tun\ndev-type tun\nlocal " << kServerAddr << "\nport 1194\nproto "
      << (o.proto == "udp" ? "udp4" : "tcp4-server") << "\n"
      << "ca " << (d / "ca.crt").string() << "\ncert " << (d / "server.crt").string() << "\nkey "
      << (d / "server.key").string() << "\ndh none\n"
      << "topology " << o.topology << "\nserver 10.8.0.0 255.255.255.0\n"
      << "data-ciphers AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305:AES-128-CBC\nauth " << o.auth << "\n"
      << "verb 4\nduplicate-cn\npush \"dhcp-option DNS 10.8.0.1\"\n";
    // The 0 is the key direction; a client that sets one uses 1.
    if (o.wrapping == "tls-auth") c << "tls-auth " << (d / "static.key").string() << " 0\n";
    if (o.wrapping == "tls-crypt") c << "tls-crypt " << (d / "static.key").string() << "\n";
    if (o.wrapping == "tls-crypt-v2") c << "tls-crypt-v2 " << (d / "v2server.key").string() << "\n";
    if (o.lzo) c << "comp-lzo yes\nallow-compression yes\n";
    if (o.password) {
        // via-file hands the script a file with the user name on its first line and the password
        // on the second. Clients need no certificate here, and the token that auth-gen-token
        // issues is checked by openvpn without the script.
        c << "script-security 2\nauth-user-pass-verify " << (d / "verify.sh").string()
          << " via-file\nverify-client-cert none\nusername-as-common-name\nauth-gen-token\ntmp-dir "
          << d.string() << "\n";
    }
    c << o.extra;
    // Flushes the configuration before openvpn opens it.
    c.close();
    auto p = support::Process::Start({"/usr/sbin/ip", "netns", "exec", topo_->Server().Name(),
                                      "/usr/sbin/openvpn", "--config", (d / "server.conf").string()},
                                     log);
    if (!p) throw std::runtime_error(p.Err().Message());
    server_ = std::move(*p);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Slurp(log).find("Initialization Sequence Completed") == std::string::npos) {
        // Reports a rejected configuration at once, with the log, instead of after the full 30
        // seconds.
        if (!server_.Running()) throw std::runtime_error("openvpn ended:\n" + Slurp(log));
        if (std::chrono::steady_clock::now() > until)
            throw std::runtime_error("openvpn did not start:\n" + Slurp(log));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace tests::openvpn
