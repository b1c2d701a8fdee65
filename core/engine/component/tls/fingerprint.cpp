#include "core/engine/component/tls/fingerprint.h"

#include <map>
#include <mutex>

#include "core/engine/common/crypto/crypto.h"
#include "core/engine/log/log.h"

namespace core::tls {

namespace {

const std::map<std::string, ClientHelloID>& Table() {
    static const std::map<std::string, ClientHelloID> table = [] {
        // "randomized": one seed per process; always TLS 1.3, never P-256 as the first share.
        auto weights = std::make_shared<Weights>(DefaultWeights());
        weights->TLSVersMax_Set_VersionTLS13 = 1.0;
        weights->FirstKeyShare_Set_CurveP256 = 0.0;
        uint64_t seed;
        crypto::RandomBytes({reinterpret_cast<uint8_t*>(&seed), sizeof seed});
        ClientHelloID randomized = HelloRandomized;
        randomized.Seed = seed;
        randomized.Weights = weights;
        return std::map<std::string, ClientHelloID>{
            {"chrome", HelloChrome_133},
            {"firefox", HelloFirefox_120},
            {"safari", HelloSafari_16_0},
            {"ios", HelloIOS_14},
            {"android", HelloAndroid_11_OkHttp},
            {"edge", HelloEdge_85},
            {"360", Hello360_7_5},
            {"qq", HelloQQ_11_1},
            {"chrome120", HelloChrome_120},
            {"firefox120", HelloFirefox_120},
            {"safari16", HelloSafari_16_0},
            {"chrome_psk", HelloChrome_100_PSK},
            {"chrome_psk_shuffle", HelloChrome_106_Shuffle},
            {"chrome_padding_psk_shuffle", HelloChrome_114_Padding_PSK_Shuf},
            {"chrome_pq", HelloChrome_115_PQ},
            {"chrome_pq_psk", HelloChrome_115_PQ_PSK},
            {"randomized", randomized},
        };
    }();
    return table;
}

}  // namespace

std::string RandomFingerprintFor(unsigned draw) {
    // Weights 6, 3, 2, 1.
    draw %= 12;
    if (draw < 6) return "chrome";
    if (draw < 9) return "safari";
    if (draw < 11) return "ios";
    return "firefox";
}

std::pair<ClientHelloID, bool> GetFingerprint(const std::string& name) {
    if (name.empty() || name == "none") return {{}, false};
    if (name == "random") {
        static const std::pair<ClientHelloID, bool> chosen = [] {
            uint32_t draw;
            crypto::RandomBytes({reinterpret_cast<uint8_t*>(&draw), sizeof draw});
            std::string picked = RandomFingerprintFor(draw % 12);
            log::Debugln("initial random HelloID:%s", picked);
            auto it = Table().find(picked);
            if (it == Table().end()) {
                log::Warnln("error in initial random HelloID:%s", picked);
                return std::pair<ClientHelloID, bool>{{}, false};
            }
            return std::pair{it->second, true};
        }();
        if (chosen.second) log::Debugln("use initial random HelloID:%s", chosen.first.Client);
        return chosen;
    }
    auto it = Table().find(name);
    if (it == Table().end()) {
        log::Warnln("wrong clientFingerprint:%s", name);
        return {{}, false};
    }
    log::Debugln("use specified fingerprint:%s", it->second.Client);
    return {it->second, true};
}

}  // namespace core::tls
