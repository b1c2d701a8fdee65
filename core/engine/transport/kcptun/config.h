#pragma once

// The KCP tunnel's settings, light enough for the configuration records that carry them.

#include <string>

#include "core/engine/common/errors/errors.h"

namespace core::kcptun {

// The pre-shared key used when `key` is empty.
inline constexpr const char* kDefaultKey = "dusk harbor 42";

struct Config {
    std::string Key, Crypt, Mode;
    int Conn = 0, AutoExpire = 0, ScavengeTTL = 0, MTU = 0, RateLimit = 0, SndWnd = 0, RcvWnd = 0,
        DataShard = 0, ParityShard = 0, DSCP = 0;
    bool NoComp = false, AckNodelay = false;
    int NoDelay = 0, Interval = 0, Resend = 0, NoCongestion = 0, SockBuf = 0, SmuxVer = 0, SmuxBuf = 0,
        FrameSize = 0, StreamBuf = 0, KeepAlive = 0;

    // Zero values take their defaults, then the mode's preset; logs the warnings of odd settings.
    void FillDefaults();
    // Settings the tunnel cannot run: `conn` outside 1..65535 (after the defaults).
    Error Validate() const;
    friend bool operator==(const Config&, const Config&) = default;
};

}  // namespace core::kcptun
