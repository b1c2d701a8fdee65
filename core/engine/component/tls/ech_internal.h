#pragma once

// Encrypted Client Hello inside the TLS stack: the client's inner and outer hellos and the
// server's decryption of the inner hello.

#include "core/engine/common/hpke/hpke.h"
#include "core/engine/component/tls/handshake_internal.h"

namespace core::tls {

struct Conn::Impl::EchState {
    Bytes configRaw;
    uint8_t configId = 0;
    hpke::Suite suite;
    std::string publicName;
    uint8_t maxNameLength = 0;
    std::optional<hpke::Context> context;
    Bytes enc;
    Bytes innerRandom;
    Bytes innerRaw;  // the inner hello as it enters the transcript
};

// Client side.
Error SetupEch(Conn::Impl& s);
Error MarshalEchHellos(Conn::Impl& s, const ClientHelloLayout& layout, const std::vector<size_t>& order);
bool EchAccepted(Conn::Impl& s, ByteView serverHello);
const Bytes& EchInnerHello(Conn::Impl& s);
Error EchRejected(Conn::Impl& s);

// Server side: when the hello carries an outer ECH that one of the keys opens, the inner hello
// (with the outer's session id and compressed extensions restored); nullopt when ECH does not
// apply or is not accepted.
std::optional<Bytes> EchDecryptInner(const ClientHelloMsg& outer, const std::vector<ECHServerKey>& keys);
// The 8 bytes that end the server random when it accepts ECH.
Bytes EchAcceptConfirmation(crypto::Hash h, ByteView innerHello, ByteView serverHelloZeroed,
                            ByteView innerRandom);

Task<Error> ClientHandshake12(Conn::Impl& s, const Bytes& ch, const Bytes& shMsg);
// Chain check, callbacks; with `publicName` the ECH public name is the name checked.
Error VerifyServerCertificate(Conn::Impl& s, bool publicName);

}  // namespace core::tls
