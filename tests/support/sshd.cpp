#include "tests/support/sshd.h"

#include <signal.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace tests::support {

namespace {

std::string fileText(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Every process below pid, deepest first.
void descendants(pid_t pid, std::vector<pid_t>& out) {
    std::ifstream children(fmt::format("/proc/{0}/task/{0}/children", pid));
    pid_t child;
    while (children >> child) {
        descendants(child, out);
        out.push_back(child);
    }
}

// /etc/shadow with root's password replaced by a SHA-512 crypt of password.
core::Result<std::string> shadowWithRootPassword(const std::string& password) {
    FILE* p = ::popen(("openssl passwd -6 '" + password + "'").c_str(), "r");
    if (!p) return core::errors::New("openssl passwd did not run");
    char buf[256];
    std::string hash;
    while (size_t n = fread(buf, 1, sizeof buf, p)) hash.append(buf, n);
    if (::pclose(p) != 0 || hash.empty()) return core::errors::New("openssl passwd failed");
    while (!hash.empty() && hash.back() == '\n') hash.pop_back();
    std::istringstream in(fileText("/etc/shadow"));
    std::string out, line;
    while (std::getline(in, line)) {
        if (line.rfind("root:", 0) == 0) {
            const size_t end = line.find(':', 5);
            line = "root:" + hash + (end == std::string::npos ? "" : line.substr(end));
        }
        out += line + "\n";
    }
    return out;
}

}  // namespace

core::Result<SshKeyFiles> MakeSshKey(const std::filesystem::path& dir, const std::string& name,
                                     const std::string& type, const std::string& passphrase) {
    const std::string keygen = FindProgram("ssh-keygen");
    if (keygen.empty()) return core::errors::New("ssh-keygen is not installed");
    SshKeyFiles k;
    k.privatePath = dir / name;
    std::filesystem::remove(k.privatePath);
    std::filesystem::remove(k.privatePath.string() + ".pub");
    if (Run({keygen, "-q", "-t", type, "-N", passphrase, "-C", name, "-f", k.privatePath.string()}) != 0)
        return core::errors::New("ssh-keygen failed");
    k.privateText = fileText(k.privatePath);
    k.publicLine = fileText(k.privatePath.string() + ".pub");
    while (!k.publicLine.empty() && (k.publicLine.back() == '\n' || k.publicLine.back() == '\r'))
        k.publicLine.pop_back();
    return k;
}

core::Result<std::unique_ptr<Sshd>> Sshd::Start(const Options& options) {
    const std::string bin = "/usr/sbin/sshd";
    if (!std::filesystem::exists(bin)) return core::errors::New("sshd is not installed (openssh-server)");
    if (::geteuid() != 0) return core::errors::New("sshd needs root here");
    std::unique_ptr<Sshd> s(new Sshd());
    const auto& dir = s->dir_.Path();
    // The peer reads these as root; the directory only has to be reachable.
    std::filesystem::permissions(dir, std::filesystem::perms(0755));
    auto host = MakeSshKey(dir, "host_ed25519");
    if (!host) return host.Err();
    s->hostKey_ = std::move(*host);
    {
        std::ofstream keys(dir / "authorized_keys", std::ios::trunc);
        for (const std::string& k : options.authorizedKeys) keys << k << "\n";
    }
    std::vector<std::string> argv = {bin, "-D", "-e", "-f", (dir / "sshd_config").string()};
    if (!options.rootPassword.empty()) {
        auto shadow = shadowWithRootPassword(options.rootPassword);
        if (!shadow) return shadow.Err();
        {
            std::ofstream out(dir / "shadow", std::ios::trunc);
            out << *shadow;
        }
        std::filesystem::permissions(dir / "shadow", std::filesystem::perms(0600));
        const std::string unshare = FindProgram("unshare");
        if (unshare.empty()) return core::errors::New("unshare is not installed");
        if (Run({unshare, "-m", "--propagation", "private", "true"}) != 0)
            return core::errors::New("no mount namespace here for a password of sshd's own");
        argv = {unshare,
                "-m",
                "--propagation",
                "private",
                "sh",
                "-c",
                "mount --bind \"$0\" /etc/shadow && exec \"$@\"",
                (dir / "shadow").string(),
                bin,
                "-D",
                "-e",
                "-f",
                (dir / "sshd_config").string()};
    }
    // sshd refuses to start without its privilege-separation directory, which its service makes.
    std::error_code ec;
    std::filesystem::create_directories("/run/sshd", ec);
    for (int attempt = 0; attempt < 5; ++attempt) {
        s->port_ = FreePort();
        {
            std::ofstream conf(dir / "sshd_config", std::ios::trunc);
            conf << fmt::format(
                "Port {0}\nListenAddress 127.0.0.1\nHostKey {1}/host_ed25519\nPidFile none\nUsePAM no\n"
                "StrictModes no\nPermitRootLogin yes\nAuthorizedKeysFile {1}/authorized_keys\n"
                "PasswordAuthentication {2}\nKbdInteractiveAuthentication no\nAllowTcpForwarding yes\n"
                "LogLevel DEBUG1\nMaxStartups 100\nPermitTTY no\nX11Forwarding no\nForceCommand /bin/false\n",
                s->port_, dir.string(), options.rootPassword.empty() ? "no" : "yes");
        }
        auto p = Process::Start(argv, (dir / "sshd.log").string());
        if (!p) return p.Err();
        s->process_ = std::move(*p);
        if (s->process_.WaitListening(s->port_, std::chrono::seconds(30))) return s;
        s->process_.Stop();
    }
    return core::errors::New("sshd did not start: " + fileText(dir / "sshd.log"));
}

std::string Sshd::Log() const { return fileText(dir_.Path() / "sshd.log"); }

int Sshd::Logins() const {
    const std::string log = Log();
    int n = 0;
    for (const char* line : {"Accepted publickey for ", "Accepted password for "}) {
        for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) n++;
    }
    return n;
}

bool Sshd::WaitLogins(int n) const {
    for (int i = 0; i < 60000; i++) {
        if (Logins() >= n) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

void Sshd::KillConnections() {
    std::vector<pid_t> pids;
    descendants(process_.Pid(), pids);
    for (pid_t p : pids) ::kill(p, SIGKILL);
}

}  // namespace tests::support
