#pragma once

// The gtest fixture of the OpenVPN tests: the server of openvpn.h, with the test's own loops in
// the client namespace, and an HTTP/1.0 fetch of its page.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/runtime.h"
#include "tests/support/netns/netns.h"
#include "tests/support/openvpn/openvpn.h"

namespace tests::openvpn {

class ServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (std::string why = Server::Unsupported(); !why.empty()) GTEST_SKIP() << why;
        server_ = std::make_unique<Server>();
        // The loops start again in the client namespace.
        core::runtime::Shutdown();
        enter_ = std::make_unique<netns::ScopedEnter>(server_->Topology().Client());
    }
    void TearDown() override {
        if (enter_) {
            core::runtime::Shutdown();
            enter_.reset();
        }
        server_.reset();
    }
    std::unique_ptr<Server> server_;
    std::unique_ptr<netns::ScopedEnter> enter_;
};

// GET /index.html over c; the body, or empty when no header ended.
inline core::runtime::Task<std::string> HttpGet(core::net::ConnPtr c, std::string host) {
    const std::string req = "GET /index.html HTTP/1.0\r\nHost: " + host + "\r\n\r\n";
    co_await c->Write({reinterpret_cast<const uint8_t*>(req.data()), req.size()});
    std::string all;
    std::vector<uint8_t> buf(16384);
    for (;;) {
        core::net::IoResult r = co_await c->Read(buf);
        all.append(reinterpret_cast<char*>(buf.data()), r.n);
        if (r.err) break;
    }
    const size_t body = all.find("\r\n\r\n");
    co_return body == std::string::npos ? std::string() : all.substr(body + 4);
}

}  // namespace tests::openvpn
