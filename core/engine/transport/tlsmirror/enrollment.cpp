// Connection enrolment: the server registers each carrier under an identifier from the primary key
// and the carrier's randoms; the client asks over a second connection whether its carrier is there.

#include <map>

#include "core/engine/common/gofmt/gofmt.h"
#include "core/engine/common/runtime/task.h"
#include "core/engine/log/log.h"
#include "core/engine/transport/http2/http2.h"
#include "core/engine/transport/tlsmirror/internal.h"
#include "core/engine/transport/tlsmirror/traffic.h"

namespace core::tlsmirror {

const Error ErrEnrollmentFailed = errors::Sentinel("tlsmirror: connection enrollment failed");
const std::string_view kServerIdentifierLabel =
    ":connection-enrollment-server-identifier-av38NNGF-TJvRw7C3-p8KM8yKd";
const char kLoopbackKey = 0;
const char kEnrollmentBypassKey = 0;

namespace {

constexpr std::string_view kEnrollmentLabel = ":connection-enrollment-re78HQNM-CmpRnPbr-PNJVRMhu";
// One fixed pseudo-domain shared by every client and server; never resolved.
constexpr std::string_view kControlHostSuffix = ".connection-enrolment.tlsmirror.invalid";
static_assert(kControlHostSuffix.size() == 39);

Result<std::string> enrollmentIdentifier(ByteView primaryKey, ByteView clientRandom, ByteView serverRandom) {
    Result<trafficKey> k = deriveEncryptionKey(primaryKey, kEnrollmentLabel, clientRandom, serverRandom);
    if (!k) return k.Err();
    return std::string(k->key.begin(), k->key.end());
}

// Varints of at most 10 bytes.
Error readVarint(ByteView& data, uint64_t& v) {
    v = 0;
    for (int i = 0; i < 10; ++i) {
        if (data.empty()) return errors::ErrUnexpectedEOF;
        const uint8_t b = data[0];
        data = data.subspan(1);
        v |= uint64_t(b & 0x7f) << (7 * i);
        if (!(b & 0x80)) return Error();
    }
    return errors::New("tlsmirror: invalid protobuf varint");
}

Error readTag(ByteView& data, uint64_t& field, int& wire) {
    uint64_t tag;
    if (Error err = readVarint(data, tag)) return err;
    field = tag >> 3;
    wire = static_cast<int>(tag & 7);
    if (field == 0) return errors::New("tlsmirror: invalid protobuf field number");
    return Error();
}

Error skipN(ByteView& data, uint64_t n) {
    if (n > data.size()) return errors::ErrUnexpectedEOF;
    data = data.subspan(size_t(n));
    return Error();
}

Error skipProtoValue(ByteView& data, uint64_t field, int wire, int depth = 0) {
    switch (wire) {
        case 0: {
            uint64_t v;
            return readVarint(data, v);
        }
        case 1:
            return skipN(data, 8);
        case 2: {
            uint64_t n;
            if (Error err = readVarint(data, n)) return err;
            return skipN(data, n);
        }
        case 3: {
            // Nested groups are bounded so that a hostile body cannot exhaust the stack.
            if (depth > 64) return errors::New("tlsmirror: protobuf groups nested too deeply");
            for (;;) {
                uint64_t f;
                int w;
                if (Error err = readTag(data, f, w)) return err;
                if (w == 4) {
                    if (f != field) return errors::New("tlsmirror: mismatched protobuf end group");
                    return Error();
                }
                if (Error err = skipProtoValue(data, f, w, depth + 1)) return err;
            }
        }
        case 4:
            return errors::New("tlsmirror: unexpected protobuf end group");
        case 5:
            return skipN(data, 4);
        default:
            return gofmt::Errorf("tlsmirror: unsupported enrollment protobuf wire type %d", wire);
    }
}

void appendVarint(Bytes& out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<uint8_t>(v | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<uint8_t>(v));
}

std::string base32HexLower(ByteView data) {
    static constexpr char alphabet[] = "0123456789abcdefghijklmnopqrstuv";
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (uint8_t b : data) {
        acc = acc << 8 | b;
        bits += 8;
        while (bits >= 5) {
            out.push_back(alphabet[(acc >> (bits - 5)) & 31]);
            bits -= 5;
        }
    }
    if (bits > 0) out.push_back(alphabet[(acc << (5 - bits)) & 31]);
    return out;
}

struct registry {
    std::mutex mu;  // guards processors
    std::map<std::string, std::shared_ptr<enrollmentProcessor>> processors;
};

registry& processors() {
    static registry* r = new registry;
    return *r;
}

}  // namespace

Bytes marshalEnrollmentConfirmationReq(const enrollmentRequest& req) {
    Bytes out;
    for (int i = 0; i < 5; ++i) {
        if (req.fields[i].empty()) continue;
        out.push_back(static_cast<uint8_t>((i + 1) << 3 | 2));
        appendVarint(out, req.fields[i].size());
        out.insert(out.end(), req.fields[i].begin(), req.fields[i].end());
    }
    return out;
}

Result<enrollmentRequest> unmarshalEnrollmentConfirmationReq(ByteView data) {
    enrollmentRequest req;
    while (!data.empty()) {
        uint64_t field;
        int wire;
        if (Error err = readTag(data, field, wire)) return err;
        if (wire == 2) {
            uint64_t n;
            if (Error err = readVarint(data, n)) return err;
            if (n > data.size()) return errors::ErrUnexpectedEOF;
            if (field >= 1 && field <= 5)
                req.fields[field - 1].assign(data.begin(), data.begin() + size_t(n));
            data = data.subspan(size_t(n));
            continue;
        }
        if (Error err = skipProtoValue(data, field, wire)) return err;
    }
    return req;
}

Result<bool> unmarshalEnrollmentConfirmationResp(ByteView data) {
    bool registered = false;
    while (!data.empty()) {
        uint64_t field;
        int wire;
        if (Error err = readTag(data, field, wire)) return err;
        if (field == 1 && wire == 0) {
            uint64_t v;
            if (Error err = readVarint(data, v)) return err;
            registered = v != 0;
            continue;
        }
        if (Error err = skipProtoValue(data, field, wire)) return err;
    }
    return registered;
}

Result<std::string> ServerIdentifierHost(const Bytes& primaryKey) {
    Result<std::array<uint8_t, 16>> id = deriveSecondaryKey(primaryKey, kServerIdentifierLabel);
    if (!id) return id.Err();
    return base32HexLower(*id) + std::string(kControlHostSuffix);
}

Result<std::function<void()>> enrollmentProcessor::add(const std::shared_ptr<hiddenConn>&,
                                                       ByteView clientRandom, ByteView serverRandom) {
    Result<std::string> id = enrollmentIdentifier(primaryKey_, clientRandom, serverRandom);
    if (!id) return id.Err();
    {
        std::lock_guard g(mu_);
        if (!active_.insert(*id).second)
            return errors::New("tlsmirror: enrollment connection already exists");
    }
    std::weak_ptr<enrollmentProcessor> self = enrollmentProcessorFor(primaryKey_);
    return std::function<void()>([self, id = *id] {
        if (auto p = self.lock()) {
            std::lock_guard g(p->mu_);
            p->active_.erase(id);
        }
    });
}

Result<bool> enrollmentProcessor::verify(const enrollmentRequest& req) {
    if (req.fields[1].size() != 32 || req.fields[2].size() != 32)
        return errors::New("tlsmirror: enrollment request is missing handshake random");
    Result<std::string> id = enrollmentIdentifier(primaryKey_, req.fields[1], req.fields[2]);
    if (!id) return id.Err();
    std::lock_guard g(mu_);
    return active_.count(*id) > 0;
}

std::shared_ptr<enrollmentProcessor> enrollmentProcessorFor(const Bytes& primaryKey) {
    registry& r = processors();
    std::lock_guard g(r.mu);
    auto& p = r.processors[std::string(primaryKey.begin(), primaryKey.end())];
    if (!p) p = std::make_shared<enrollmentProcessor>(primaryKey);
    return p;
}

namespace {

Task<void> respondText(http2::StreamPtr stream, int status, std::string text) {
    if (stream->Respond(status, {{"content-type", "text/plain; charset=utf-8"},
                                 {"content-length", std::to_string(text.size())}}))
        co_return;
    (void)co_await stream->Write({reinterpret_cast<const uint8_t*>(text.data()), text.size()});
    (void)stream->CloseWrite();
}

Task<void> handleControl(std::shared_ptr<enrollmentProcessor> processor, http2::StreamPtr stream) {
    Bytes body, chunk(4096);
    for (;;) {
        auto r = co_await stream->Read(chunk);
        body.insert(body.end(), chunk.begin(), chunk.begin() + r.n);
        if (r.err) {
            if (errors::Is(r.err, errors::ErrEOF)) break;
            co_await respondText(stream, 500, "failed to read request body: " + r.err.Message());
            co_return;
        }
        // A confirmation request is a few dozen bytes.
        if (body.size() > 65536) {
            co_await respondText(stream, 500, "failed to read request body: http: request body too large");
            co_return;
        }
    }
    Result<enrollmentRequest> req = unmarshalEnrollmentConfirmationReq(body);
    if (!req) {
        co_await respondText(stream, 400, "failed to unmarshal request: " + req.Err().Message());
        co_return;
    }
    Result<bool> registered = processor->verify(*req);
    if (!registered) {
        co_await respondText(stream, 500,
                             "failed to verify connection enrollment: " + registered.Err().Message());
        co_return;
    }
    Bytes answer;
    if (*registered) answer = {8, 1};
    if (stream->Respond(200, {{"content-type", "application/octet-stream"},
                              {"content-length", std::to_string(answer.size())}}))
        co_return;
    if (!answer.empty()) (void)co_await stream->Write(answer);
    (void)stream->CloseWrite();
}

}  // namespace

Task<Error> ServeEnrollmentControlConnection(runtime::ContextPtr ctx, net::ConnPtr conn,
                                             std::string primaryKey) {
    Result<Bytes> key = DecodePrimaryKey(primaryKey);
    if (!key) {
        (void)conn->Close();
        co_return key.Err();
    }
    auto processor = enrollmentProcessorFor(*key);
    runtime::CancelRegistration watch;
    if (ctx) watch = ctx->OnCancel([conn] { (void)conn->Close(); });
    http2::Handler handler = [processor](http2::StreamPtr stream) {
        return handleControl(processor, std::move(stream));
    };
    Error err = co_await http2::ServeConn(conn, std::move(handler));
    (void)conn->Close();
    // The client hangs up once it has its answer; over a hidden connection that end reads as the
    // carrier's context ending.
    if (!err || errors::Is(err, errors::ErrEOF) || errors::Is(err, net::ErrClosed) ||
        errors::Is(err, runtime::ErrCanceled))
        co_return Error();
    co_return err;
}

Task<Error> verifyConnectionEnrollment(runtime::ContextPtr ctx, const std::shared_ptr<hiddenConn>& conn,
                                       const ClientConfig& config) {
    if (!config.EnrollmentDialer)
        co_return errors::New("tlsmirror: connection enrolment requires an enrollment dialer");
    Result<mirrorConn::randoms> r = conn->mirror()->handshakeRandom();
    if (!r) co_return r.Err();
    Result<std::array<uint8_t, 16>> id = deriveSecondaryKey(conn->primaryKey(), kServerIdentifierLabel);
    if (!id) co_return id.Err();
    Result<std::string> host = ServerIdentifierHost(conn->primaryKey());
    if (!host) co_return host.Err();
    auto limit = runtime::WithTimeout(ctx, std::chrono::seconds(30));
    runtime::ContextPtr limited = limit.first;
    runtime::CancelFunc cancel = limit.second;
    struct releaser {
        runtime::CancelFunc c;
        ~releaser() { c(); }
    } release{cancel};
    const bool egress =
        config.ConnectionEnrolment && !config.ConnectionEnrolment->PrimaryEgressOutbound.empty();
    // The marks of enclosing enrolment dials stay: one per server identifier.
    loopbackMarks marks;
    if (const std::any* outer = ctx->Value(&kLoopbackKey)) {
        if (const auto* m = std::any_cast<loopbackMarks>(outer)) marks = *m;
    }
    marks[std::string(id->begin(), id->end())] = egress;
    runtime::ContextPtr marked = runtime::WithValue(limited, &kLoopbackKey, std::move(marks));
    marked = runtime::WithValue(marked, &kEnrollmentBypassKey, true);
    const std::string address = (host->find(':') != std::string::npos ? "[" + *host + "]" : *host) + ":80";
    Result<net::ConnPtr> control = co_await config.EnrollmentDialer(marked, "tcp", address);
    if (!control) co_return control.Err();
    net::ConnPtr controlConn = *control;
    runtime::CancelRegistration watch = marked->OnCancel([controlConn] { (void)controlConn->Close(); });
    enrollmentRequest req;
    req.fields[0].assign(id->begin(), id->end());
    req.fields[1] = r->client;
    req.fields[2] = r->server;
    Result<std::unique_ptr<trafficHTTPTransport>> transport = newTrafficHTTPTransport(controlConn, "h2");
    if (!transport) {
        (void)controlConn->Close();
        co_return transport.Err();
    }
    trafficRequest post{"POST", *host, "/", {}, marshalEnrollmentConfirmationReq(req), "http"};
    Result<trafficResponse> resp = co_await (*transport)->RoundTrip(std::move(post), true, false);
    transport->reset();
    (void)controlConn->Close();
    if (!resp) co_return resp.Err();
    if (resp->status != 200)
        co_return gofmt::Errorf("tlsmirror: unexpected enrollment response status %d", resp->status);
    Result<bool> registered = unmarshalEnrollmentConfirmationResp(resp->body);
    if (!registered) co_return registered.Err();
    if (!*registered) co_return ErrEnrollmentFailed;
    co_return Error();
}

}  // namespace core::tlsmirror
