#pragma once

// DNS messages (RFC 1035 with EDNS0, RFC 6891): the message model, parsing and packing with
// optional name compression, copying, truncation of a reply to a size, replies to a request, and
// the text names of types, classes and rcodes.
//
// Names are held in presentation form with a trailing dot ("www.example.com."), letter case kept,
// with "\." and "\DDD" escapes for bytes that are not plain label characters. Record data is held
// as its uncompressed wire bytes; the accessors below read and build the kinds the core looks into
// (A, AAAA, CNAME, OPT with its options, SVCB/HTTPS with its parameters).
//
// Parsing trusts nothing: every length, count and pointer is checked against the message, a
// compression pointer must point before the name it appears in (so no loop can form), and a
// message that ends part-way leaves what was read so far in the Msg together with the error.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/engine/common/errors/errors.h"
#include "core/engine/common/netip/netip.h"

namespace core::dnsmsg {

inline constexpr uint16_t TypeNone = 0;
inline constexpr uint16_t TypeA = 1;
inline constexpr uint16_t TypeNS = 2;
inline constexpr uint16_t TypeCNAME = 5;
inline constexpr uint16_t TypeSOA = 6;
inline constexpr uint16_t TypePTR = 12;
inline constexpr uint16_t TypeMX = 15;
inline constexpr uint16_t TypeTXT = 16;
inline constexpr uint16_t TypeAAAA = 28;
inline constexpr uint16_t TypeSRV = 33;
inline constexpr uint16_t TypeDNAME = 39;
inline constexpr uint16_t TypeOPT = 41;
inline constexpr uint16_t TypeSVCB = 64;
inline constexpr uint16_t TypeHTTPS = 65;
inline constexpr uint16_t TypeANY = 255;

inline constexpr uint16_t ClassINET = 1;

inline constexpr int RcodeSuccess = 0;
inline constexpr int RcodeFormatError = 1;
inline constexpr int RcodeServerFailure = 2;
inline constexpr int RcodeNameError = 3;
inline constexpr int RcodeNotImplemented = 4;
inline constexpr int RcodeRefused = 5;

inline constexpr int OpcodeQuery = 0;

inline constexpr uint16_t EDNS0SUBNET = 8;

inline constexpr size_t MinMsgSize = 512;
inline constexpr size_t MaxMsgSize = 65535;
inline constexpr size_t HeaderSize = 12;

// SVCB parameter keys.
inline constexpr uint16_t SVCBAlpn = 1;
inline constexpr uint16_t SVCBIPv4Hint = 4;
inline constexpr uint16_t SVCBECHConfig = 5;
inline constexpr uint16_t SVCBIPv6Hint = 6;

extern const Error ErrShortMessage;   // "dns: overflow unpacking message"
extern const Error ErrBadRdata;       // "dns: bad rdata"
extern const Error ErrBadName;        // "dns: bad domain name"
extern const Error ErrPointerLoop;    // "dns: bad compression pointer"
extern const Error ErrTooLarge;       // "dns: message too large"
extern const Error ErrExtendedRcode;  // "dns: extended rcode without OPT record"

struct Header {
    uint16_t Id = 0;
    bool Response = false;
    int Opcode = 0;
    bool Authoritative = false;
    bool Truncated = false;
    bool RecursionDesired = false;
    bool RecursionAvailable = false;
    bool Zero = false;
    bool AuthenticatedData = false;
    bool CheckingDisabled = false;
    int Rcode = 0;  // up to 12 bits; the upper 8 travel in the OPT record
};

struct Question {
    std::string Name;
    uint16_t Qtype = 0;
    uint16_t Qclass = 0;
    // ";name\tCLASS\t TYPE"
    std::string String() const;
    friend bool operator==(const Question&, const Question&) = default;
};

struct RRHeader {
    std::string Name;
    uint16_t Rrtype = 0;
    uint16_t Class = 0;
    uint32_t Ttl = 0;
};

struct RR {
    RRHeader Hdr;
    std::vector<uint8_t> Data;  // the record data, names uncompressed
};

class Msg : public Header {
  public:
    std::vector<dnsmsg::Question> Question;
    std::vector<RR> Answer;
    std::vector<RR> Ns;
    std::vector<RR> Extra;
    // Names are compressed when the message is packed.
    bool Compress = false;

    Header& MsgHdr() { return *this; }
    const Header& MsgHdr() const { return *this; }

    // Parses b. On error the sections hold what was read before the failure.
    Error Unpack(std::span<const uint8_t> b);
    // Appends the wire form to out (which is cleared first).
    Error Pack(std::vector<uint8_t>& out) const;
    Result<std::vector<uint8_t>> Pack() const;

    // Makes this message a reply to request: its id, the response flag, its opcode and, for a
    // standard query, its recursion-desired and checking-disabled flags; its first question when
    // it has one; rcode success.
    Msg& SetReply(const Msg& request);
    // SetReply with the given rcode.
    Msg& SetRcode(const Msg& request, int rcode);
    // One question of the type and class IN for name, recursion desired, a random id.
    Msg& SetQuestion(std::string name, uint16_t qtype);

    // The OPT record of the additional section (the last one); null without one.
    RR* IsEdns0();
    const RR* IsEdns0() const;
    // Appends an OPT record with the payload size and the DNSSEC-OK bit.
    Msg& SetEdns0(uint16_t udpSize, bool dnssecOK);

    // Drops records from the end (answer, then authority, then additional, keeping the OPT record)
    // until the message packed with compression fits size (at least 512); sets the truncated flag
    // when records were dropped and keeps it when it was set. Turns compression on when the
    // uncompressed message would not fit.
    void Truncate(size_t size);

  private:
    Error pack(std::vector<uint8_t>& out, bool compress) const;
};

// Whether b looks like a DNS message header and its id (no parsing beyond the header).
std::optional<uint16_t> PeekId(std::span<const uint8_t> b);

// --- names ---

// name with a trailing dot added when it lacks one.
std::string Fqdn(std::string_view name);
bool IsFqdn(std::string_view name);
// The wire form of a presentation name (uncompressed); ErrBadName when it cannot be one.
Result<std::vector<uint8_t>> NameToWire(std::string_view name);
// The presentation form of a wire name that fills b exactly (no pointers).
Result<std::string> WireToName(std::span<const uint8_t> b);

// --- texts ---

// "A", "AAAA", ...; "TYPE%d" for a number without a name.
std::string TypeToString(uint16_t t);
// True when the library has a record kind for the number.
bool KnownRRType(uint16_t t);
std::string ClassToString(uint16_t c);
// "NOERROR", "SERVFAIL", ...; the number as text for one without a name.
std::string RcodeToString(int rcode);

// --- record data ---

RR NewA(RRHeader hdr, const netip::Addr& ip);
RR NewAAAA(RRHeader hdr, const netip::Addr& ip);
// target is a presentation name.
Result<RR> NewCNAME(RRHeader hdr, std::string_view target);
// The address of an A or AAAA record; unset when the data has another length.
netip::Addr RRAddr(const RR& rr);
// The target of a CNAME record in presentation form.
Result<std::string> CNAMETarget(const RR& rr);

// OPT records: the payload size is the class, the TTL holds the extended rcode, the version and
// the flags (bit 15 DNSSEC OK).
struct EDNS0Option {
    uint16_t Code = 0;
    std::vector<uint8_t> Data;
};
uint16_t OPTUDPSize(const RR& opt);
bool OPTDo(const RR& opt);
// The options of the record; an error for data that does not split into options.
Result<std::vector<EDNS0Option>> OPTOptions(const RR& opt);
void SetOPTOptions(RR& opt, const std::vector<EDNS0Option>& options);
// A client-subnet option: family, source and scope lengths, and the address (packed as many bytes
// as the source length covers, the bits past it cleared).
EDNS0Option NewSubnetOption(const netip::Addr& addr, uint8_t sourceBits, uint8_t scopeBits);

// SVCB and HTTPS records.
struct SVCBParam {
    uint16_t Key = 0;
    std::span<const uint8_t> Value;  // a view of the record's data
};
struct SVCB {
    uint16_t Priority = 0;
    std::string Target;
    std::vector<SVCBParam> Params;
};
Result<SVCB> ParseSVCB(const RR& rr);
// The identifiers of an "alpn" value.
std::vector<std::string> ParseALPN(std::span<const uint8_t> value);

}  // namespace core::dnsmsg
