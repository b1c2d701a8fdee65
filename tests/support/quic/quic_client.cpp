/*
 * Builds a QUIC client from ngtcp2 and GnuTLS in memory and collects the packets it would send
 * first, with no socket involved. ngtcp2 drives the handshake through callbacks, and code called
 * from GnuTLS finds the shared quicClient through the ref stored as the session pointer. The TLS
 * session must be set up and attached to the connection before the first packet is written, since
 * that write produces the ClientHello.
 */
#include "tests/support/quic/quic_client.h"

#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <chrono>
#include <cstring>

namespace tests::support {

namespace {

constexpr unsigned kExtraExtension = 0xfe5a;  // a private-use code point

// Owns the three handles. They start null, so an early return frees just what was made; the
// credentials go last because the session refers to them without a copy. ref.user_data holds this
// object's address, so it must not be moved.
struct quicClient {
    ngtcp2_crypto_conn_ref ref{};
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t session = nullptr;
    gnutls_certificate_credentials_t cred = nullptr;
    size_t extra = 0;

    ~quicClient() {
        if (conn) ngtcp2_conn_del(conn);
        if (session) gnutls_deinit(session);
        if (cred) gnutls_certificate_free_credentials(cred);
    }
};

// ngtcp2 counts time in nanoseconds and expects it not to run backwards, so initial_ts and the
// writes all take it from this steady clock.
ngtcp2_tstamp Now() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

// Reads conn at call time, since the ref is set up before the connection exists.
ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<quicClient*>(ref->user_data)->conn; }

void Rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

int NewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void*) {
    gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, len);
    cid->datalen = len;
    gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
}

// Writes the body of the extra extension, as many filler bytes as extra says. GnuTLS takes a
// negative return value as a failure.
int SendExtra(gnutls_session_t session, gnutls_buffer_t data) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* c = static_cast<quicClient*>(ref->user_data);
    std::vector<uint8_t> bytes(c->extra, 0x5a);
    return gnutls_buffer_append_data(data, bytes.data(), bytes.size()) == 0 ? static_cast<int>(bytes.size())
                                                                            : -1;
}
int RecvExtra(gnutls_session_t, const unsigned char*, size_t) { return 0; }

}  // namespace

std::vector<std::vector<uint8_t>> QuicClientFirstFlight(const QuicClientOptions& options) {
    std::vector<std::vector<uint8_t>> out;
    quicClient c;
    c.extra = options.extraHelloBytes;
    c.ref.get_conn = GetConn;
    c.ref.user_data = &c;

    if (gnutls_certificate_allocate_credentials(&c.cred) != 0) return out;
    if (gnutls_init(&c.session, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) != 0)
        return out;
    if (ngtcp2_crypto_gnutls_configure_client_session(c.session) != 0) return out;
    // QUIC needs TLS 1.3, so the other versions are removed; compatibility mode is off because it
    // would add a legacy session ID, which QUIC forbids.
    if (gnutls_priority_set_direct(c.session,
                                   "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
                                   "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:"
                                   "%DISABLE_TLS13_COMPAT_MODE",
                                   nullptr) != 0) {
        return out;
    }
    gnutls_session_set_ptr(c.session, &c.ref);
    gnutls_credentials_set(c.session, GNUTLS_CRD_CERTIFICATE, c.cred);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(options.alpn.data())),
                        static_cast<unsigned>(options.alpn.size())};
    gnutls_alpn_set_protocols(c.session, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    if (!options.serverName.empty()) {
        gnutls_server_name_set(c.session, GNUTLS_NAME_DNS, options.serverName.data(),
                               options.serverName.size());
    }
    // With extra at 0 the extension is not registered at all, rather than sent empty.
    if (c.extra && gnutls_session_ext_register(c.session, "zv-extra", kExtraExtension, GNUTLS_EXT_TLS,
                                               RecvExtra, SendExtra, nullptr, nullptr, nullptr,
                                               GNUTLS_EXT_FLAG_CLIENT_HELLO | GNUTLS_EXT_FLAG_TLS) != 0) {
        return out;
    }

    // ngtcp2 wants the receiving callbacks from a client too, though no packet is read here.
    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.rand = Rand;
    cb.get_new_connection_id = NewConnectionId;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;

    ngtcp2_cid dcid{}, scid{};
    // QUIC asks for at least 8 bytes here. The Initial keys are derived from this ID, so its
    // random value makes the packets differ from call to call.
    dcid.datalen = 18;
    gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
    scid.datalen = 8;
    gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);

    // The addresses just describe the path to ngtcp2; nothing is bound or connected.
    sockaddr_in local{}, remote{};
    local.sin_family = remote.sin_family = AF_INET;
    local.sin_addr.s_addr = remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    local.sin_port = htons(40000);
    remote.sin_port = htons(443);
    ngtcp2_path path{};
    path.local = {reinterpret_cast<ngtcp2_sockaddr*>(&local), sizeof(local)};
    path.remote = {reinterpret_cast<ngtcp2_sockaddr*>(&remote), sizeof(remote)};

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = Now();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_streams_uni = 3;
    params.initial_max_stream_data_bidi_local = 128 * 1024;
    params.initial_max_data = 1024 * 1024;

    if (ngtcp2_conn_client_new(&c.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                               nullptr, &c) != 0) {
        return out;
    }
    ngtcp2_conn_set_tls_native_handle(c.conn, c.session);

    // Each pass writes one datagram. 0 means nothing can be sent now, a negative value is an
    // error, and both keep what was collected. 3000 extra bytes exceed two 1452-byte buffers, so
    // they need at least three passes; 16 is the limit.
    for (int i = 0; i < 16; ++i) {
        std::vector<uint8_t> datagram(1452);
        ngtcp2_pkt_info pi;
        ngtcp2_ssize n = ngtcp2_conn_write_pkt(c.conn, nullptr, &pi, datagram.data(), datagram.size(), Now());
        if (n <= 0) break;
        datagram.resize(static_cast<size_t>(n));
        out.push_back(std::move(datagram));
    }
    return out;
}

}  // namespace tests::support
