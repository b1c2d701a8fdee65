/*
 * Runs a private apache2 for the tests: it writes a configuration and password files into a
 * temporary folder, starts the server as a child process and polls its port until a connection
 * succeeds. The login constants feed both the password files and the clients under test, so the
 * two sides agree. The object returned by Start() owns the process and the folder, and destroying
 * it ends the server.
 */
#pragma once

// For tests: apache2 with mod_dav on 127.0.0.1 as the WebDAV peer, started on a port of its own
// and used once it accepts connections.

#include <QByteArray>
#include <QCryptographicHash>
#include <QTcpServer>
#include <QTcpSocket>

#include <csignal>
#include <fstream>
#include <memory>
#include <string>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/common/strings.h"
#include "app/common/test_files.h"

namespace app::common::dav_testing {

namespace fs = std::filesystem;

// Encodes the raw 20-byte digest, not its hex text, which is the form apache2 expects after
// "{SHA}" in a password file.
inline std::string Sha1Base64(const std::string& text) {
    return QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha1)
        .toBase64()
        .toStdString();
}

// The probe closes on return, so the port is free but not reserved. Another process may take it
// first, which is one reason Start() makes several attempts.
inline uint16_t FreeLoopbackPort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// Blocks for up to 200 ms and needs no running event loop.
inline bool Accepts(uint16_t port) {
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    return probe.waitForConnected(200);
}

inline constexpr const char* kUser = "zelk";
inline constexpr const char* kPassword = "s3cret pass";
// The realm is part of the hash in digest.users and also the AuthName, so a change must reach both
// or Digest logins fail.
inline constexpr const char* kRealm = "zv dav";

// apache2 with mod_dav on 127.0.0.1: /digest/ (qop "auth", the only form its Digest module still
// offers), /basic/, /jump/ and /hop/ that redirect to another origin and to /basic/, and /broken/
// that answers every request with 500.
class Apache {
  public:
    // Returns null on failure with the reason in `why`, which must not be null. The server behind
    // `elsewherePort` should already be listening, as the port is fixed in the configuration.
    static std::unique_ptr<Apache> Start(uint16_t elsewherePort, std::string* why) {
        const fs::path bin = "/usr/sbin/apache2", modules = "/usr/lib/apache2/modules";
        if (!fs::exists(bin) || !fs::exists(modules / "mod_dav_fs.so") ||
            !fs::exists(modules / "mod_auth_digest.so")) {
            *why =
                "apache2 with mod_dav and mod_auth_digest is not installed (scripts/setup-deps installs it)";
            return nullptr;
        }
        std::unique_ptr<Apache> a(new Apache());
        const fs::path root = a->dir_.path();
        // Lets other users enter the folder, since the workers may run under another account.
        chmod(root.c_str(), 0755);
        for (const char* d : {"dav/digest", "dav/basic", "run", "logs"}) fs::create_directories(root / d);
        const std::string ha1 = toMd5(std::string(kUser) + ":" + kRealm + ":" + kPassword);
        // Both streams are temporaries that close at the end of their statement, so the files are
        // complete before apache2 reads them.
        std::ofstream(root / "digest.users") << kUser << ":" << kRealm << ":" << ha1 << "\n";
        std::ofstream(root / "basic.users") << kUser << ":{SHA}" << Sha1Base64(kPassword) << "\n";
        std::string user;
        if (geteuid() == 0) {
            // apache2 will not serve as root; its workers write the files as www-data.
            passwd* pw = getpwnam("www-data");
            if (!pw) {
                *why = "no www-data user to run apache2 as";
                return nullptr;
            }
            // "run" is handed over too because it holds the DAV lock database. The root folder and
            // "logs" keep their owner.
            for (const char* d : {"dav", "dav/digest", "dav/basic", "run"})
                if (chown((root / d).c_str(), pw->pw_uid, pw->pw_gid) != 0) {
                    *why = "cannot hand the DAV folders to www-data";
                    return nullptr;
                }
            user = "User www-data\nGroup www-data\n";
        }
        // Each attempt takes a new port and rewrites the whole configuration, since the port
        // appears in both Listen and the /hop/ target.
        for (int attempt = 0; attempt < 5; ++attempt) {
            a->port_ = FreeLoopbackPort();
            std::ofstream conf(root / "httpd.conf", std::ios::trunc);
            conf << "ServerRoot \"" << root.string() << "\"\n"
                 << "Listen 127.0.0.1:" << a->port_ << "\n"
                 << "ServerName 127.0.0.1\n"
                 << "PidFile " << (root / "run/httpd.pid").string() << "\n"
                 << "DefaultRuntimeDir " << (root / "run").string() << "\n"
                 << "Mutex file:" << (root / "run").string() << " default\n"
                 << "ErrorLog " << (root / "logs/error.log").string() << "\n"
                 << "LogLevel warn\n"
                 << user;
            // Each name gives both the symbol and the file: "dav" becomes dav_module and
            // mod_dav.so.
            for (const char* m : {"mpm_event", "authz_core", "authz_user", "authn_core", "authn_file",
                                  "auth_basic", "auth_digest", "dav", "dav_fs", "alias"})
                conf << "LoadModule " << m << "_module "
                     << (modules / ("mod_" + std::string(m) + ".so")).string() << "\n";
            conf << "DocumentRoot \"" << (root / "dav").string() << "\"\n"
                 << "DavLockDB " << (root / "run/DavLock").string() << "\n"
                 << "Redirect 307 /jump/ http://127.0.0.1:" << elsewherePort << "/landing/\n"
                 << "Redirect 302 /hop/ http://127.0.0.1:" << a->port_ << "/basic/\n"
                 << "Redirect 500 /broken/\n"
                 << "<Directory \"" << (root / "dav").string()
                 << "\">\n  Dav On\n  Require all granted\n</Directory>\n";
            conf << "<Location /digest/>\n  AuthType Digest\n  AuthName \"" << kRealm << "\"\n"
                 << "  AuthDigestDomain /digest/\n  AuthDigestProvider file\n"
                 << "  AuthUserFile " << (root / "digest.users").string()
                 << "\n  Require valid-user\n</Location>\n";
            conf << "<Location /basic/>\n  AuthType Basic\n  AuthName \"" << kRealm << "\"\n"
                 << "  AuthBasicProvider file\n  AuthUserFile " << (root / "basic.users").string()
                 << "\n  Require valid-user\n</Location>\n";
            // Flushes the text before the fork, so the child finds a complete file.
            conf.close();
            const std::string confPath = (root / "httpd.conf").string();
            pid_t pid = fork();
            if (pid == 0) {
                // Staying in the foreground keeps apache2 under the forked pid, so that it can be
                // signalled and waited for.
                execl(bin.c_str(), bin.c_str(), "-f", confPath.c_str(), "-DFOREGROUND", (char*)nullptr);
                // Reached only when exec fails; _exit leaves out the exit handlers inherited from
                // the test process.
                _exit(127);
            }
            a->pid_ = pid;
            // Up to 100 rounds with a 50 ms pause, so about five seconds of pauses for each
            // attempt.
            for (int i = 0; i < 100 && !Accepts(a->port_); ++i) {
                // The child ended early, for example because its port was taken. It has been
                // reaped here, so the pid is forgotten and Stop() will not signal it.
                if (waitpid(pid, nullptr, WNOHANG) == pid) {
                    a->pid_ = -1;
                    break;
                }
                usleep(50000);
            }
            if (a->pid_ > 0 && Accepts(a->port_)) return a;
            a->Stop();
        }
        *why = "apache2 did not start: " + ReadAll(root / "logs/error.log");
        return nullptr;
    }
    // The body runs before the members are destroyed, so the server is stopped while its folder
    // still exists.
    ~Apache() { Stop(); }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // This is the DocumentRoot: a resource at /digest/x is stored as digest/x below it.
    fs::path Files() const { return dir_.path() / "dav"; }

  private:
    Apache() = default;
    // Does nothing without a child, so Start() may call it after a failed attempt and the
    // destructor may call it again.
    void Stop() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        // Allows up to 100 waits of 20 ms, about two seconds, for an orderly end.
        for (int i = 0; i < 100 && waitpid(pid_, nullptr, WNOHANG) == 0; ++i) usleep(20000);
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    TestDir dir_;
    uint16_t port_ = 0;
    // Values of 0 or below mean there is no child to stop.
    pid_t pid_ = -1;
};

}  // namespace app::common::dav_testing
