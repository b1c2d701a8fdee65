#pragma once

// A coordination-server stand-in for the tailnet node's tests, speaking the project's wire (HTTP/1.1
// and JSON): POST /machine/register takes the node key and an auth key and hands out a token;
// POST /machine/map, with that token, answers the network map: the node's addresses, the peers and
// the DNS settings set here. It listens on 127.0.0.1 in the namespace of the thread that makes it.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace tests::tailscale {

struct Registration {
    std::string nodeKey, authKey, hostname, clientVersion;
    bool ephemeral = false, noLogs = false;
};

class ControlStandIn {
  public:
    // Registrations with another auth key are refused; an empty one refuses every registration
    // and answers with a login URL instead.
    explicit ControlStandIn(std::string authKey);
    ~ControlStandIn();
    ControlStandIn(const ControlStandIn&) = delete;
    ControlStandIn& operator=(const ControlStandIn&) = delete;

    std::string URL() const;
    // The node's addresses, the peers (objects of the map's "peers" list) and the "dns" object.
    void SetSelf(std::vector<std::string> addresses, std::string domain);
    void SetPeers(nlohmann::json peers);
    void SetDNS(nlohmann::json dns);
    // The map's "relays" list and the node's home relay.
    void SetRelays(nlohmann::json relays, std::string home);
    // The next answers to register or map requests, verbatim (status, body).
    void SetRawAnswer(std::string path, int status, std::string body);

    std::vector<Registration> Registrations() const;
    int MapRequests() const;
    // The endpoints of the last map request.
    std::vector<std::string> ReportedEndpoints() const;
    // Everything the node sent, for checks that a secret did not leak where it must not.
    std::string Received() const;

  private:
    void serve();
    std::pair<int, std::string> answer(const std::string& path, const std::string& auth, const std::string& body);

    std::string authKey_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    std::vector<std::string> self_{"100.64.0.2/32", "fd7a:115c:a1e0::2/128"};
    std::string domain_ = "tail.test";
    nlohmann::json peers_ = nlohmann::json::array(), dns_ = nlohmann::json::object();
    nlohmann::json relays_ = nlohmann::json::array();
    std::string home_;
    std::vector<std::pair<std::string, std::pair<int, std::string>>> raw_;
    std::vector<Registration> registrations_;
    std::vector<std::string> tokens_;
    int maps_ = 0;
    std::vector<std::string> endpoints_;
    std::string received_;
};

}  // namespace tests::tailscale
