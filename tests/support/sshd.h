#pragma once

// Debian's sshd as a test peer: started in the foreground on 127.0.0.1 with a host key, an
// authorized_keys file and a configuration of its own in a temporary directory. It runs as root
// (its privilege separation needs it); Start fails, for the caller to skip, without root or sshd
// (or, for a password, without a mount namespace).

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "tests/support/peer.h"

namespace tests::support {

struct SshKeyFiles {
    std::filesystem::path privatePath;
    std::string privateText;  // the key file's content
    std::string publicLine;   // authorized-keys form
};

// A fresh key made by ssh-keygen in dir ("ed25519", "rsa", "ecdsa"), encrypted when passphrase is
// non-empty.
core::Result<SshKeyFiles> MakeSshKey(const std::filesystem::path& dir, const std::string& name,
                                     const std::string& type = "ed25519", const std::string& passphrase = "");

class Sshd {
  public:
    struct Options {
        std::vector<std::string> authorizedKeys;
        // When set, root's password for this sshd only: it runs in a mount namespace of its own
        // where /etc/shadow is a copy with this password, so no account of the system changes.
        std::string rootPassword;
    };
    static core::Result<std::unique_ptr<Sshd>> Start(const Options& options);

    uint16_t Port() const { return port_; }
    // The host key in authorized-keys form ("ssh-ed25519 AAAA...").
    const std::string& HostKeyLine() const { return hostKey_.publicLine; }
    // What sshd has logged so far.
    std::string Log() const;
    // How many logins it has logged ("Accepted ...").
    int Logins() const;
    // Waits until at least n logins are logged.
    bool WaitLogins(int n) const;
    // Kills every process sshd forked for its connections; the listener stays.
    void KillConnections();

  private:
    Sshd() = default;
    TempDir dir_;
    uint16_t port_ = 0;
    SshKeyFiles hostKey_;
    Process process_;
};

}  // namespace tests::support
