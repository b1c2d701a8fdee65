// The tests' CONNECT-IP server for scripts/bench/masque: a network namespace NAME with a TUN device
// "mq0" at 10.77.0.1/24, and the server over HTTP/2 or HTTP/3 on 127.0.0.1 passing each tunnel's
// packets to it, so that whatever listens in the namespace answers the client at 10.77.0.2.
//
//   masque_bench_server NAME h2|h3
//
// Prints "port P", "private-key K" (the client's key), "public-key K" (the server's) and "ready",
// then serves until its standard input closes, and removes the namespace.

#include <unistd.h>

#include <cstdio>
#include <exception>
#include <string>

#include "core/engine/common/runtime/runtime.h"
#include "tests/support/masque/connect_ip_server.h"
#include "tests/support/netns/netns.h"

int main(int argc, char** argv) {
    if (argc != 3 || (std::string(argv[2]) != "h2" && std::string(argv[2]) != "h3")) {
        std::fprintf(stderr, "usage: %s NAME h2|h3\n", argv[0]);
        return 2;
    }
    if (std::string why = tests::netns::Unsupported(); !why.empty()) {
        std::fprintf(stderr, "no namespaces: %s\n", why.c_str());
        return 1;
    }
    int tun = -1;
    try {
        tests::netns::Namespace ns(argv[1]);
        core::Result<int> opened = tests::support::OpenTunIn(ns, "mq0", "10.77.0.1/24");
        if (!opened) {
            std::fprintf(stderr, "no TUN device: %s\n", opened.Err().Message().c_str());
            return 1;
        }
        tun = *opened;

        const tests::support::MasqueIdentities ids = tests::support::NewMasqueIdentities();
        tests::support::ConnectIpServerOptions o;
        o.certPem = ids.serverCertPem;
        o.keyPem = ids.serverKeyPem;
        o.port = [tun] { return tests::support::NewTunPort(tun); };
        o.http3 = std::string(argv[2]) == "h3";
        {
            tests::support::ConnectIpServer server(o);
            std::printf("port %u\nprivate-key %s\npublic-key %s\nready\n", unsigned(server.Port()),
                        ids.client.privateKey.c_str(), ids.server.publicKey.c_str());
            std::fflush(stdout);
            char c;
            while (::read(0, &c, 1) > 0) {
            }
        }
        ::close(tun);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    core::runtime::Shutdown();
    return 0;
}
