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
                "LogLevel DEBUG1\nMaxStartups 100\n",
                s->port_, dir.string(), options.passwordAuthentication ? "yes" : "no");
        }
        auto p = Process::Start({bin, "-D", "-e", "-f", (dir / "sshd_config").string()}, (dir / "sshd.log").string());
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
