/*
 * Checks decryption, identity parsing and Bech32 on input from three sources: files the installed
 * age programs make at run time, one fixed passphrase file, and files put together here. The local
 * path starts with a stanza, goes through Seal, which adds the MAC, the nonce and the encrypted
 * chunks, and may end in Armor; the result is then read back with Decrypt or DecryptBytes. A
 * stanza and the Seal call around it must get the same file key, because the MAC key and the
 * payload key both derive from it. Error messages are compared as exact strings, so rewording one
 * in the reader fails a test here.
 */
#include "core/engine/component/age/age.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "core/engine/common/base64/base64.h"
#include "core/engine/common/crypto/crypto.h"
#include "core/engine/component/age/hybrid.h"
#include "tests/support/age_tool.h"
#include "tests/support/home.h"
#include "tests/support/peer.h"

namespace core::age {
namespace {

namespace fs = std::filesystem;
using tests::support::FindProgram;
using tests::support::ReadFile;
using tests::support::TempDir;
using tests::support::WriteFile;

// Keys and files made by Debian's age and age-keygen.
class DebianAge : public ::testing::Test {
  protected:
    // A skip in SetUp also keeps the test body from running, so a machine without the tools
    // reports these tests as skipped and not as failed.
    void SetUp() override {
        if (!tests::support::HaveAgeTools()) GTEST_SKIP() << "age is not installed (scripts/deps)";
    }
    // The first string is used as identity text, the second as the recipient to encrypt to.
    std::pair<std::string, std::string> Keygen(const std::string& name) {
        return tests::support::AgeKeygen(dir_.Path(), name);
    }
    std::string Encrypt(const std::string& plaintext, const std::vector<std::string>& recipients,
                        bool armor) {
        return tests::support::AgeEncrypt(dir_.Path(), plaintext, recipients, armor);
    }
    // GoogleTest builds a new fixture object for each test, so key names such as "key" can repeat
    // between tests without sharing a directory.
    TempDir dir_;
};

TEST_F(DebianAge, X25519RecipientsDecryptAcrossChunkBoundaries) {
    auto [key, recipient] = Keygen("key");
    auto [otherKey, otherRecipient] = Keygen("other");
    // Empty, one byte, exactly one chunk, one byte into a second chunk, several chunks.
    for (size_t size : {size_t{0}, size_t{1}, size_t{65536}, size_t{65537}, size_t{200000}}) {
        std::string plain(size, '\0');
        // The pattern repeats every 23 bytes, which does not divide the chunk size: 65536 % 23 is
        // 9, so the second chunk starts with 'j' where the first starts with 'a'. Chunks swapped
        // or repeated would therefore change the text.
        for (size_t i = 0; i < size; ++i) plain[i] = static_cast<char>('a' + i % 23);
        // The matching recipient comes second, so the reader has to get past a stanza that is not
        // for this key.
        std::string armored = Encrypt(plain, {otherRecipient, recipient}, true);
        auto out = DecryptBytes(armored, {key});
        ASSERT_TRUE(out) << size << ": " << out.Err().Message();
        EXPECT_EQ(*out, plain) << size;
        // The binary form through the lower layer.
        auto id = parseIdentities(key);
        ASSERT_TRUE(id);
        auto bin = Decrypt(Encrypt(plain, {recipient}, false), *id);
        ASSERT_TRUE(bin) << bin.Err().Message();
        EXPECT_EQ(*bin, plain);
    }
}

TEST_F(DebianAge, IdentitiesOfOtherRecipientsGiveTheNoMatchError) {
    auto [key, recipient] = Keygen("key");
    auto [other1, r1] = Keygen("other1");
    auto [other2, r2] = Keygen("other2");
    std::string armored = Encrypt("secret: 1\n", {recipient}, true);

    // With a single identity the message wraps ErrIncorrectIdentity, and errors::Is must still
    // find it inside; with two identities, below, the message is a different one.
    auto one = DecryptBytes(armored, {other1});
    ASSERT_FALSE(one);
    EXPECT_EQ(one.Err().Message(),
              "identity did not match any of the recipients: incorrect identity for recipient block");
    EXPECT_TRUE(errors::Is(one.Err(), ErrIncorrectIdentity));

    // Joined without a separator, so this counts as two keys only because the first text ends its
    // own last line; on one line they would give a parse error instead.
    auto two = DecryptBytes(armored, {other1 + other2});
    ASSERT_FALSE(two);
    EXPECT_EQ(two.Err().Message(), "no identity matched any of the recipients");

    // Several keys on separate lines of one text, and several texts: every key is tried.
    auto inOneText = DecryptBytes(armored, {other1 + "\n" + key});
    ASSERT_TRUE(inOneText) << inOneText.Err().Message();
    EXPECT_EQ(*inOneText, "secret: 1\n");
    auto inTwoTexts = DecryptBytes(armored, {other2, key});
    ASSERT_TRUE(inTwoTexts) << inTwoTexts.Err().Message();

    // Armored content with no identity at all is an error of its own; it is not handed back as
    // plain content.
    auto none = DecryptBytes(armored, {});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.Err().Message(), "no identities specified");
}

// `age -p -a` of Debian's age 1.1.1, passphrase "correct horse", work factor 18, over
// "mixed-port: 7890\nmode: rule\n" (made once: the passphrase prompt needs a terminal).
constexpr std::string_view kPassphraseFile = R"(-----BEGIN AGE ENCRYPTED FILE-----
YWdlLWVuY3J5cHRpb24ub3JnL3YxCi0+IHNjcnlwdCBMZWdUNUMyeHNrdEtQWElw
NG9FVnpnIDE4CnhwcWh0akE4OWxzVlptaXgwYm9xSzlNeTZkYXVrTkZTNFZ0cWJl
N2lrb00KLS0tIG5YbTkyL1BXUEl5UHJIR25DQWxVQnJLdS9pN0JTTEgzd05DQXBN
Y0VBY2sKZ3/WzUUtHRGTan/uAtaakJVoevop2JER3Hrcy3FB79WihG6p5I2SQkcH
YY/VZv+3m1UXu7vF0gVsKbMh
-----END AGE ENCRYPTED FILE-----
)";

TEST(Scrypt, PassphraseFileOfDebianAge) {
    auto file = DecodeArmor(kPassphraseFile);
    ASSERT_TRUE(file) << file.Err().Message();
    // The default limit of 22 admits this file's work factor of 18.
    auto out = Decrypt(*file, {NewScryptIdentity("correct horse")});
    ASSERT_TRUE(out) << out.Err().Message();
    EXPECT_EQ(*out, "mixed-port: 7890\nmode: rule\n");

    // A work factor above the limit is refused before any memory is spent on it.
    auto tooHard = Decrypt(*file, {NewScryptIdentity("correct horse", 17)});
    ASSERT_FALSE(tooHard);
    EXPECT_EQ(tooHard.Err().Message(), "scrypt work factor too large: 18");
}

// Both are defined further down, next to the other sender helpers, and are declared here because
// the next test already calls them.
std::string Seal(const std::string& stanzas, const std::string& fileKey, const std::string& plain);
std::string Raw(std::string_view b);

TEST(Scrypt, WrongPassphraseIsNoMatch) {
    // A file of a low work factor, sealed here; the wrap key as the format derives it.
    std::string salt(16, '\x04'), fileKey(16, '\x06'), fullSalt = "age-encryption.org/v1/scrypt" + salt;
    std::string pass = "correct horse";
    uint8_t key[32];
    // The salt given to scrypt is the label plus the 16 random-salt bytes, while the stanza
    // carries the 16 bytes alone. N is 1 << 10 = 1024 and the stanza states its log2, 10, so the
    // two must change together. With r = 8 this takes about 1 MiB, within the default memory limit
    // that the 0 selects.
    ASSERT_EQ(EVP_PBE_scrypt(pass.data(), pass.size(), reinterpret_cast<const uint8_t*>(fullSalt.data()),
                             fullSalt.size(), 1 << 10, 8, 1, 0, key, sizeof key),
              1);
    crypto::Aead aead(crypto::AeadKind::ChaCha20Poly1305, key);
    uint8_t nonce[12] = {};
    // The 16-byte file key plus the 16-byte Poly1305 tag.
    std::string body(32, '\0');
    aead.Seal(nonce, {}, {reinterpret_cast<const uint8_t*>(fileKey.data()), 16},
              reinterpret_cast<uint8_t*>(body.data()));
    // The 32-byte body makes 43 base64 characters, so it fits on one line of the stanza.
    std::string file = Seal("-> scrypt " + Raw(salt) + " 10\n" + Raw(body) + "\n", fileKey, "plain");

    auto right = Decrypt(file, {NewScryptIdentity(pass)});
    ASSERT_TRUE(right) << right.Err().Message();
    EXPECT_EQ(*right, "plain");
    // A wrong passphrase shows up only as a failed unwrap of the file key, so it reads as "no
    // match" and not as a damaged file.
    auto wrong = Decrypt(file, {NewScryptIdentity("wrong horse")});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.Err().Message(),
              "identity did not match any of the recipients: incorrect identity for recipient block");
}

// Both identity texts are malformed, so success proves that plain content returns before any key
// is parsed. The last two contents show that the armor marker has to be complete and stand at the
// very start: a cut marker or leading spaces leave the content plain.
TEST(DecryptBytes, PlainContentPassesThroughUnparsed) {
    for (std::string_view content :
         {std::string_view("mixed-port: 7890\n"), std::string_view(""), std::string_view("-----BEGIN AGE"),
          std::string_view("  -----BEGIN AGE ENCRYPTED FILE-----\n")}) {
        auto out = DecryptBytes(content, {"not a key", "AGE-SECRET-KEY-1BROKEN"});
        ASSERT_TRUE(out);
        EXPECT_EQ(*out, content);
    }
}

TEST(ParseIdentities, ErrorsNameTheLine) {
    const std::string good = Bech32Encode("AGE-SECRET-KEY-", std::string(32, '\x07'));
    std::string badChecksum = good;
    // Q and P both belong to the Bech32 alphabet, so the changed letter fails the checksum and not
    // the character check.
    badChecksum.back() = badChecksum.back() == 'Q' ? 'P' : 'Q';
    // Some cases pin which check wins. Bad UTF-8 refuses the whole text even inside a comment
    // line, and the line of 70000 '#' is refused for its length although it would otherwise be
    // skipped as a comment. The 31-byte key has a valid checksum and fails only on its size.
    struct Case {
        std::string text;
        std::string err;  // empty: parses
    } cases[] = {
        {"# created: today\n\n" + good + "\n", ""},
        {good + "\r\n" + good, ""},
        {"# only a comment\n\n", "no identities found"},
        {"", "no identities found"},
        {good + "\nage1notasecret\n", "error at line 2: unknown identity type"},
        {badChecksum, "error at line 1: malformed secret key: invalid checksum"},
        {Bech32Encode("AGE-SECRET-KEY-", std::string(31, '\x01')),
         "error at line 1: malformed secret key: invalid X25519 secret key"},
        {"AGE-SECRET-KEY-1" + std::string(10, 'Q') + "\n",
         "error at line 1: malformed secret key: invalid checksum"},
        {"AGE-SECRET-KEY-1" + std::string(10, 'q') + "\n",
         "error at line 1: malformed secret key: mixed case"},
        {"# \xff\xfe\n" + good, "identities file is not valid UTF-8"},
        {good + "\n" + std::string(70000, '#'),
         "failed to read identities file: bufio.Scanner: token too long"},
    };
    for (const Case& c : cases) {
        auto ids = parseIdentities(c.text);
        if (c.err.empty()) {
            EXPECT_TRUE(ids) << c.text << ": " << ids.Err().Message();
        } else {
            ASSERT_FALSE(ids) << c.text;
            EXPECT_EQ(ids.Err().Message(), c.err);
        }
    }
}

TEST(Bech32, ReferenceVectorsAndRoundTrip) {
    // BIP 173's valid and invalid examples.
    for (std::string_view valid :
         {"A12UEL5L", "a12uel5l", "abcdef1qpzry9x8gf2tvdw0s3jn54khce6mua7lmqqqxw", "?1ezyfcl"}) {
        EXPECT_TRUE(Bech32Decode(valid)) << valid;
    }
    // The two strings starting with 1 have an empty human-readable part, "pzry9x0s0muk" has no
    // separator, and the last one mixes upper and lower case.
    for (std::string_view invalid : {"A1G7SGD8", "10a06t8", "1qzzfhee", "pzry9x0s0muk", "a12UEL5L"}) {
        EXPECT_FALSE(Bech32Decode(invalid)) << invalid;
    }
    std::string data = "\x00\x01\xfe\xff payload";
    std::string enc = Bech32Encode("AGE-SECRET-KEY-PQ-", data);
    EXPECT_EQ(enc.substr(0, 19), "AGE-SECRET-KEY-PQ-1");
    auto dec = Bech32Decode(enc);
    ASSERT_TRUE(dec);
    EXPECT_EQ(dec->first, "AGE-SECRET-KEY-PQ-");
    EXPECT_EQ(dec->second, data);
}

// The sender's side of the format, for what Debian's age cannot make: hybrid recipients and
// damaged files.
std::string Raw(std::string_view b) { return base64::Encode(base64::Encoding::kRawStd, b); }
std::string Str(const crypto::Bytes& b) { return std::string(b.begin(), b.end()); }
// The view borrows the bytes, so the string behind it must outlive every use of the result.
crypto::ByteView View(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Wraps the file key for one hybrid public key, mirroring HybridKey::Decapsulate: a fresh ML-KEM
// encapsulation and a fresh X25519 key give two secrets, which are combined and used to key an
// HPKE context that seals the file key.
std::string HybridStanza(const crypto::Bytes& publicKey, const std::string& fileKey) {
    auto pkM = crypto::ByteView(publicKey).first(mlkem::kEncapsulationKeySize);
    auto pkX = crypto::ByteView(publicKey).subspan(mlkem::kEncapsulationKeySize);
    auto m = mlkem::Encapsulate(pkM);
    auto eph = crypto::EcdhKey::Generate(crypto::Curve::X25519);
    auto ssX = eph->Ecdh(pkX);
    // Ciphertext first, X25519 share last: Decapsulate splits at that fixed offset.
    crypto::Bytes enc = m->ciphertext;
    enc.insert(enc.end(), eph->PublicKey().begin(), eph->PublicKey().end());
    // The ephemeral public key stands in the ctX place and the recipient's key in the pkX place.
    // Swapping them would give a secret the recipient cannot reproduce.
    auto ctx = HybridContext(HybridCombine(m->key, *ssX, eph->PublicKey(), pkX));
    auto body = ctx->Seal({}, View(fileKey));
    std::string b64 = Raw(Str(*body));
    return "-> mlkem768x25519 " + Raw(Str(enc)) + "\n" + b64 + "\n";
}

// Builds a binary age file from finished stanza text. An empty plaintext still yields one chunk,
// made of the tag alone.
std::string Seal(const std::string& stanzas, const std::string& fileKey, const std::string& plain) {
    // Takes the key material first and the salt second, while HkdfExtract wants the salt first.
    // The header key uses an empty salt, the payload key the file's nonce.
    auto hkdf = [](std::string_view ikm, std::string_view salt, std::string_view info) {
        return crypto::HkdfExpand(crypto::Hash::SHA256,
                                  crypto::HkdfExtract(crypto::Hash::SHA256, View(salt), View(ikm)),
                                  View(info), 32);
    };
    // The MAC covers the header up to and including the three dashes, but not the space after
    // them, which is added only on output.
    std::string header = "age-encryption.org/v1\n" + stanzas + "---";
    auto mac = crypto::Hmac(crypto::Hash::SHA256, hkdf(fileKey, "", "header"), View(header));
    std::string nonce(16, '\x05');
    crypto::Aead aead(crypto::AeadKind::ChaCha20Poly1305, hkdf(fileKey, nonce, "payload"));
    std::string out = header + " " + Raw(Str(mac)) + "\n" + nonce;
    size_t at = 0;
    for (uint64_t counter = 0;; ++counter) {
        size_t n = std::min<size_t>(65536, plain.size() - at);
        // A plaintext that ends exactly on a chunk boundary gets no empty chunk after it: 65536
        // bytes make one chunk marked last, and 70000 make 65536 and then 4464.
        bool last = at + n == plain.size();
        uint8_t iv[12] = {};
        // The counter is big-endian in bytes 3 to 10, and byte 11 marks the last chunk. Counter
        // 258 puts 2 in iv[10] and 1 in iv[9].
        for (int i = 0; i < 8; ++i) iv[10 - i] = static_cast<uint8_t>(counter >> (8 * i));
        iv[11] = last;
        std::string chunk(n + 16, '\0');
        aead.Seal(iv, {}, View(std::string_view(plain).substr(at, n)),
                  reinterpret_cast<uint8_t*>(chunk.data()));
        out += chunk;
        at += n;
        if (last) return out;
    }
}

std::string Armor(const std::string& bin) {
    std::string b64 = base64::Encode(base64::Encoding::kStd, bin),
                out = "-----BEGIN AGE ENCRYPTED FILE-----\n";
    // Lines hold 64 characters; the loop ends at the text's size, so a length divisible by 64 adds
    // no empty line.
    for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
    return out + "-----END AGE ENCRYPTED FILE-----\n";
}

TEST(Hybrid, PostQuantumRecipientDecrypts) {
    std::string seed(32, '\0'), otherSeed(32, '\0'), fileKey(16, '\0');
    crypto::RandomBytes({reinterpret_cast<uint8_t*>(seed.data()), 32});
    crypto::RandomBytes({reinterpret_cast<uint8_t*>(otherSeed.data()), 32});
    crypto::RandomBytes({reinterpret_cast<uint8_t*>(fileKey.data()), 16});
    auto key = HybridKey::FromSeed(View(seed));
    auto other = HybridKey::FromSeed(View(otherSeed));
    ASSERT_TRUE(key && other);
    ASSERT_EQ(key->PublicKey().size(), kHybridPublicKeySize);

    std::string plain(70000, 'p');
    // The stanza of the other key comes first, so a failed unwrap of one hybrid stanza must not
    // end the search.
    std::string file = Armor(Seal(
        HybridStanza(other->PublicKey(), fileKey) + HybridStanza(key->PublicKey(), fileKey), fileKey, plain));
    std::string identity = "# hybrid\n" + Bech32Encode("AGE-SECRET-KEY-PQ-", seed) + "\n";
    auto out = DecryptBytes(file, {identity});
    ASSERT_TRUE(out) << out.Err().Message();
    EXPECT_EQ(*out, plain);

    // An X25519 identity and a hybrid one of someone else: no match.
    auto miss = DecryptBytes(Armor(Seal(HybridStanza(key->PublicKey(), fileKey), fileKey, "x")),
                             {Bech32Encode("AGE-SECRET-KEY-", std::string(32, '\x09')) + "\n" +
                              Bech32Encode("AGE-SECRET-KEY-PQ-", otherSeed)});
    ASSERT_FALSE(miss);
    EXPECT_EQ(miss.Err().Message(), "no identity matched any of the recipients");
}

TEST(Decrypt, DamagedFilesAreRefused) {
    std::string seed(32, '\x02'), fileKey(16, '\x03');
    auto key = HybridKey::FromSeed(View(seed));
    ASSERT_TRUE(key);
    std::string stanza = HybridStanza(key->PublicKey(), fileKey);
    std::vector<IdentityPtr> ids = *parseIdentities(Bech32Encode("AGE-SECRET-KEY-PQ-", seed));
    std::string good = Seal(stanza, fileKey, std::string(65536, 'g'));
    // Shows the undamaged file opens, so the failures below come from the damage alone.
    ASSERT_TRUE(Decrypt(good, ids));

    std::string flippedMac = good;
    // Another base64 letter, so that the line still reads and only the MAC is wrong.
    char& macChar = flippedMac[good.find("--- ") + 5];
    // Offset 5 from the dashes is the second MAC letter. All six of its bits are data, unlike
    // those of the last letter, so the line stays valid base64.
    macChar = macChar == 'A' ? 'B' : 'A';
    std::string flippedPayload = good;
    // The last 16 bytes are the tag, so the byte 20 from the end is still ciphertext.
    flippedPayload[good.size() - 20] ^= 1;
    // Truncated and extended payloads have no message of their own and fail as chunk
    // authentication. The scrypt case carries a made-up MAC, so its expected error also shows that
    // the rule is applied before the MAC is checked.
    struct Case {
        std::string file;
        std::string err;
    } cases[] = {
        {"age-encryption.org/v2\n", "failed to read header: unexpected intro: \"age-encryption.org/v2\""},
        {"age-encryption.org/v1\n-> X25519\n", "failed to read header: unexpected EOF"},
        {"age-encryption.org/v1\n->  X25519 a\n\n--- x\n",
         "failed to read header: malformed stanza opening line: \"->  X25519 a\""},
        {flippedMac, "bad header MAC"},
        {flippedPayload, "failed to decrypt and authenticate payload chunk"},
        {good.substr(0, good.size() - 10), "failed to decrypt and authenticate payload chunk"},
        {good + "extra", "failed to decrypt and authenticate payload chunk"},
        {"age-encryption.org/v1\n-> scrypt c2FsdHNhbHRzYWx0c2FsdA 10\nAAAA\n" + stanza + "--- " +
             std::string(43, 'A') + "\n",
         "an scrypt recipient must be the only one"},
    };
    for (const Case& c : cases) {
        auto out = Decrypt(c.file, ids);
        ASSERT_FALSE(out) << c.err;
        EXPECT_EQ(out.Err().Message(), c.err);
    }

    auto trailing = DecryptBytes(Armor(good) + "more\n", {Bech32Encode("AGE-SECRET-KEY-PQ-", seed)});
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.Err().Message(), "armor: trailing data after armored file");
    std::string longLine = Armor(good);
    // The marker line's newline is at index 34 and the first body line's at 99. Searching from 40
    // finds the latter, and removing it joins two lines into one of 128 characters.
    longLine.erase(longLine.find('\n', 40), 1);
    auto wide = DecryptBytes(longLine, {Bech32Encode("AGE-SECRET-KEY-PQ-", seed)});
    ASSERT_FALSE(wide);
    EXPECT_EQ(wide.Err().Message(), "armor: column limit exceeded");
}

}  // namespace
}  // namespace core::age
