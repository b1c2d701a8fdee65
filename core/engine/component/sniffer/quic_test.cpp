/*
 * Checks the QUIC sniffer from key derivation up to whole flows. Most tests build protected
 * Initials, push them through a Flow, which puts the wrapper in front of a recording sender, and
 * then run DoSniff to see which names were applied. They also count what reached the recording
 * sender, since datagrams must pass on whether or not sniffing succeeds. The last test exercises
 * the bitmap alone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "core/engine/common/runtime/task.h"
#include "core/engine/component/sniffer/quic.h"
#include "core/engine/component/sniffer/sniffer.h"
#include "core/engine/component/sniffer/testing.h"
#include "tests/support/quic/quic_client.h"

namespace core::sniffer {
namespace {

using testing::Bytes;
using testing::CryptoFrame;
using testing::Hex;
using testing::ProtectInitial;
using testing::ToHex;

// The client Initial keys of the appendices of RFC 9001 (version 1) and RFC 9369 (version 2) for
// the connection id 8394c8f03e515708, and the header-protection mask of their sample.
TEST(QUICKeys, AppendixVectors) {
    struct Case {
        uint32_t version;
        std::string secret, key, iv, hp, sample, mask;
    } cases[] = {
        {1, "c00cf151ca5be075ed0ebfb5c80323c42d6b7db67881289af4008f1f6c357aea",
         "1f369613dd76d5467730efcbe3b1a22d", "fa044b2f42a3fd3b46fb255c", "9f50449e04a0e810283a1e9933adedd2",
         "d1b1c98dd7689fb8ec11d242b123dc9b", "437b9aec36"},
        {0x6b3343cf, "14ec9d6eb9fd7af83bf5a668bc17a7e283766aade7ecd0891f70f9ff7f4bf47b",
         "8b1a0bc121284290a29e0971b5cd045d", "91f73e2351d8fa91660e909f", "45b95e15235d6f45a6b19cbcb0294ba9",
         "ffe67b6abcdb4298b485dd04de806071", "94a0c95e80"},
    };
    const Bytes dcid = Hex("8394c8f03e515708");
    for (const Case& c : cases) {
        const quicStructure* s = getQUICStructure(c.version);
        ASSERT_NE(s, nullptr);
        auto initial = crypto::HkdfExtract(crypto::Hash::SHA256, s->initialSalt, dcid);
        // Checked apart from the keys, so a wrong salt or extract step shows up here before the
        // labels come in.
        EXPECT_EQ(ToHex(hkdfExpandLabel(initial, "client in", 32)), c.secret);
        quicInitialKey keys(dcid, *s);
        EXPECT_EQ(ToHex(keys.labels.key), c.key);
        EXPECT_EQ(ToHex(keys.labels.iv), c.iv);
        EXPECT_EQ(ToHex(keys.labels.hp), c.hp);
        Bytes sample = Hex(c.sample), mask(16);
        keys.hp.Encrypt(sample.data(), mask.data());
        // Header protection uses five mask bytes at most: one for the first byte and up to four
        // for the packet number.
        EXPECT_EQ(ToHex(std::span(mask).first(5)), c.mask);
    }
    EXPECT_NE(getQUICStructure(0xff00001d), nullptr);
    // Version 2 is identified on the wire by 0x6b3343cf, so the plain number 2 must not be found.
    EXPECT_EQ(getQUICStructure(2), nullptr);
}

// One UDP flow behind the wrapper, with what the replace function was given.
struct Flow {
    Flow() {
        // The callback holds its own shared pointer to the state, so it does not depend on the
        // Flow's lifetime. The member initializers of state and sink have run before this body.
        auto seen = state;
        sender = QUICSniffer({}).WrapperSender(sink, [seen](constant::Metadata& m, const std::string& host) {
            std::lock_guard lock(seen->mu);
            seen->hosts.push_back(host);
            m.SniffHost = host;
        });
    }
    void Send(const Bytes& datagram) { sender->Send(testing::Datagram(datagram)); }
    // DoSniff on the runtime; the names applied.
    std::vector<std::string> Sniff() {
        auto m = std::make_shared<constant::Metadata>();
        // Blocks until the coroutine ends, so capturing m by reference is fine.
        Error err = runtime::RunSync([&]() -> Task<Error> { co_return co_await sender->DoSniff(m); });
        EXPECT_FALSE(err);
        std::lock_guard lock(state->mu);
        // Returns a copy, taken under the same mutex that the callback locks.
        return state->hosts;
    }
    struct State {
        std::mutex mu;
        std::vector<std::string> hosts;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
    std::shared_ptr<testing::RecordingSender> sink = std::make_shared<testing::RecordingSender>();
    constant::PacketSenderPtr sender;
};

const std::vector<std::string> kExample = {"example.com"};

TEST(QUICSniffer, ReadsTheNameOfEveryVersion) {
    for (uint32_t version : {0x00000001u, 0x6b3343cfu, 0xff00001du}) {
        Flow flow;
        Bytes hello = testing::ClientHello();
        flow.Send(ProtectInitial(CryptoFrame(0, hello), [&](auto& o) { o.version = version; }));
        EXPECT_EQ(flow.Sniff(), kExample) << std::hex << version;
        EXPECT_EQ(flow.sink->sent, 1);
        // The wrapped sender's DoSniff must still run after the name is applied.
        EXPECT_EQ(flow.sink->sniffs, 1);
    }
}

// Genuine first flights of a QUIC client library: the ClientHello in one Initial, and spread over
// several datagrams by a large extension, read in order and in reverse.
TEST(QUICSniffer, ReadsARealClientsInitials) {
    for (size_t extra : {size_t(0), size_t(2500)}) {
        auto flight = tests::support::QuicClientFirstFlight(
            {.serverName = "Real.Example", .alpn = "h3", .extraHelloBytes = extra});
        ASSERT_FALSE(flight.empty()) << extra;
        // Guards the test's own premise: the 2500 extra bytes really must spread the hello over
        // several datagrams.
        EXPECT_EQ(flight.size() > 1, extra > 0) << flight.size();
        for (bool reverse : {false, true}) {
            // Each order needs a new Flow, because a finished one no longer parses anything.
            Flow flow;
            if (reverse) {
                for (auto it = flight.rbegin(); it != flight.rend(); ++it) flow.Send(*it);
            } else {
                for (const auto& d : flight) flow.Send(d);
            }
            // The letter case of the name is kept.
            EXPECT_EQ(flow.Sniff(), std::vector<std::string>{"Real.Example"}) << extra << reverse;
            EXPECT_EQ(flow.sink->sent, static_cast<int>(flight.size()));
        }
    }
}

TEST(QUICSniffer, AssemblesAClientHelloOverSeveralDatagrams) {
    Bytes hello = testing::ClientHello([&](auto& o) { o.padding = 1500; });
    auto first = std::span(hello).first(1000), rest = std::span(hello).subspan(1000);
    {
        // Two Initials in two datagrams; DoSniff already waits when the second arrives.
        Flow flow;
        flow.Send(ProtectInitial(CryptoFrame(0, first), [&](auto& o) { o.packetNumber = 0; }));
        std::thread late([&] {
            // Long enough for DoSniff to be waiting already, and far below its limit of 3 s.
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            flow.Send(ProtectInitial(CryptoFrame(1000, rest), [&](auto& o) { o.packetNumber = 1; }));
        });
        EXPECT_EQ(flow.Sniff(), kExample);
        // The thread uses flow by reference, so it must finish before the scope ends.
        late.join();
    }
    {
        // Out of order, with a PING, ACK and a coalesced short-header packet on the way.
        Flow flow;
        // A PING, then an ACK with largest 5, delay 0, one extra range and first range 0, followed
        // by that range's pair 1 and 0. The last zero is padding.
        Bytes second = {0x01, 0x02, 0x05, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00};
        testing::Append(second, CryptoFrame(1000, rest));
        Bytes datagram = ProtectInitial(second, [&](auto& o) { o.packetNumber = 1; });
        // The first byte has its high bit clear, so these five bytes are taken as a short-header
        // packet filling the rest of the datagram.
        datagram.insert(datagram.end(), {0x40, 1, 2, 3, 4});
        flow.Send(datagram);
        // The largest number seen is already 1, and the older 0 must still decode as 0.
        flow.Send(ProtectInitial(CryptoFrame(0, first), [&](auto& o) { o.packetNumber = 0; }));
        EXPECT_EQ(flow.Sniff(), kExample);
        EXPECT_EQ(flow.sink->sent, 2);
    }
    {
        // Both halves coalesced in one datagram, the first a 1-byte packet number.
        Flow flow;
        Bytes datagram = ProtectInitial(CryptoFrame(0, first), [&](auto& o) {
            o.pnLength = 1;
            o.padTo = 0;
        });
        // The second Initial is found only if the first one's length field leads exactly to its
        // start.
        testing::Append(datagram, ProtectInitial(CryptoFrame(1000, rest), [&](auto& o) {
                            o.packetNumber = 3;
                            o.padTo = 0;
                        }));
        flow.Send(datagram);
        EXPECT_EQ(flow.Sniff(), kExample);
    }
}

TEST(QUICSniffer, KeysOfANewConnectionIdBecomeTheSecondSet) {
    Bytes hello = testing::ClientHello([&](auto& o) { o.padding = 1500; });
    Flow flow;
    flow.Send(ProtectInitial(CryptoFrame(0, std::span(hello).first(1000))));
    // After a Retry the client uses a connection id of the server's choosing.
    flow.Send(ProtectInitial(CryptoFrame(1000, std::span(hello).subspan(1000)), [&](auto& o) {
        // Neither stored key set has this id, so a fresh set is derived and kept once it opens the
        // packet.
        o.dcid = Hex("0102030405060708090a");
        o.packetNumber = 3;
    }));
    EXPECT_EQ(flow.Sniff(), kExample);
}

TEST(QUICSniffer, AnInitialThatCannotBeOpenedIsSkipped) {
    Flow flow;
    Bytes bad = ProtectInitial(CryptoFrame(0, testing::ClientHello()));
    // Changes one bit of the authentication tag, so decryption fails while the header still
    // parses.
    bad[bad.size() - 1] ^= 1;
    flow.Send(bad);
    // An Initial too long for the scratch buffer is skipped the same way.
    flow.Send(ProtectInitial(CryptoFrame(0, testing::ClientHello()), [](auto& o) { o.padTo = 17000; }));
    // The two failures must leave sniffing open, or this hello would go unread.
    flow.Send(ProtectInitial(CryptoFrame(0, testing::ClientHello())));
    EXPECT_EQ(flow.Sniff(), kExample);
    EXPECT_EQ(flow.sink->sent, 3);
}

// Datagrams that end sniffing at once: DoSniff returns without a name and later Initials are only
// passed on.
TEST(QUICSniffer, BadFirstDatagramsEndSniffing) {
    Bytes hello = testing::ClientHello();
    Bytes unknownVersion = ProtectInitial(CryptoFrame(0, hello));
    // Byte 4 is the lowest byte of the version field, so 1 becomes 2, which the table does not
    // hold.
    unknownVersion[4] = 2;
    // The segment would end at 66000, past the limit of 65536.
    Bytes hugeOffset = ProtectInitial(CryptoFrame(65000, Bytes(1000, 1)));
    // A complete handshake header whose type is 2 instead of 1 is refused at once, without waiting
    // for its 40 bytes.
    Bytes notHello = ProtectInitial(CryptoFrame(0, Bytes{2, 0, 0, 40}));
    Bytes badFrame = ProtectInitial(Bytes{0x08, 0x00});
    // The frame announces 16 bytes and has none. Padding is turned off because its zeros would
    // supply them.
    Bytes shortCrypto = ProtectInitial(Bytes{0x06, 0x00, 0x10}, [&](auto& o) { o.padTo = 0; });
    Bytes noName =
        ProtectInitial(CryptoFrame(0, testing::ClientHello([&](auto& o) { o.withServerName = false; })));
    // In the handwritten datagrams 0xc0 sets the long-header and fixed bits with type 0. In
    // "length past the end" the field 0x44 0x00 asks for 1024 bytes where one is left.
    struct Case {
        std::string what;
        Bytes datagram;
    } cases[] = {
        {"short header", {0x40, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"fixed bit clear", {0x80, 0, 0, 0, 1, 8}},
        {"unknown version", unknownVersion},
        {"empty connection id", {0xc0, 0, 0, 0, 1, 0, 0, 0, 0x40, 0x20}},
        {"length past the end", {0xc0, 0, 0, 0, 1, 1, 9, 0, 0, 0x44, 0x00, 0}},
        {"crypto at 65000", hugeOffset},
        {"not a client hello", notHello},
        {"unknown frame", badFrame},
        {"truncated frame", shortCrypto},
        {"no server name", noName},
    };
    for (const Case& c : cases) {
        Flow flow;
        flow.Send(c.datagram);
        // A hello that would give a name on a fresh flow; it must have no effect after the bad
        // datagram.
        flow.Send(ProtectInitial(CryptoFrame(0, hello)));
        EXPECT_TRUE(flow.Sniff().empty()) << c.what;
        EXPECT_EQ(flow.sink->sent, 2) << c.what;
    }
}

TEST(QUICSniffer, GivesUpAfterThreeSeconds) {
    // An empty server name keeps sniffing open; nothing is applied, and later datagrams pass.
    Flow flow;
    flow.Send(ProtectInitial(CryptoFrame(0, testing::ClientHello([&](auto& o) { o.serverName = ""; }))));
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(flow.Sniff().empty());
    // The margin of 100 ms below the limit allows for timer inaccuracy.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2900));
    // The timeout has closed sniffing, so this complete hello is forwarded without being read.
    flow.Send(ProtectInitial(CryptoFrame(0, testing::ClientHello())));
    EXPECT_EQ(flow.sink->sent, 2);
    std::lock_guard lock(flow.state->mu);
    EXPECT_TRUE(flow.state->hosts.empty());
    // Closing after sniffing has ended must still reach the wrapped sender, exactly once.
    flow.sender->Close();
    EXPECT_EQ(flow.sink->closes, 1);
}

TEST(QUICBitmap, RangesAndGaps) {
    bitmap b;
    // An empty range allocates no words, and a search without words returns its start.
    b.setRange(0, 0);
    EXPECT_EQ(b.firstUnset(0, 10), 0u);
    b.setRange(1000, 1100);
    EXPECT_EQ(b.words.size(), 32u);  // a power of two of words
    EXPECT_EQ(b.firstUnset(1000, 2000), 1100u);
    // Fills 15 whole words and then 40 single bits, joining up with the range set before.
    b.setRange(0, 1000);
    EXPECT_EQ(b.firstUnset(0, 1100), 1100u);
    // Bit 1100 lies inside a stored word but was never set, as the range's end is exclusive.
    EXPECT_EQ(b.firstUnset(1100, 5000), 1100u);
    EXPECT_EQ(b.firstUnset(3000, 5000), 3000u);  // beyond the words is clear
    EXPECT_EQ(b.firstUnset(7, 7), 7u);
    // Overlaps bits that are already set and needs exactly 1024 words, which is itself a power of
    // two.
    b.setRange(64, 65536);
    EXPECT_EQ(b.words.size(), 1024u);
    EXPECT_EQ(b.firstUnset(0, 65536), 65536u);
}

}  // namespace
}  // namespace core::sniffer
