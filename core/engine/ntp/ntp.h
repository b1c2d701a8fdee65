#pragma once

// The core's corrected clock: the system time plus an offset measured against an NTP server. The
// service measures the offset when it starts and then once per interval, through the default
// dialer or a named proxy, and can also write the server's time into the system clock. At most one
// service runs; each configuration load replaces it (ReCreateNTPService).
//
// Each configuration load also installs Now as the clock of both TLS stacks (certificate checks,
// the REALITY session id) and of simple-obfs's TLS hello (InstallClock).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/component/proxydialer/proxydialer.h"
#include "core/engine/constant/tunnel.h"

namespace core::ntp {

using TimePoint = std::chrono::system_clock::time_point;

// The system time plus the clock offset (the system time itself while the offset is zero).
TimePoint Now();
// Makes Now the clock of certificate checks and time-stamped handshakes.
void InstallClock();
// The offset: positive when the server's clock is ahead of the system's. Read and written
// atomically; zero means no correction.
void SetOffset(std::chrono::nanoseconds offset);
std::chrono::nanoseconds Offset();

// What one exchange measured.
struct Response {
    std::chrono::nanoseconds ClockOffset{0};
    TimePoint Time;  // the server's transmit time
};

// Reads a server's reply to the request that carried the transmit stamp sent; t1 and t4: when the
// request left and when the reply came.
Result<Response> ParseReply(std::span<const uint8_t> reply, std::span<const uint8_t, 8> sent, TimePoint t1,
                            TimePoint t4);

class Service : public std::enable_shared_from_this<Service> {
  public:
    // interval: the time between two updates (whole minutes when made by ReCreateNTPService).
    Service(net::SocksAddr server, proxydialer::DestinationDialerPtr dialer,
            std::chrono::nanoseconds interval, bool syncSystemTime);

    // Logs the start and runs the update loop as a task of its own.
    void Start();
    // Logs the stop and cancels the loop, which ends after any exchange in progress and then drops
    // the offset, unless another service has been made current meanwhile.
    void Stop();

  private:
    runtime::Task<void> loop();
    runtime::Task<Error> update();
    runtime::Task<Result<Response>> exchange();

    const net::SocksAddr server_;
    const proxydialer::DestinationDialerPtr dialer_;
    const std::chrono::nanoseconds interval_;
    runtime::ContextPtr ctx_;
    runtime::CancelFunc cancel_;
    bool syncSystemTime_;  // read and cleared by the loop task only
    uint64_t generation_ = 0;
};
using ServicePtr = std::shared_ptr<Service>;

// Stops the current service and, when server is not empty and the interval (minutes) is positive,
// makes and starts a new one that dials server ("host:port") through the proxy named dialerProxy in
// the tunnel's proxy table, or directly when it is empty.
void ReCreateNTPService(std::string server, int64_t interval, std::string dialerProxy,
                        constant::TunnelPtr tunnel, bool syncSystemTime);

// Writes a UTC time into the system clock. Tests replace it (null restores the platform's).
using SystemTimeWriter = std::function<Error(TimePoint utc)>;
void SetSystemTimeWriterForTest(SystemTimeWriter writer);

}  // namespace core::ntp
