// A hostile server's answers through the client's reply reader, for each kind of method: the first
// input byte picks it, the rest is what the server sends.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/transport/shadowsocks/method/method.h"
#include "tests/support/replay_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace core;
    // Built once and shared by all inputs, so no key is derived again for each run.
    static const std::vector<ssmethod::MethodPtr> methods = [] {
        const std::string key16 = base64::Encode(base64::Encoding::kStd, std::string(16, 'k'));
        const std::string key32 = base64::Encode(base64::Encoding::kStd, std::string(32, 'k'));
        std::vector<ssmethod::MethodPtr> m;
        // A constant time keeps runs repeatable: the same input meets the same clock whenever it
        // is replayed.
        ssmethod::Clock fixed = [] { return int64_t(1700000000); };
        const std::pair<const char*, std::string> named[] = {
            {"none", ""},
            {"aes-128-gcm", "pw"},
            {"chacha20-ietf-poly1305", "pw"},
            {"2022-blake3-aes-128-gcm", key16},
            {"2022-blake3-chacha20-poly1305", key32},
            {"aes-128-ctr", "pw"},
            {"chacha20-ietf", "pw"},
            {"rc4-md5", "pw"},
        };
        for (const auto& [name, password] : named) {
            if (auto method = ssmethod::CreateMethod(name, {password, fixed})) m.push_back(*method);
        }
        return m;
    }();
    // Both the choice of method and the size - 1 below need at least one byte.
    if (size < 1 || methods.empty()) return 0;
    // With all eight methods built, the low three bits choose the method and the top bit, tested
    // below, the way of dialing. For example, 0x83 is 131, which leaves 3: the 2022 AES method,
    // dialed early.
    const ssmethod::MethodPtr& method = methods[data[0] % methods.size()];
    auto replay = std::make_shared<tests::support::ReplayConn>(std::span(data + 1, size - 1));
    runtime::RunSync([&]() -> runtime::Task<void> {
        net::ConnPtr c;
        if (data[0] & 0x80) {
            // An early dial sends its request only with a write, so one byte is written before the
            // replies are read.
            c = method->DialEarlyConn(replay, socks5::ParseAddr("example.test:443"));
            (void)co_await c->Write(std::span(data, 1));
        } else {
            auto dialed = co_await method->DialConn(replay, socks5::ParseAddr("example.test:443"));
            if (!dialed) co_return;
            c = *dialed;
        }
        uint8_t b[2048];
        // Ends only on an error, so the replayed connection has to report one once its input is
        // used up.
        for (;;) {
            if ((co_await c->Read(b)).err) break;
        }
    });
    return 0;
}
