/*
 * A small HTTP server on a thread of its own that takes one connection at a time, reads one
 * request, answers it and closes. Tests set the network's contents from their thread, and answer()
 * builds replies from them under the same mutex, so a change shows in the next map reply. A client
 * registers first and gets a token, which its map requests must carry. What clients sent is kept
 * for the tests to read back.
 */
#include "tests/support/tailscale/standin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace tests::tailscale {

namespace {

using json = nlohmann::json;

// The parameter is unsigned char because std::tolower is undefined for negative values, which a
// plain char may hold.
std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

// The name must be given in lower case, since only the head is lowered. Each header line is found
// by the line break before it, and the last one must still end in its own, so callers pass the
// head with that included.
std::string Header(const std::string& head, const std::string& name) {
    const std::string lower = Lower(head);
    const size_t at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) return "";
    // The 3 covers the line break and the colon: content-length has 14 letters, so its value
    // starts 17 past the match.
    size_t from = at + 3 + name.size();
    const size_t end = head.find("\r\n", from);
    while (from < end && head[from] == ' ') ++from;
    return head.substr(from, end - from);
}

}  // namespace

ControlStandIn::ControlStandIn(std::string authKey) : authKey_(std::move(authKey)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed socket() ends up here too, because bind refuses a descriptor of -1.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
        throw std::runtime_error("control stand-in: cannot listen");
    }
    // The port was left at 0 for the system to choose, so it is read back before the thread starts
    // and before URL() can be asked.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
}

ControlStandIn::~ControlStandIn() {
    // Set before the shutdown, so that when accept4 fails because of it, the thread finds the flag
    // and returns.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    // Waits for a request in progress, which may hold the thread for as long as its poll timeout.
    thread_.join();
    ::close(fd_);
}

std::string ControlStandIn::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ControlStandIn::SetSelf(std::vector<std::string> addresses, std::string domain) {
    std::lock_guard lock(mu_);
    self_ = std::move(addresses);
    domain_ = std::move(domain);
}
void ControlStandIn::SetPeers(json peers) {
    std::lock_guard lock(mu_);
    peers_ = std::move(peers);
}
void ControlStandIn::SetDNS(json dns) {
    std::lock_guard lock(mu_);
    dns_ = std::move(dns);
}
void ControlStandIn::SetRelays(json relays, std::string home) {
    std::lock_guard lock(mu_);
    relays_ = std::move(relays);
    home_ = std::move(home);
}
void ControlStandIn::SetRawAnswer(std::string path, int status, std::string body) {
    std::lock_guard lock(mu_);
    // Each entry serves one request to its path and is then gone; several for the same path are
    // used in the order they were added.
    raw_.push_back({std::move(path), {status, std::move(body)}});
}
std::vector<Registration> ControlStandIn::Registrations() const {
    std::lock_guard lock(mu_);
    return registrations_;
}
int ControlStandIn::MapRequests() const {
    std::lock_guard lock(mu_);
    return maps_;
}
std::vector<std::string> ControlStandIn::ReportedEndpoints() const {
    std::lock_guard lock(mu_);
    return endpoints_;
}
std::string ControlStandIn::Received() const {
    std::lock_guard lock(mu_);
    return received_;
}

std::pair<int, std::string> ControlStandIn::answer(const std::string& path, const std::string& auth,
                                                   const std::string& body) {
    std::lock_guard lock(mu_);
    // Looked up before the body is parsed, so a request answered this way adds no registration and
    // does not count as a map request.
    for (auto it = raw_.begin(); it != raw_.end(); ++it) {
        if (it->first == path) {
            auto a = it->second;
            raw_.erase(it);
            return a;
        }
    }
    // Parsing without exceptions: malformed text gives a discarded value, which is not an object
    // and so gets the 400.
    json req = json::parse(body, nullptr, false);
    if (!req.is_object()) return {400, R"({"error":"bad request"})"};
    auto text = [](const json& j, const char* k) {
        return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string();
    };
    const json info = req.value("hostinfo", json::object());
    if (path == "/machine/register") {
        Registration r{text(req, "node_key"), text(req, "auth_key"), text(info, "hostname"),
                       text(info, "client_version"), req.value("ephemeral", false),
                       info.value("no_logs_no_support", false)};
        // Recorded before the key is checked, so tests see refused attempts as well.
        registrations_.push_back(r);
        // With no key on either side the reply is still 200, but unauthorized and with a login
        // address, as for a user who must sign in by browser.
        if (authKey_.empty() || r.authKey.empty()) {
            return {200, json{{"authorized", false}, {"auth_url", "http://127.0.0.1/login/1"}}.dump()};
        }
        if (r.authKey != authKey_) return {403, R"({"error":"invalid auth key"})"};
        const std::string token = "tok" + std::to_string(tokens_.size() + 1);
        // Stored before the reply is built, so both numbers agree: the first registration gets
        // tok1 and n1. Earlier tokens stay valid.
        tokens_.push_back(token);
        return {200, json{{"authorized", true}, {"node_id", "n" + std::to_string(tokens_.size())}, {"token", token}}.dump()};
    }
    if (path == "/machine/map") {
        ++maps_;
        // rfind from position 0 tests for the prefix, whose 7 characters are then cut off. Without
        // it the token is empty and matches none that was issued.
        const std::string token = auth.rfind("Bearer ", 0) == 0 ? auth.substr(7) : "";
        if (std::find(tokens_.begin(), tokens_.end(), token) == tokens_.end()) {
            return {401, R"({"error":"unknown node"})"};
        }
        // Replaced, not added to: the list holds what the latest accepted map request reported,
        // and is empty if that named none.
        endpoints_.clear();
        if (req.contains("endpoints") && req["endpoints"].is_array()) {
            for (const json& e : req["endpoints"]) {
                if (e.is_string()) endpoints_.push_back(e.get<std::string>());
            }
        }
        // A hostname of Box with the domain tail.test gives the name box.tail.test. with its
        // closing dot.
        const std::string host = Lower(text(info, "hostname"));
        json m{{"self", {{"name", host + "." + domain_ + "."}, {"addresses", self_}, {"home_relay", home_}}},
               {"relays", relays_},
               {"peers", peers_},
               {"dns", dns_}};
        return {200, m.dump()};
    }
    return {404, R"({"error":"not found"})"};
}

void ControlStandIn::serve() {
    while (!stop_) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
            if (stop_) return;
            continue;
        }
        std::string in;
        char buf[8192];
        size_t headEnd = std::string::npos, length = 0;
        for (;;) {
            pollfd p{c, POLLIN, 0};
            // The 10 seconds apply to each wait for data, not to the whole request.
            if (::poll(&p, 1, 10000) <= 0) break;
            ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            in.append(buf, size_t(n));
            if (headEnd == std::string::npos) {
                headEnd = in.find("\r\n\r\n");
                if (headEnd != std::string::npos) {
                    // Adding 2 keeps the line break of the last header, which Header needs to find
                    // its end. A missing length reads as 0, so the request is complete with its
                    // head.
                    length = std::strtoul(Header(in.substr(0, headEnd + 2), "content-length").c_str(), nullptr, 10);
                }
            }
            // The 4 is the blank line's bytes: a head ending at 100 with a length of 20 is
            // complete at 124 bytes.
            if (headEnd != std::string::npos && in.size() >= headEnd + 4 + length) break;
        }
        // A client that stops after its head still gets a reply, made from as much of the body as
        // came.
        if (headEnd != std::string::npos) {
            {
                std::lock_guard lock(mu_);
                // Kept whole, headers included, and before the reply is sent, so a client that has
                // its answer finds its request already here.
                received_ += in;
            }
            const std::string head = in.substr(0, headEnd + 2);
            const size_t sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
            // The path lies between the first two spaces: in "POST /machine/map HTTP/1.1" these
            // are at 4 and 17, which gives 12 characters from 5.
            const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
            auto [status, body] = answer(path, Header(head, "authorization"), in.substr(headEnd + 4, length));
            const std::string out = "HTTP/1.1 " + std::to_string(status) +
                                    " X\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body;
            size_t done = 0;
            while (done < out.size()) {
                // send may take only part, hence the loop. MSG_NOSIGNAL turns a vanished client
                // into an error here instead of a SIGPIPE that would end the test process.
                ssize_t n = ::send(c, out.data() + done, out.size() - done, MSG_NOSIGNAL);
                if (n <= 0) break;
                done += size_t(n);
            }
        }
        ::close(c);
    }
}

}  // namespace tests::tailscale
