// Keystream vectors for 8, 12 and 20 rounds with 8-, 12- and 24-byte nonces (the first 128 bytes
// of each, from the ChaCha test-vector sets; the 20-round 12-byte ones include RFC 8439's), and
// the HChaCha20 vector of the XChaCha draft.

#include "core/engine/common/chacha/chacha.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/common/utils/hex.h"

namespace core::chacha {
namespace {

// One known answer. Key, nonce and keystream are hex text, two digits a byte, and the test takes
// all lengths from the strings.
struct Vector {
    int rounds;
    const char* key;
    // The number of digits selects the layout in the Stream constructor: 16 digits are an 8-byte
    // nonce, 24 a 12-byte one and 48 a 24-byte one.
    const char* nonce;
    // The keystream from block 0 on, as the streams in the test are built with the default
    // counter.
    const char* keystream;
};

// The entries differ in length; one stops after 32 bytes, in the middle of a block, and the next
// repeats its key and nonce with a longer keystream. The key that counts up from 00 to 1f appears
// with the same 8-byte nonce for 20, 12 and 8 rounds, so a stream that ignored its round count
// would fail there.
const Vector kVectors[] = {
    {20, "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d7724e03fb8d84a376a43b8f"
     "41518a11cc387b669b2ee6586"},
    {20, "8000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "e29edae0466dea17f2576ce95025dd2db2d34fc81b5153f1b70a87f315a35286"},
    {20, "8000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "e29edae0466dea17f2576ce95025dd2db2d34fc81b5153f1b70a87f315a35286fb56db91e8dbf0a93faaa25777aad63450dae65"
     "ce3eae7fc210f54cc8f77df8662f8955228b2358d61d8c5ccf63a6c40203be5fb4541c39c52861de70b8a1416ddd3fe9a818bae"
     "8f0e8ff2288cede0459fbb00032fd85fef972fcb586c228d"},
    {20, "0000000000000000000000000000000000000000000000000000000000000000", "0000000000000000",
     "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7da41597c5157488d7724e03fb8d84a376a43b8f"
     "41518a11cc387b669b2ee65869f07e7be5551387a98ba977c732d080dcb0f29a048e3656912c6533e32ee7aed29b721769ce64e"
     "43d57133b074d839d531ed1f28510afb45ace10a1f4b794d6f"},
    {20, "0000000000000000000000000000000000000000000000000000000000000000", "0100000000000000",
     "ef3fdfd6c61578fbf5cf35bd3dd33b8009631634d21e42ac33960bd138e50d32111e4caf237ee53ca8ad6426194a88545ddc497"
     "a0b466e7d6bbdb0041b2f586b5305e5e44aff19b235936144675efbe4409eb7e8e5f1430f5f5836aeb49bb5328b017c4b9dc11f"
     "8a03863fa803dc71d5726b2b6b31aa32708afe5af1d6b69058"},
    {20, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "0001020304050607",
     "f798a189f195e66982105ffb640bb7757f579da31602fc93ec01ac56f85ac3c134a4547b733b46413042c9440049176905d3be5"
     "9ea1c53f15916155c2be8241a38008b9a26bc35941e2444177c8ade6689de95264986d95889fb60e84629c9bd9a5acb1cc118be"
     "563eb9b3a4a472f82e09a7e778492b562ef7130e88dfe031c7"},
    {12, "0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f0564f879d27ae3c02ce82834acfa8c793a629f2"
     "ca0de6919610be82f411326be0bd58841203e74fe86fc71338ce0173dc628ebb719bdcbcc151585214cc089b442258dcda14cf1"
     "11c602b8971b8cc843e91e46ca905151c02744a6b017e69316"},
    {12, "8000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "789cc357f0b6cda5395f08c8538f1226d08eb3e16ebd6b6db6cc9ca77d81d900bb9d21f6ef0b720550d161f1a80fab0468e48c0"
     "86daad356edce3a3f988d8e"},
    {12, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "0001020304050607",
     "6898eb04f3d151985e28e882f35daf28d2a1689f79081ffb08cdc48edbbd3dcd683c764f3dd7302293928ca3d4ef4194e6e22f4"
     "1a72204a14b89115d06ca29fb0b9f6eba3da6793a928afe76cdf62a5d5b0898bb9bb2348612189fdb825e5aa7559c9ec79ff80d"
     "05079fad81e9bc2521b2ebcb179cebeade91f20ff3e13192d6"},
    {8, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "0001020304050607",
     "40e1aaea1c843baa28b18eb728fec05dce47b0e824bf9a5d3f1bb1aad13b37fbbf0b0e146732c16380efeab70a1b6edff9acedc"
     "876b70d98b61f192290537973"},
    {20, "0000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000000000000000000000000000",
     "bcd02a18bf3f01d19292de30a7a8fdaca4b65e50a6002cc72cd6d2f7c91ac3d5728f83e0aad2bfcf9abd2d2db58faedd65015dd"
     "83fc09b131e271043019e8e0f789e9689e5208d7fd9e1f3c5b5341f48ef18a13e418998addadd97a3693a987f8e82ecd5c1433b"
     "fed1af49750c0f1ff29c4174a05b119aa3a9e8333812e0c0fe"},
    {20, "8000000000000000000000000000000000000000000000000000000000000000",
     "000000000000000000000000000000000000000000000000",
     "ccfe8a9e93431bd582f07b3eb0f4a7afc22ef39337ddd84f0d3545b318a315a32b3abb96de0fc6acde48b248fe8a80e6fa72bfc"
     "df9d8d2656b991676476f052d9373080e30d8c0e217126a3c64402e1d9404ba9d6b8ce4ad5ac9693f3660638c26ea2cd1b4a8d3"
     "348c1e179ead353ee72fee558e9994c51a27195e287d00ec2f"},
    {20, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
     "000102030405060708090a0b0c0d0e0f1011121314151617",
     "e53a61cef151e81401067de33adfc02e90ab205361b49b539fda7f0e63b1bc7d68fbee56c9c20c39960e595f3ea76c979804d08"
     "cfa728e66cb5f766b840ec61f9ec20f7f90d28dae334426cecb52a8e84b4728a5fdd61deb7f1a3fb63dadf5595e06b6e4416709"
     "64d595ae59cf21536271bae2594774fb19079b933d8fe744f4"},
    {20, "ff00000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
     "4fe0956ef81829ff96ef093f03c15dc0eaf4e6905eff9777a5db78348915689ed64204e8fce664cb71ea4016185d15e05be4329"
     "e02fcd472707508ef62fd89565ffa632effdbbf08394aa437d8ff093e6cea49b61672cf294474927a8150e06cec9fdec0f5cf26"
     "f257fe335a8d7dd6d208e6df6f0a83bb1b0b5c574edc2c9a60"},
    {20, "0120000000000000000000000000007000000000000000000000000000000def", "000000000000000000000000",
     "ba6bce79c4f79c815b7fec53840ff0549ff5496378aa1f6ba481a48a5b9b8dbea8b820eccbc4eca37e1050fc53510a746037d27"
     "07f81e9683ec3f495b02ad0f848d7f9bf67bc6299be525d1bf3bfd9953caa12cc4e1d5a6969e6fcd5d3c3e3d9f2e735cd780875"
     "5ddda7b22a3ae6040e7f8d05d62661a97d84dad694c69637ae"},
};

std::vector<uint8_t> FromHex(std::string_view s) {
    std::vector<uint8_t> out(s.size() / 2);
    // DecodeHex returns something that tests true on failure, hence EXPECT_FALSE. The ASSERT
    // macros cannot be used here, because they return without a value and this function returns a
    // vector.
    EXPECT_FALSE(utils::DecodeHex(out, s));
    return out;
}

TEST(ChaCha, Vectors) {
    for (const Vector& v : kVectors) {
        // Adds the key, nonce and round count to a failure message, since all vectors run through
        // the same checks.
        SCOPED_TRACE(std::string(v.key) + " " + v.nonce + " " + std::to_string(v.rounds));
        std::vector<uint8_t> key = FromHex(v.key), nonce = FromHex(v.nonce), want = FromHex(v.keystream);
        // XOR with zero bytes leaves the keystream itself, so the output can be compared with the
        // vector directly.
        std::vector<uint8_t> zeros(want.size()), got(want.size());
        Stream whole(key, nonce, v.rounds);
        whole.XORKeyStream(got.data(), zeros.data(), got.size());
        // Compared as text, so a mismatch prints readable hex; the vectors are written in lower
        // case to match.
        EXPECT_EQ(utils::EncodeHex(got), v.keystream);
        // The same keystream in uneven pieces, in place.
        Stream pieces(key, nonce, v.rounds);
        std::vector<uint8_t> buf(want.size());
        // The step runs 1, 6, 31, 22, 44, 20, so pieces start at 0, 1, 7, 38, 60 and 104. The
        // piece at 60 takes the last 4 bytes of the first block and 40 of the second, which tests
        // the position kept between calls. The step is never below 1, so the loop ends.
        for (size_t at = 0, step = 1; at < buf.size(); at += step, step = step * 5 % 67 + 1) {
            // Cuts the last piece to what is left: with 128 bytes, the piece at 124 has a step of
            // 34 but covers 4 bytes.
            size_t n = std::min(step, buf.size() - at);
            pieces.XORKeyStream(buf.data() + at, buf.data() + at, n);
        }
        EXPECT_EQ(buf, want);
    }
}

// Checks the subkey function alone. The vectors with 24-byte nonces use it as well, but there a
// wrong subkey would show up only as a wrong keystream.
TEST(ChaCha, HChaCha20) {
    std::vector<uint8_t> key = FromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    std::vector<uint8_t> in = FromHex("000000090000004a0000000031415927");
    uint8_t out[32];
    // A fixed-size span is not made implicitly from a vector, so the sizes are spelled out; they
    // have to agree with the lengths of the decoded strings.
    HChaCha(std::span<const uint8_t, 32>(key.data(), 32), std::span<const uint8_t, 16>(in.data(), 16), 20,
            out);
    EXPECT_EQ(utils::EncodeHex(out), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

// The 12-byte nonce selects the 32-bit counter. The first 64 bytes of a come from block
// 0xffffffff, after which word 12 wraps to 0, so the next 64 must equal the block that the other
// stream starts with. A carry into word 13 would change the first nonce word from 0x01010101 to
// 0x01010102 and the comparison would fail.
TEST(ChaCha, CounterWrapsInsteadOfFailing) {
    std::vector<uint8_t> key(32, 7), nonce(12, 1);
    // The last block of the 32-bit counter, then block 0 again.
    Stream last(key, nonce, 20, 0xffffffff), first(key, nonce, 20, 0);
    std::vector<uint8_t> zeros(64), a(128), b(64);
    // The temporary vector of zeros lives until the end of the full statement, so its pointer
    // stays valid during the call.
    last.XORKeyStream(a.data(), std::vector<uint8_t>(128).data(), 128);
    first.XORKeyStream(b.data(), zeros.data(), 64);
    // Only the second half of a is compared; the first half is the block before the wrap.
    EXPECT_TRUE(std::equal(b.begin(), b.end(), a.begin() + 64));
}

}  // namespace
}  // namespace core::chacha
