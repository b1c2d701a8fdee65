#pragma once

// TLSMirror: a hidden stream inside a genuine TLS connection (the carrier) that a TLS client holds
// with a real site. Client and server sit on the carrier's path, relay its records unchanged and
// slip sealed records of their own between them, which the peer takes out again; the real TLS
// endpoints never see them. The server side mirrors every accepted connection to the site; the
// client runs the carrier's TLS client in-process and keeps it busy with ordinary requests.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engine/common/net/conn.h"
#include "core/engine/common/runtime/context.h"
#include "core/engine/component/ech/ech.h"

namespace core::tlsmirror {

using runtime::Task;
using Bytes = std::vector<uint8_t>;

struct TimeSpec {
    uint64_t BaseNanoseconds = 0;
    uint64_t UniformRandomMultiplierNanoseconds = 0;
    // The base plus a uniform draw in [0, multiplier) from the secure random source.
    Result<std::chrono::nanoseconds> Duration() const;
};

struct TransportLayerPadding {
    bool Enabled = false;
};

struct ConnectionEnrolment {
    std::string PrimaryIngressOutbound;  // carried, not interpreted
    std::string PrimaryEgressOutbound;
};

struct TrafficHeader {
    std::string Name, Value;
    std::vector<std::string> Values;
};

struct TrafficTransferCandidate {
    int32_t Weight = 0;
    int GotoLocation = 0;
};

struct TrafficStep {
    std::string Name, Host, Path, Method;
    std::vector<TrafficHeader> Headers;
    std::vector<TrafficTransferCandidate> NextStep;
    bool ConnectionReady = false;
    bool ConnectionRecallExit = false;
    TimeSpec WaitTime;
    bool H2DoNotWaitForDownloadFinish = false;
};

struct TrafficGenerator {
    std::vector<TrafficStep> Steps;
};

// The settings both sides share; PrimaryKey is the user's secret (standard base64 of 32 bytes).
struct Config {
    std::string PrimaryKey;
    std::vector<uint16_t> ExplicitNonceCipherSuites;
    tlsmirror::TimeSpec DeferInstanceDerivedWrite;
    tlsmirror::TransportLayerPadding TransportLayerPadding;
    std::optional<tlsmirror::ConnectionEnrolment> ConnectionEnrolment;
    bool SequenceWatermarkingEnabled = false;
    std::optional<tlsmirror::TrafficGenerator> EmbeddedTrafficGenerator;  // client only
};

using EnrollmentDialer = std::function<Task<Result<net::ConnPtr>>(runtime::ContextPtr ctx,
                                                                  std::string network, std::string address)>;

struct ClientConfig : Config {
    std::string ServerName;
    bool SkipCertVerify = false;
    std::string NameCertVerify;
    std::vector<std::string> ALPN;
    std::string Fingerprint;
    std::string Certificate, PrivateKey;
    std::string ClientFingerprint;
    std::string ForwardAddressHint;
    ech::ConfigPtr ECH;
    tlsmirror::EnrollmentDialer EnrollmentDialer;
};

// "missing tlsmirror primary key" or "tlsmirror primary key must be standard base64 and decode to
// 32 bytes".
Result<Bytes> DecodePrimaryKey(const std::string& text);

// The carrier over conn and the hidden stream inside it. ctx bounds the handshake, readiness and
// enrolment, not the stream's life. On failure before the carrier starts conn stays the caller's;
// later failures close it.
Task<Result<net::ConnPtr>> Dial(runtime::ContextPtr ctx, net::ConnPtr conn, ClientConfig config);

// Mirrors the client's connection to dest and gives the hidden stream once the client's first
// hidden record came. A bad key closes both streams.
Task<Result<net::ConnPtr>> ServeConnReady(runtime::ContextPtr ctx, net::ConnPtr client, net::ConnPtr dest,
                                          Config config);

// The enrolment control host derived from the primary key (65 characters).
Result<std::string> ServerIdentifierHost(const Bytes& primaryKey);

// Serves enrolment requests (HTTP/2 with prior knowledge) on conn until it ends.
Task<Error> ServeEnrollmentControlConnection(runtime::ContextPtr ctx, net::ConnPtr conn,
                                             std::string primaryKey);

// Texts callers and tests compare with.
extern const Error ErrEnrollmentFailed;  // "tlsmirror: connection enrollment failed"

}  // namespace core::tlsmirror
