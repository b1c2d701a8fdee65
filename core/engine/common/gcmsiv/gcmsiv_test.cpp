// AES-GCM-SIV with 128- and 256-bit keys against vectors made with an independent implementation
// (key, nonce, associated data, plaintext, ciphertext with tag), with both multiplies, and tampering.

#include "core/engine/common/gcmsiv/gcmsiv.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/common/utils/hex.h"

namespace core::gcmsiv {
namespace {

// Checks Aead against a table of fixed answers and then compares its two multiply paths with each
// other. Each row is hex text that FromHex turns into bytes; the first test seals the plaintext,
// compares the result with the row, opens it again, and then feeds Open damaged input that it has
// to refuse. The second test has no fixed answer: it seals one long message with two differently
// built objects and opens the result of one with the other. Several calls pass the same buffer as
// input and output, which covers the in-place use the class promises.
struct SivVector {
    const char* key;
    const char* nonce;
    const char* aad;
    const char* plain;
    const char* sealed;
};

// A row's key has 32 or 64 hex digits, which selects the 16- or 32-byte key form, and sealed is 32
// digits longer than plain because the tag follows the data. The shorter plaintexts sit around the
// 16-byte block: 0, 1, 15, 16, 17, 31, 32 and 33 bytes. A 15-byte plaintext, for example, is 30
// digits and its sealed text 62. An added row must keep these relations, since the test derives
// buffer sizes and compare ranges from them.
const SivVector kVectors[] = {
    {"416dab3440b5a026dd9d29d8d91538f3", "967dc1f12593d21394ce83d6", "", "",
     "dc831c8812aa38ffcf3d025b5e1d2931"},
    {"940634a7e517fdf68b0b1e0db0e9d7e1", "e8166f7c5231613a7ae54fbd", "3d981bb4dede02eb08d119f9eb", "",
     "7b766a0fc525a6043ee215450d6214a6"},
    {"e69ebd371d184c2ad9cf5fc4b2aee925", "3b218ef9f5280e978e623b8c", "", "e4",
     "140cbeda6ec5555886d3a7dbad92a9fadc"},
    {"3870a3bbbf861e49c95d69b5f6860a39", "8db917fad5640ae7b1756ddb", "e1", "36a20ad9382de7b7366f3ad5bcda28",
     "3782da944493e38d33dbca38a2a52032c026139d52c71a403664a47262b33b"},
    {"8b428a3fed3a5c8fc4280b3b6c57f3be", "df8b37db4e70106bd9468e31", "34633a47494df829850845d2fd8feb7f",
     "8857427f83508082717daf8b6dc6c876", "e518ec97a5eeb110b6b38a78e2a0742407f90eb847e793d8adfc51a9bd834ad9"},
    {"ddda1340cd23370950ce81045d0fc2a6", "325de40234eb4d0c8c401d1d",
     "86e0b5c30c235d41d93f46dccedcbf31772f91e778361b60339076cfd47389b9", "db29efa56967e29e71805354348b3a6a6d",
     "3137eb4634ad6bf584f75e1632b772c4904a58dae72bd91758df87adc4d4a22edd"},
    {"2f729c42ca9d977915670b7c269e7abb", "84f56d04a3ab0d1561ba181f",
     "d978f2dcb504b4e6aafc3c9a5d7ac79127d56576a8ff82f1ce45bb6690129626b2",
     "2dfb0f87c56e1be1e575cf249c5da9ef50f645b8fb8bfead5929f1b8e89cfa",
     "4dd10da26d824a6aa3fc14deae6613223b2ae1e4c672c00bc07cbbedc3b628a484ee3016fd316bed19c92a3ba1ada2"},
    {"82444968b0b5f995156baf4641cff453", "d68ef605115dc71cab6c63ae",
     "2b11c738e7a00661d50643909beee2e5d914d72a3bd8d2484512d82b1a785cbe2765a683e820d493",
     "800595139f1b2d21d56338d14e1cbe9de8ddea7d2468d04b4ef690383a9deeaf",
     "585fdcb27e277160578c039009a428577bf7ca3877812099daa7b0e78392746588894fbfff9d600b6c2dfe2d06951b51"},
    {"d41669bbd1fc1ddd31270ebba0c00098", "2960dc89409eecb72454638a", "",
     "d22c218a31d53deb570791608be9ecbd88fa1699eb5cc0ce99b3011c1fb86cdeec",
     "71713fbf34336691451ad23382fc0f754056917091abe96f9e0b514939b6dc19ef937a29cfca36ca64026482d74b7df611"},
    {"27aff24b097127a5c96e79b50da56d3d", "7b32c30de17e2c0a2e7cbf83", "d07bfcef3e5026",
     "246f3e84fb4c0c01be408ce8c1df14f532b2cac544a6d98bca071af42e85ca1213c2bd61baa724ce13469f7fcc254c39bd06f0f"
     "c81e6b8e4b102b13e980781dd",
     "9088f0ad5018c077888c74c7183e02a9321010940a87c9eceb5ec0dde4566ca9e88fb9f526300f08d573b5c320fee7f344759af"
     "344e7d6efe7f193b964b4513fdb85b6a5eed9e24c5115353ffaf73ed1"},
    {"79477b4d782253e3fbf27ba95f0fe196", "ceca4c0e503003dcbc38905c",
     "224d1cd09a585fc85f387573a16b760c37785c77e224862fd1aadd1d7868cca7499a7f70afcaff653337d60e218036ebd77e747"
     "e713b30fb0f220a0146b1f7b5",
     "77d0ed9101f622457178a27279ad290817f0968e89ec25644c8225dec6cd4bb9d6b80cbfe71770d51d6382a28af92e986e38281"
     "55ef7d83862421c3b9f0926603d8b2810892aeafbd489dce10e814576d09507b2039069a989f6137f2e849051d1074331",
     "86616c5966f0ce0f99a0533227c186eaa0b9e9a8d97ba4be278e8b51f762bddcd19b16e5e024828f77486906ad59ead3f3b1420"
     "7c6514e0cb17a7efc839878e3edb54c8ee1049f802b741ca0a321daa0f211eaac3aac04d4fb073b438d75c6548a569024160383"
     "682a7ac50e9697bfbebe268828"},
    {"cb199ba05f4652b340ec8b1e38ebf8d7", "2062d410bfe267f47f4a1616", "75e5a5",
     "c9af98341a0f2c7734d43fc19e858195ce7827a0a1c857142fb738d7287a8861091094cc905795f80bbb94ae0f20b81a72c793a"
     "1e15c716461cc0a680909a28cc232256a71bd01c64660442894e99b30f28256ac4411c7c9f7308e57812555bb5529a28c1b8d9b"
     "358b1ac4a320ab9338e3f1c7ee800ce729fe5aec14c1124f5cd487f815d9b30d69da5e15d4d1ce79c326dd6e9d5e63012562e54"
     "66c6ffa1119f22d067580f8e3de6ee3efb3772c1a709bf8651f6798823168e6cefaa4d10d8288354a1fd6990f794d9e66bd53ed"
     "c53801a256de4c4e4e1ef7a37e05079ef742d0b89d8d29386ec9c4c9ffdb36b0adb1fca6bae8444e5e22a5b250e5c6647bdaa6",
     "f5a0aa1cac0035665a648ab44c591e33ba04c5226975e48f9b54cf53d0b27976062269168fb08b02eae7409ec4453d098f8b3d4"
     "ae9e56dba168795b9837464908f42f7d7c7765f2cc2b8b042cb71d698a3c57db44515a8c3c5ab323dfbfc885c223640ae6e204b"
     "b66a1b7b557557085fece03e1b77146d688ebbaad0d7ab0517b2bdace215fd2ba2d66e2d5a8540aad83e23c403545cc7540f11c"
     "d3a0ec57af2e54464bcce76cf958ad555937677e57dc1fac29603491f20d73339d813c78b042b64605c8252f74b79f39b219ef7"
     "1baa6d74226d1e87df9dd99fad316cd3392a093c3711bd213ce0dca5a5aa0cb78e0a30e64489b58cb36bc7238c9dc4e754ba40f"
     "282cc509ce3a81deeabbd507e7bb0e5"},
    {"8cfc9ba81c205438ca108646b9cd7a69a7dfc39a27491f7e0b4ff32fa77b0441", "e09cfdf078382ca184b99a42", "", "",
     "6ed503e28e9551f67e7d18bc58376b79"},
    {"de95241d4648a9aa6b6cf0901caa0cd8286709c8a77e26e4f22ea0f092d90f13", "3318f4501b8c3d2108c0c67b",
     "87b757b33241478ce5ea1a4072", "", "cf93875d1d77a8b6d2190073eedba191"},
    {"30a06723a746573e308ef2890cf8217ef30e32d13c63c90f2c1da9f9175060a4", "85eaa10504fb68f1ebde0105", "", "2e",
     "ae853ddbb4b735f85794bb7d194079e373"},
    {"8339f02516f866b0f28e26bee04aa5bb5b8bd1cc4c2d5bae3236d3583a78d09d", "d7bcc1e7ee946d35d379dc43", "2c",
     "81c2636a9fcb603aca0f231f714771", "a3f43620343e416fe27bf4cb25ba7002c110e3a3252a5b5179bdd2653ace6a"},
    {"d50b9dbdf928363c8864bdbcb7bc616a1b0d1c70e4d1768f67207de2ac0f181a", "2ae213380f94eb0f0ca90fb7",
     "7ed71baaa7df9d0de485767672a6150b", "d35aec6b0e7d6ead8c0e5754469966e9",
     "1f297574fba1ec8822fc36ce6dda199f205016723f39e4edf01c4bc7655c2885"},
    {"28ddbd2de61976a4a536124c92be2824de95cdcdf898dc0c60e5250ca74fb5fd", "7c26f70f43cea40381e4378d",
     "d18c36bedfc603f53d7215840080cb7960c80f4b857235879dc3afb95a45ff98", "25f2756d7c2f9a241b4e22eef5de398a82",
     "3c4c573a79f43f2c5dd00cf114b9f73af465cecefeeeb35079ad8c0a6aa3c12de8"},
    {"7a75462e55cb13a78816ee3e97cc87275e3adb8c3d2bc5949feb70b7d468fde2", "cff817f09e64a60a7e05a80c",
     "237be8b1050377b8950d09fab3c8158bdb1ca3fd43dee1b8cdcb937bcfb9597a2e",
     "78c45b2a42c254c3093eefa18d75f2a82023bf4b7290005533368e632f5b25",
     "9434d5fb1db2c23c48fd7e78815afd8368a7164507a8bb73ae3d12410226c753bd7a0159d45df11fbca9dc423308dc"},
    {"cc0dcfa1c09690896febfa561100a55d0ff0ddf83d941a119501461ec75b1afa", "2190a0f19b192a10f1ec5884",
     "76f6dfa03882c0ce09dce5b77304caef2f009ec548869d96ff6edc72eadb4d1bb9ae00218ae200bf",
     "ca9642744c501ca422971ff1c88a0648ff35fb34b1d31edd659b8ec8966862d9",
     "66b0f29bf4ccd1d7d2367216538344c141609fa804857e4dc0aa556cc093836071b946338614261ae384c147c4faf037"},
    {"1fdfb5ed89106b2ce4a0902dad8caf4a40db22344a70ff6dff6f9abbd43c8521", "732929f30acb38117c752a52", "",
     "1c2f3cad322bc2a53584b0944a1ecb91f0e1b33769b689cd2b54436299e37ef446",
     "854450114a1959646178f882db33c89f80960a11ccff1f48cf52355b1d4f4ca7e5719a0af56211ede810cad9dac42b62cd"},
    {"71b19c37939e329b5484f0cb2c1a282e79a4f00eb7cb31be36d7e65d3b362cbd", "c6fb49d4f4d5e677f86b36bc",
     "1a44f4ed8e1dc2",
     "6fc7547829b4568e01d9f6f524e53001a3b53041610ba7adc980d2bd2d6bb45a9c13ebf74643c2cadc6397e027e151d9dd754aa"
     "f08c3f3533cd7240aee396f61",
     "55fa665fe6917bb48bda87f1b83e8b7e89294fb2767744b416f1ae8f10442189cf68d40bd2971b394fc1d906f2531aab578a083"
     "31ff15ee298ecf0c4bd1891ece49b5831900659282f1884726149bb62"},
    {"c34a2539025033eb81c973795cc53202f4bc2cd6b753eb12c9504edcb49c68b7", "18cd67f8f4ccb643aacebf48",
     "6d1669abf0a000b243e4c9be631e26e68b1e2006826ba26a9fcd9a3cefa488eb9bda7f5cbb76a61dc9a94f20a1a5dc8fa07013f"
     "54959ce2427445096ed39b4d8",
     "c10a71e42bdce68dfe3a5488cf92a7e1477dcf243a9b21252114dcf29c338689af166ef9adfb3e6c336500c5b4f408aec6f6dcd"
     "5e5ea586e66377062da72edb09b7acf53265fac25803e0dbf061e6150aa84f8e0c97bab8ca23cc0f62f38c2e109014c39",
     "e24884e6a2fa18c4c8f5c4525e31a122404a713f699e5f78a5be47dc76bd0f35ea651d533078b272dd36829225be3f520f126cb"
     "afe62d400a0d8ab9aa6ec894297d498211cb203d523c5bb87c00d12d1aaaadb2b60cccb1375c6be656c17b163aab88ff530d14d"
     "335238231a343446863624310e"},
    {"16e21f388ae2da35582362977b2ec7f4cd0826471e135d9ff2401e48f454d038", "6a657ffc499ee608a0009ec9", "bfe850",
     "146b92b637dabd220e2a9652a25d9ff211d422552735517611f22ad089bb0449a201a49b561d027594bf0663df83431d2a255f7"
     "57936d56db4a82f0c3424fe681e50c188b09898d927f2d4db619761d2ddfebb59455d6b2c3062c6dfe0faada5050bbd26242c84"
     "9f9859f2f190fd3eeda5db6c83c096c10e07adb931d7fcc8d1969c74981e4bfaa23a55f11b4fd98c8d78af52ed6daa41ab0f06c"
     "0ce1f1b2bcdb5ff8acbaed5878e6b058d211b8709404184f2b2f4609b5f0492b2955df4f2b279c07ea31520eb4f967b945ecaf7"
     "4d1e61e894c330ca890e6327cb39b159f4bca2b35bbbbc97b8532aba13be75495af2786854605328eec707c1ce7d363109be49",
     "6ffaee50bc839b18011d39cd81755efb2064a70011a97441abc0039f26f42eb558dcd7f68bbf9223754b91ada5aa4bdc087588c"
     "1739f815e870588bb4817b0b92653e9c7ac796247497d1b8fa8b6ea6967873f2a1e3b488d5431a403c445780536690b6652b5b7"
     "44e646948ea43d0e18de6e43ca434f1559cd428dfd46e2a3821737a1c9907a86e911c6a9e5200c9de32b71cdb6836c8ce87641a"
     "3b55055b8bca9d667f83d212588fa4c097552e08f7ebedd93c252c9a45319ed296d1ed00bba8f7a74f27969f7bceee037d1af35"
     "0fa19f4fdbb5dc0276441d0f48bd86c00d6efe1aa8bd525960d39652bd83166a0676cddf851363428ed3011f6ce29875f9a8b6e"
     "11eb31b741069fc47f9a7434459703d"},
};

// Sizes the result from the text first, two digits to a byte, so DecodeHex has a buffer of the
// right length to fill; an empty string gives an empty vector.
std::vector<uint8_t> FromHex(std::string_view s) {
    std::vector<uint8_t> out(s.size() / 2);
    // A true result from DecodeHex counts as a failure. EXPECT is used because googletest's ASSERT
    // macros return without a value, which does not compile in a function that returns a vector.
    EXPECT_FALSE(utils::DecodeHex(out, s));
    return out;
}

TEST(GcmSiv, Vectors) {
    for (bool portable : {false, true}) {
        for (const SivVector& v : kVectors) {
            // Puts the expected text and the multiply in use into each failure message below, as
            // the loops would otherwise not tell which row failed.
            SCOPED_TRACE(std::string(v.sealed) + (portable ? " portable" : ""));
            std::vector<uint8_t> key = FromHex(v.key), nonce = FromHex(v.nonce), aad = FromHex(v.aad),
                                 plain = FromHex(v.plain), sealed = FromHex(v.sealed);
            // One object serves the seal and every open of a row, so state left over from one
            // message would disturb the next.
            Aead a(key, portable);
            std::vector<uint8_t> buf = plain;
            // The room for the tag has to be added before data() is taken, because resize may move
            // the storage. Seal still gets plain.size() as its length, so the 16 new bytes are
            // output only.
            buf.resize(plain.size() + kTagSize);
            a.Seal(nonce.data(), aad, buf.data(), plain.size(), buf.data());
            EXPECT_EQ(utils::EncodeHex(buf), v.sealed);
            // Opens over its own input. A failure ends the test here, because buf would no longer
            // hold a plaintext worth comparing.
            ASSERT_TRUE(a.Open(nonce.data(), aad, buf.data(), buf.size(), buf.data()));
            // Only the first plain.size() bytes are plaintext; the last 16 bytes of buf lie past
            // the n - 16 bytes of output.
            EXPECT_EQ(utils::EncodeHex({buf.data(), plain.size()}), v.plain);

            // Damages the first, the middle and the last byte in turn. With a 33-byte plaintext
            // sealed has 49 bytes and the positions are 0, 24 and 48: two in the data, one in the
            // tag. With an empty plaintext they are 0, 8 and 15, all in the tag.
            for (size_t at : {size_t(0), sealed.size() / 2, sealed.size() - 1}) {
                // A fresh copy each time keeps it to a single wrong bit per attempt, the smallest
                // change Open has to notice.
                std::vector<uint8_t> bad = sealed;
                bad[at] ^= 0x01;
                // The filler is not zero, so the zeros expected below can only come from Open
                // clearing its output.
                std::vector<uint8_t> out(bad.size(), 0xAA);
                EXPECT_FALSE(a.Open(nonce.data(), aad, bad.data(), bad.size(), out.data()));
                EXPECT_EQ(std::vector<uint8_t>(plain.size(), 0),
                          std::vector<uint8_t>(out.begin(), out.begin() + plain.size()));
            }
            std::vector<uint8_t> otherNonce = nonce;
            // Changes one bit in the last of the 12 nonce bytes while the sealed text stays
            // intact, so the nonce alone must make the tag fail.
            otherNonce[11] ^= 1;
            EXPECT_FALSE(a.Open(otherNonce.data(), aad, sealed.data(), sealed.size(), buf.data()));
            // 15 bytes cannot hold a tag. Open must refuse them by length, since n - 16 on a
            // size_t would wrap round to a huge number.
            EXPECT_FALSE(a.Open(nonce.data(), aad, sealed.data(), kTagSize - 1, buf.data()));
        }
    }
}

// The message is 16388 bytes, that is 1024 whole 16-byte blocks and 4 bytes over, so it covers
// both a long run of blocks and a partial block at the end.
TEST(GcmSiv, LongMessageCrossesCounterBatches) {
    // A chunk-sized message through both multiplies gives the same bytes and opens.
    std::vector<uint8_t> key(32, 7), nonce(12, 9), plain(16383 + 5);
    // The pattern repeats only after 256 bytes, because 31 is odd, so neighbouring blocks differ
    // and swapping two of them would not go unnoticed.
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = uint8_t(i * 31);
    Aead hard(key), soft(key, true);
    std::vector<uint8_t> a(plain.size() + kTagSize), b(plain.size() + kTagSize);
    hard.Seal(nonce.data(), {}, plain.data(), plain.size(), a.data());
    soft.Seal(nonce.data(), {}, plain.data(), plain.size(), b.data());
    EXPECT_EQ(a, b);
    // The object that did not produce a opens it, in place, with the same empty associated data
    // that was used for sealing; other data there would make the tag fail.
    ASSERT_TRUE(soft.Open(nonce.data(), {}, a.data(), a.size(), a.data()));
    EXPECT_TRUE(std::equal(plain.begin(), plain.end(), a.begin()));
}

}  // namespace
}  // namespace core::gcmsiv
