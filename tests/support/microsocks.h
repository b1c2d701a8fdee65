#pragma once

// Debian's microsocks as a test peer (a SOCKS5 server without authentication), on the shape of any
// server program that listens on one TCP port of 127.0.0.1: Stop kills it and Start brings it back
// on the same port, so that tests can take an upstream away and return it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/peer.h"

namespace tests::support {

class PortPeer {
  public:
    // The program's command line for a port.
    using Argv = std::function<std::vector<std::string>(uint16_t port)>;

    // A port that another process takes in between makes the program exit; the next one is tried.
    static core::Result<std::unique_ptr<PortPeer>> Launch(std::string name, Argv argv) {
        auto peer = std::unique_ptr<PortPeer>(new PortPeer(std::move(name), std::move(argv)));
        for (int attempt = 0; attempt < 5; ++attempt) {
            peer->port_ = FreePort();
            if (!peer->Start()) return peer;
        }
        return core::errors::New(peer->name_ + " did not start; see " + peer->log());
    }

    ~PortPeer() { Stop(); }
    PortPeer(const PortPeer&) = delete;
    PortPeer& operator=(const PortPeer&) = delete;

    // Starts the program on its port again (after Stop); fails when it does not listen there.
    core::Error Start() {
        if (process_.Running()) return {};
        // A killed server's port may be refused to its successor for a moment; try a few times.
        for (int attempt = 0; attempt < 20; ++attempt) {
            core::Result<Process> p = Process::Start(argv_(port_), log());
            if (!p) return p.Err();
            if (p->WaitListening(port_)) {
                process_ = std::move(*p);
                return {};
            }
            p->Stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return core::errors::New(name_ + " did not listen on " + std::to_string(port_) + "; see " + log());
    }

    // Kills the program; its port refuses connections when this returns.
    void Stop() { process_.Stop(); }

    uint16_t Port() const { return port_; }
    pid_t Pid() const { return process_.Pid(); }
    const std::string& Name() const { return name_; }

  private:
    PortPeer(std::string name, Argv argv) : name_(std::move(name)), argv_(std::move(argv)) {}
    std::string log() const { return (dir_.Path() / (name_ + ".log")).string(); }

    std::string name_;
    Argv argv_;
    TempDir dir_;
    uint16_t port_ = 0;
    Process process_;
};

// Why microsocks cannot run here; empty when it can.
inline std::string MicrosocksUnsupported() {
    return FindProgram("microsocks").empty() ? "microsocks is not installed" : std::string();
}

inline core::Result<std::unique_ptr<PortPeer>> StartMicrosocks() {
    const std::string program = FindProgram("microsocks");
    if (program.empty()) return core::errors::New(MicrosocksUnsupported());
    return PortPeer::Launch("microsocks", [program](uint16_t port) {
        return std::vector<std::string>{program, "-i", "127.0.0.1", "-p", std::to_string(port)};
    });
}

}  // namespace tests::support
