/*
 * Runs real proxy servers on loopback ports, each with its configuration, logs and account files
 * in a temporary directory of its own. A Start checks that the programs are there, writes the
 * account files if a user is given, then passes Launch a function that makes the configuration for
 * a port. Launch picks the port, starts the program and waits until it listens. The TLS variants
 * first start a plain proxy, keep it as a member and put a TLS server in front of its port.
 */
#include "tests/support/proxy/proxy_peers.h"

#include <fmt/format.h>
#include <unistd.h>

#include <fstream>
#include <thread>

namespace tests::support {

namespace {

using namespace std::chrono_literals;

// A free port can be taken by another process before the server binds it, so a start is tried
// again on a new port.
constexpr int kAttempts = 5;

// Replaces earlier content, which Launch relies on when it writes the configuration anew for each
// attempt.
void WriteFile(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::trunc) << text;
}

// A missing program as a reason to skip; empty when every one is there.
std::string Missing(std::initializer_list<const char*> programs) {
    for (const char* p : programs) {
        if (FindProgram(p).empty())
            return std::string(p) + " is not installed (scripts/setup-deps installs it)";
    }
    return {};
}

// Programs that drop their root rights must still reach their directory.
void OpenToAll(const std::filesystem::path& dir) {
    // The temporary directory is made for its owner alone (mkdtemp uses mode 0700), which would
    // shut out a server that switches to another user.
    std::filesystem::permissions(dir, std::filesystem::perms::all);
}

// Squid takes the first http_access line that matches, so the allow line has to stand before the
// closing "deny all". With a user, only requests that carry a valid login are let through; without
// one, those from this machine are.
std::string SquidConfig(const std::filesystem::path& dir, uint16_t port,
                        const std::optional<ProxyUser>& user) {
    std::string auth;
    if (user) {
        auth = fmt::format(
            "auth_param basic program /usr/lib/squid/basic_ncsa_auth {0}/passwd\n"
            "auth_param basic realm test\n"
            "acl authed proxy_auth REQUIRED\n"
            "http_access allow authed\n",
            dir.string());
    } else {
        auth = "http_access allow localhost\n";
    }
    return fmt::format(
        "http_port 127.0.0.1:{1}\n"
        "visible_hostname zv-test-proxy\n"
        "pid_filename {0}/squid.pid\n"
        "cache_log {0}/cache.log\n"
        "access_log {0}/access.log\n"
        "coredump_dir {0}\n"
        "netdb_filename none\n"
        "pinger_enable off\n"
        "cache deny all\n"
        "cache_mem 8 MB\n"
        "shutdown_lifetime 0 seconds\n"
        "{2}"
        "http_access deny all\n",
        dir.string(), port, auth);
}

}  // namespace

// Tries up to five ports, each for up to 15 seconds. A program that ends early costs only the time
// until it is noticed, so the full 75 seconds pass only if each attempt hangs without listening.
// On success port_ and peer_ describe the running server.
core::Error ProxyPeer::Launch(const std::function<std::string(uint16_t port)>& config,
                              const std::string& configName, const std::vector<std::string>& argv) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        port_ = FreePort();
        // The port is part of the text, so the file is written again for each attempt, and before
        // the program that reads it starts.
        WriteFile(dir_.Path() / configName, config(port_));
        // The program's own output goes to a file beside its configuration; exec keeps its pid.
        std::vector<std::string> quiet = {
            "/bin/sh", "-c", "exec \"$0\" \"$@\" >>'" + (dir_.Path() / "output.log").string() + "' 2>&1"};
        // After "sh -c script", the next argument becomes $0 and the rest $@. For
        // {"/usr/sbin/squid", "-N"} the shell thus runs exec "/usr/sbin/squid" "-N", and no
        // argument is split or expanded again.
        quiet.insert(quiet.end(), argv.begin(), argv.end());
        try {
            peer_ = std::make_unique<tests::Peer>(quiet);
        } catch (const std::exception& e) {
            // An exception here comes from starting the process, not from its port, so no other
            // port is tried.
            return core::errors::New(e.what());
        }
        for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
            // Asks about this very process, so another program that took the port first does not
            // pass for the peer.
            if (peer_->Listens(port_)) return {};
            if (!peer_->Running()) break;
            std::this_thread::sleep_for(20ms);
        }
        // Lets go of the failed process before the next attempt replaces port_ and the
        // configuration.
        peer_.reset();
    }
    return core::errors::New(argv.front() + " did not start; see its log in " + dir_.Path().string());
}

std::string Squid::Unsupported() { return Missing({"squid", "openssl"}); }

core::Result<std::unique_ptr<Squid>> Squid::Start(std::optional<ProxyUser> user) {
    // Checked before anything is made; past this point the FindProgram calls below find their
    // programs.
    if (std::string why = Unsupported(); !why.empty()) return core::errors::New(why);
    std::unique_ptr<Squid> s(new Squid());
    const auto& dir = s->dir_.Path();
    OpenToAll(dir);
    if (user) {
        // The helper checks crypt(3) hashes; apr1 is one it knows.
        ProgramResult hash = RunProgram({FindProgram("openssl"), "passwd", "-apr1", user->password}, 10s);
        if (hash.exitCode != 0) return core::errors::New("openssl passwd failed: " + hash.err);
        // No newline is added, as openssl ends its output with one. The file must be there before
        // Launch, because the configuration names it.
        WriteFile(dir / "passwd", user->user + ":" + hash.out);
    }
    // The function captures by reference, which holds because Launch calls it only before it
    // returns. -N keeps squid in the foreground as one process, so the pid that Launch watches is
    // the one that listens.
    if (core::Error err = s->Launch([&](uint16_t port) { return SquidConfig(dir, port, user); }, "squid.conf",
                                    {FindProgram("squid"), "-N", "-f", (dir / "squid.conf").string()}))
        return err;
    return s;
}

std::string Tinyproxy::Unsupported() { return Missing({"tinyproxy"}); }

core::Result<std::unique_ptr<Tinyproxy>> Tinyproxy::Start(std::optional<ProxyUser> user) {
    if (std::string why = Unsupported(); !why.empty()) return core::errors::New(why);
    std::unique_ptr<Tinyproxy> t(new Tinyproxy());
    const auto& dir = t->dir_.Path();
    OpenToAll(dir);
    auto config = [&](uint16_t port) {
        return fmt::format(
            "Port {1}\n"
            "Listen 127.0.0.1\n"
            "Timeout 30\n"
            "MaxClients 64\n"
            "LogLevel Info\n"
            "LogFile \"{0}/tinyproxy.log\"\n"
            "PidFile \"{0}/tinyproxy.pid\"\n"
            "Allow 127.0.0.1\n"
            "{2}",
            dir.string(), port, user ? fmt::format("BasicAuth {} {}\n", user->user, user->password) : "");
    };
    // -d keeps tinyproxy in the foreground; if it went to the background, the watched process
    // would end and Launch would take that for a failed start.
    if (core::Error err =
            t->Launch(config, "tinyproxy.conf",
                      {FindProgram("tinyproxy"), "-d", "-c", (dir / "tinyproxy.conf").string()}))
        return err;
    return t;
}

std::string Dante::Unsupported(bool withUser) {
    if (std::string why = Missing({"danted"}); !why.empty()) return why;
    // Without a user danted reads no altered account files, so neither root nor the mount tools
    // are needed.
    if (!withUser) return {};
    if (geteuid() != 0)
        return "dante with a user needs root (a private mount namespace for its account files)";
    return Missing({"unshare", "mount", "openssl"});
}

core::Result<std::unique_ptr<Dante>> Dante::Start(std::optional<ProxyUser> user) {
    if (std::string why = Unsupported(user.has_value()); !why.empty()) return core::errors::New(why);
    std::unique_ptr<Dante> d(new Dante());
    const auto& dir = d->dir_.Path();
    // The user.* lines go into the configuration only for root, as only root can switch to another
    // user.
    const bool root = geteuid() == 0;
    auto config = [&](uint16_t port) {
        // Doubled braces are fmt's escape for a single one: "client pass {{" is written as "client
        // pass {".
        return fmt::format(
            "logoutput: {0}/danted.log\n"
            "internal: 127.0.0.1 port = {1}\n"
            "external: 127.0.0.1\n"
            "clientmethod: none\n"
            "socksmethod: {2}\n"
            "{3}"
            "client pass {{ from: 127.0.0.0/8 to: 0.0.0.0/0 }}\n"
            "socks pass {{\n"
            "  from: 0.0.0.0/0 to: 0.0.0.0/0 command: bind connect udpassociate bindreply udpreply\n"
            "  log: connect disconnect error\n"
            "}}\n",
            dir.string(), port, user ? "username" : "none",
            root ? "user.privileged: root\nuser.unprivileged: nobody\n" : "");
    };
    std::vector<std::string> argv = {FindProgram("danted"), "-f", (dir / "danted.conf").string()};
    // danted checks the "username" method against the system's accounts, so the user must appear
    // there. Copies of the account files get one more line each and are mounted over the real ones
    // in a private mount namespace; the machine's own files stay as they are.
    if (user) {
        // The system's account files with the test user added, seen by this server only.
        ProgramResult hash = RunProgram({FindProgram("openssl"), "passwd", "-6", user->password}, 10s);
        if (hash.exitCode != 0) return core::errors::New("openssl passwd failed: " + hash.err);
        while (!hash.out.empty() && hash.out.back() == '\n') hash.out.pop_back();
        // The "x" in the password field sends the lookup to the shadow file written next, so both
        // lines must carry the same user name.
        WriteFile(dir / "passwd",
                  ReadFile("/etc/passwd") + user->user + ":x:64999:65534::/nonexistent:/usr/sbin/nologin\n");
        WriteFile(dir / "shadow",
                  ReadFile("/etc/shadow") + user->user + ":" + hash.out + ":19000:0:99999:7:::\n");
        // The steps are joined with &&, so danted starts only when both mounts worked. A failed
        // mount ends the shell, which Launch sees as a program that is no longer running.
        std::string script = fmt::format(
            "mount --bind {0}/passwd /etc/passwd && mount --bind {0}/shadow /etc/shadow && exec {1} -f "
            "{0}/danted.conf",
            dir.string(), FindProgram("danted"));
        // Private propagation keeps the mounts from spreading to the parent namespace. unshare and
        // the shell each replace themselves by exec, so the danted that listens has the pid Launch
        // started.
        argv = {FindProgram("unshare"), "--mount", "--propagation", "private", "/bin/sh", "-c", script};
    }
    if (core::Error err = d->Launch(config, "danted.conf", argv)) return err;
    return d;
}

// Needs a backend that already listens on backendPort. That port stays fixed while Launch may try
// several for the TLS side, so a retry never restarts the proxy behind.
core::Error TlsFront::Front(uint16_t backendPort) {
    auto pki = MakeTestPki("ec", {"IP:127.0.0.1", "DNS:proxy.test"});
    if (!pki) return pki.Err();
    // Kept in the member because the configuration names the certificate and key by path for as
    // long as the server runs.
    pki_ = std::move(*pki);
    const auto& dir = dir_.Path();
    auto config = [&](uint16_t port) {
        return fmt::format(
            "foreground = yes\n"
            "pid =\n"
            "output = {0}/stunnel.log\n"
            "[tls-front]\n"
            "accept = 127.0.0.1:{1}\n"
            "connect = 127.0.0.1:{2}\n"
            "cert = {3}\n"
            "key = {4}\n",
            dir.string(), port, backendPort, pki_.certPath.string(), pki_.keyPath.string());
    };
    return Launch(config, "stunnel.conf", {FindProgram("stunnel4"), (dir / "stunnel.conf").string()});
}

// Tinyproxy's reason comes first, since it does the actual proxying behind nghttpx.
std::string Nghttpx::Unsupported() {
    if (std::string why = Tinyproxy::Unsupported(); !why.empty()) return why;
    return Missing({"nghttpx"});
}

// nghttpx ends TLS and HTTP/2 and passes requests on to a Tinyproxy, which alone knows the user
// and checks the login. A client therefore talks to this object's port, not to the one of the
// Tinyproxy inside.
core::Result<std::unique_ptr<Nghttpx>> Nghttpx::Start(std::optional<ProxyUser> user) {
    if (std::string why = Unsupported(); !why.empty()) return core::errors::New(why);
    std::unique_ptr<Nghttpx> n(new Nghttpx());
    auto tinyproxy = Tinyproxy::Start(std::move(user));
    if (!tinyproxy) return tinyproxy.Err();
    // Owned by the result, so the backend lives as long as the front. On an error return below,
    // both go together.
    n->tinyproxy_ = std::move(*tinyproxy);
    auto pki = MakeTestPki("ec", {"IP:127.0.0.1", "DNS:proxy.test"});
    if (!pki) return pki.Err();
    n->pki_ = std::move(*pki);
    const auto& dir = n->dir_.Path();
    const uint16_t backend = n->tinyproxy_->Port();
    auto config = [&](uint16_t port) {
        return fmt::format(
            "frontend=127.0.0.1,{1}\n"
            "backend=127.0.0.1,{2}\n"
            "http2-proxy=yes\n"
            "workers=1\n"
            "private-key-file={3}\n"
            "certificate-file={4}\n"
            "errorlog-file={0}/nghttpx.log\n"
            "accesslog-file={0}/access.log\n"
            "pid-file={0}/nghttpx.pid\n",
            dir.string(), port, backend, n->pki_.keyPath.string(), n->pki_.certPath.string());
    };
    if (core::Error err = n->Launch(config, "nghttpx.conf",
                                    {FindProgram("nghttpx"), "--conf=" + (dir / "nghttpx.conf").string()}))
        return err;
    return n;
}

std::string TlsSquid::Unsupported() {
    if (std::string why = Squid::Unsupported(); !why.empty()) return why;
    return Missing({"stunnel4"});
}

core::Result<std::unique_ptr<TlsSquid>> TlsSquid::Start(std::optional<ProxyUser> user) {
    if (std::string why = Unsupported(); !why.empty()) return core::errors::New(why);
    std::unique_ptr<TlsSquid> t(new TlsSquid());
    auto squid = Squid::Start(std::move(user));
    if (!squid) return squid.Err();
    t->squid_ = std::move(*squid);
    // The squid has to be up by now, as its port is known only after its own Launch succeeded.
    if (core::Error err = t->Front(t->squid_->Port())) return err;
    return t;
}

std::string TlsDante::Unsupported() {
    if (std::string why = Dante::Unsupported(); !why.empty()) return why;
    return Missing({"stunnel4"});
}

// Takes no user, so the Dante behind it runs with the "none" method and needs no root.
core::Result<std::unique_ptr<TlsDante>> TlsDante::Start() {
    if (std::string why = Unsupported(); !why.empty()) return core::errors::New(why);
    std::unique_ptr<TlsDante> t(new TlsDante());
    auto dante = Dante::Start();
    if (!dante) return dante.Err();
    t->dante_ = std::move(*dante);
    if (core::Error err = t->Front(t->dante_->Port())) return err;
    return t;
}

}  // namespace tests::support
