// AEGIS-128L and AEGIS-256 against vectors made with an independent implementation (key, nonce,
// associated data, plaintext, ciphertext with its 32-byte tag), in both round forms, and the 16-byte
// tag.

#include "core/engine/common/aegis/aegis.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/engine/common/utils/hex.h"

namespace core::aegis {
namespace {

// One known answer, written as hex text. The ciphertext is as long as the plaintext, so sealed is
// exactly 32 bytes, or 64 digits, longer than plain.
struct AegisVector {
    // 32 digits for AEGIS-128L, 64 for AEGIS-256; the constructor throws on another size.
    const char* key;
    // As long as the key in both variants.
    const char* nonce;
    // Covered by the tag but not contained in sealed, so opening has to supply it again.
    const char* aad;
    // Its length also tells where the tag starts in sealed.
    const char* plain;
    const char* sealed;
};

// The plaintext lengths sit around the 32-byte rate: 31 bytes take only the padded tail path, 32
// make one full block without a tail, and 33 make a full block plus a one-byte tail. The
// associated data varies in the same way, with 32 and 33 bytes among its lengths and some rows
// without any.
const AegisVector k128L[] = {
    {"940634a7e517fdf68b0b1e0db0e9d7e1", "e8166f7c5231613a7ae54fbd4412bb9b", "", "",
     "c380d0110220764c9d3f5a0a055e958cdcd0719b89752607c2b3e73c7ea85811"},
    {"e69ebd371d184c2ad9cf5fc4b2aee925", "3b218ef9f5280e978e623b8c7d0397e0", "8f87cda8921eea33769a6f97d8", "",
     "7c139ab9fc7ebf8fd0d1d02a188f3f69ce2ba850bfd57ca42e517ae1491cb5b6"},
    {"3870a3bbbf861e49c95d69b5f6860a39", "8db917fad5640ae7b1756ddb40adebd3", "", "36",
     "c79f0e1a98cb71a0e30ad7849a3b5cda06dea9ede1211d2592a9452083dd480e72"},
    {"8b428a3fed3a5c8fc4280b3b6c57f3be", "df8b37db4e70106bd9468e31e9ae5742", "34",
     "8857427f83508082717daf8b6dc6c8",
     "d52f1876697b351da927409d8b6f75df13f4d0acf26d548e92f3a16a78676e5de279bd55d938366ca197dab4584127"},
    {"ddda1340cd23370950ce81045d0fc2a6", "325de40234eb4d0c8c401d1dd5df7a10",
     "86e0b5c30c235d41d93f46dccedcbf31", "db29efa56967e29e71805354348b3a6a",
     "645c21105d1fe9c54e06cd17c92a4d66eba33e8b35addd93c2f0ac7ffe4fea89458066ce4db1432d8e57b6e029065ebc"},
    {"2f729c42ca9d977915670b7c269e7abb", "84f56d04a3ab0d1561ba181f665030c8",
     "d978f2dcb504b4e6aafc3c9a5d7ac79127d56576a8ff82f1ce45bb6690129626", "2dfb0f87c56e1be1e575cf249c5da9ef50",
     "6c2fe00f6cf21ab7c08ff4bf22487e8c7b86e3cd04bbd689d2ff573ec71c3ac6a572bfd15f5c202cd81224373f1cf13fc6"},
    {"82444968b0b5f995156baf4641cff453", "d68ef605115dc71cab6c63aea142d64b",
     "2b11c738e7a00661d50643909beee2e5d914d72a3bd8d2484512d82b1a785cbe27",
     "800595139f1b2d21d56338d14e1cbe9de8ddea7d2468d04b4ef690383a9dee",
     "6cc85d68ee694fd1cac4b32c49d872c7d95de5181a2410deb885a44fe342757f3270eb4f2da77fa3470098abba15add57420fad"
     "a8cc8da7773a3a64a150375"},
    {"d41669bbd1fc1ddd31270ebba0c00098", "2960dc89409eecb72454638af7f35c47",
     "7d1c0a3e65a2fda7102255dee71e0f7968e22c686f9e77827962c4e30c39f89154aa03a8a90375bf",
     "d22c218a31d53deb570791608be9ecbd88fa1699eb5cc0ce99b3011c1fb86cde",
     "2885aff38b4aec8f3fd1454c12cb70e61af591dbf38ea5bc24dc084435fb8f7abfd6cb1e09220e6672b0fe03eeab7838e8a91bf"
     "7133319b27823eb0f8a9dc5d9"},
    {"27aff24b097127a5c96e79b50da56d3d", "7b32c30de17e2c0a2e7cbf837457e5f1", "",
     "246f3e84fb4c0c01be408ce8c1df14f532b2cac544a6d98bca071af42e85ca1213",
     "02923f12068818307c65137943d5a56c440ba55342c3edec8da437ecd36027984e094ed1058211deb9d1ce1fe1ce04696cce6b0"
     "78a0628e7c61de7051e4098cbe1"},
    {"79477b4d782253e3fbf27ba95f0fe196", "ceca4c0e503003dcbc38905cedeba0f3", "224d1cd09a585f",
     "77d0ed9101f622457178a27279ad290817f0968e89ec25644c8225dec6cd4bb9d6b80cbfe71770d51d6382a28af92e986e38281"
     "55ef7d83862421c3b9f092660",
     "bb7d85bf3a82b2f889d30d6d74a7d0612cfa8b2f92a2eb786e3d715bf45cc641c75d5030c12e0c4429d809d9157a468c0d1f18f"
     "9014bf9d35956e9200d13fa5c99e2842203efb6f95415546b3da7de831f2da027a7ce65a22524bbf3f7c8ff05"},
    {"cb199ba05f4652b340ec8b1e38ebf8d7", "2062d410bfe267f47f4a1616004ea49c",
     "75e5a5d1970ce2ce97c169058ebfd853d166f388066a7d2f8d54c8cf2cd4d3671196d860ae273d05c9d086546c576c29c147824"
     "c6a10e388494c5ddf4af36dbb",
     "c9af98341a0f2c7734d43fc19e858195ce7827a0a1c857142fb738d7287a8861091094cc905795f80bbb94ae0f20b81a72c793a"
     "1e15c716461cc0a680909a28cc232256a71bd01c64660442894e99b30f28256ac4411c7c9f7308e57812555bb5529a28c",
     "9b2ff48cd8853715c991afd0a358cb2004aca72f55411fe23a86f88f540d6d5ff8832aba33322ef88732f7a89bffcac10a967b0"
     "308c8f9f52004f672bf4ab50fcaa71fc4faacdafb6d5b132d46cd5685b9c5fd673c90aa164194ee1dbce3aa6e950d0997436ba2"
     "3f3f8053a6e197c74ff26b35d7ce56b0869857cf2e5bea487e1b02970d"},
    {"1eebb95261244212430eecaee040f494", "7234bb9460deac13c897d84b043212a4", "c77e2e",
     "1c3ace4e4e1b839f33db3eb01b836e71d035bf151a95341d78bda4ba412fe7d63a7d7a35b6c67a9d033e4a0dd3115731cc102d5"
     "b59b2e550e19bc35ef341fcad9936f63e3fe3652324434e7b53dc07791c011cca3757053542f0349c51afa26c1603777266ffc7"
     "bc150c49428037794ff5e3f3022e7b341df126f74c74326e97ca34443321fe4b9b6f2c9772090653d6d55ed607077595b23bfc6"
     "5f0bcb7433651aa47010c50524564b384bbc816621bf33d7b137ecf360bd23dec702a79be0c1b208113ccef8afef111c2c81305"
     "bb1ea2a88c6568c47692c579541adaed09a668f3dc7ef957343701465bfc30b16ad8093b32f7fb4f2c294d6a60a92f94847dc7",
     "700a277665d867bac60407113c78a90400e390ecde1641c1360536506f28bd61408aa7fdbc7e24fd3ef8a6ae5d72a47c2c2c56f"
     "4452d260dff53378d7bb6cd0023b0654cf9ee4b881b8dfa879f10b6f9507f97b43b106c425a76a478fc60f7dc7a9a8c433ff32b"
     "1bc4db6810786cb116182bc6931eeeb1b5008a58fe9355767ff57951b9266a244fe1e3736d931632ba5ab15c027bdba5232225b"
     "db3d0e7f65ae33c94285761035620edc357b25817dfa7d02264d58f05c0746ef6cb0ccbe7257e1767aa59bc418ac060382cd066"
     "031f96f6d9bc2aa02167f702e6ddf0d17360abcb8003f4c357bd63c34a8c19f1b4cb896a2a3eab96a1f749bc95fcaf6770c1ac1"
     "499102f0879d6fa2cd1962aaf981fea4ae3b33e82888a32c80c916ce1b2ac2c"},
};

// The rate is 16 here, so the rows with 15, 16 and 17 bytes of plaintext are the ones at the block
// edge: a tail only, one full block, and a full block with a one-byte tail. Rows of 31, 32 and 33
// bytes do the same around the second block.
const AegisVector k256[] = {
    {"28ddbd2de61976a4a536124c92be2824de95cdcdf898dc0c60e5250ca74fb5fd",
     "7c26f70f43cea40381e4378df1e8d7b7997c623fe56d283da92d4f0cac850da8", "", "",
     "840535a152c8a79908292c74833c7a12e79498db9711cbd68c8f5ca58108ee24"},
    {"7a75462e55cb13a78816ee3e97cc87275e3adb8c3d2bc5949feb70b7d468fde2",
     "cff817f09e64a60a7e05a80c9e0952919111a743822dc4dc25ea2d959bc6f884", "237be8b1050377b8950d09fab3", "",
     "20df71364491c9ed9b5d72a1cfee3a58e8da613611c8d74cc527eb07c1c35dad"},
    {"cc0dcfa1c09690896febfa561100a55d0ff0ddf83d941a119501461ec75b1afa",
     "2190a0f19b192a10f1ec58846e7e020cb8bf620ce8948518d28e2cef8e61196f", "", "ca",
     "1a7066b42883d0fac69ba8a48b5fc57d62040ef5f628cd0b040d28821dcbd554d9"},
    {"1fdfb5ed89106b2ce4a0902dad8caf4a40db22344a70ff6dff6f9abbd43c8521",
     "732929f30acb38117c752a5234facd05b00998d808c3ffc207d0755036cc260e", "c8",
     "1c2f3cad322bc2a53584b0944a1ecb",
     "23124e73c220e287f2963f2f03a096e74a17f541b47cba6e48a19ea8c9799429eee69332f78cc80b35a561b7cb274f"},
    {"71b19c37939e329b5484f0cb2c1a282e79a4f00eb7cb31be36d7e65d3b362cbd",
     "c6fb49d4f4d5e677f86b36bc36938b9d580d03b01a86d254db6332a99bccf82e", "1a44f4ed8e1dc2927b2e8cf98999317a",
     "6fc7547829b4568e01d9f6f524e53001",
     "300bc4dbe733a2bf1530d3c21b19ee1caae4035cacccb28898ed895cb6f07ef0e156c7ea4ae01b63dc76499df8937c7b"},
    {"c34a2539025033eb81c973795cc53202f4bc2cd6b753eb12c9504edcb49c68b7",
     "18cd67f8f4ccb643aacebf480888eed6947dc503e50e0ff68ca1ade6f7391f97",
     "6d1669abf0a000b243e4c9be631e26e68b1e2006826ba26a9fcd9a3cefa488eb", "c10a71e42bdce68dfe3a5488cf92a7e147",
     "15d4811fdd2a7e84bee35113b1f9f79470f62dfc4f493243b97831562f5f1b10c1ffb6861a61e5e406ec8ec0e6fb423fab"},
    {"16e21f388ae2da35582362977b2ec7f4cd0826471e135d9ff2401e48f454d038",
     "6a657ffc499ee608a0009ec99adf1b0accc04bef6e90c9cae3c40b72a875789a",
     "bfe850be213a5f8a9b59c43fcd98d36575102b2e8574375d83f78b724d468598aa",
     "146b92b637dabd220e2a9652a25d9ff211d422552735517611f22ad089bb04",
     "bf286f58a1fc62a106b40cbc62ac958aae333f948dc182ae3ca38cce5ad83d4ee0a8c8f2596df0a06fea63a0dec2073e795ecc0"
     "d6eae37bcb95d8c6acfb9b1"},
    {"68b494857b9034664c1e06ed9515801c0ec913618a434c7310515a8477a3e734",
     "bdfd088a6e49a99f6fc8d6e35eb1907043c781df0b97eed027d46a213cdd89ad",
     "11804abda9cc69b0f7d87087faba61258abd35508fb115f2b728bb39ee73e1d7c9180ec5c2362a81",
     "663ca88d583e4d5b6f3690ffb597cc094db09094ba1d5fbac3f6dbf8bd46f7e5",
     "dfb41ba94fb375c9ec916797a0aaf76988aba35cd67783bc014c3a52704c3886e48d37e619ae7ed0a60f9c37edd343c09de0ce6"
     "ee3ec8366536db83afd55759a"},
    {"bb867b424123ee053a80096cc33fbf131c8772d197850e777ca4e3a2857a6ddd",
     "0fcf60b996c3abcbeafd19784a63e57dde5be0b88cebb80940ae3d9773fdd8fa", "",
     "b89b3382d73913f759618f5e2d7a6b1169634a5e8b12d5b7172d32f4aaa293a24d",
     "6d909c0b1981af56c3b6405fdd61992789860c874f516c4399bb8f24a92ac2385d08551eca6a9a33446f2fbda0273ee9c6ff594"
     "2d982e84b0b053a8e7795c24c54"},
    {"0d1e755e5bc8345c78e12968e9684ebf782f4abcdc87939377fb2a1619847520",
     "62a1d40588e302162141f1c03971132f6438825cd7ccec5f245159cc886396f0", "b624a5c7600d7e",
     "0ba7e886528964b187eee816869c488690273475896fb7c448bde6646aeb24565e6228ac601af6f779b6c48140b6f57d0c02a2e"
     "ef4acd7853aea1da70ab7a604",
     "34c54f538fb9260a415e0bb3e6555484be5bbef1ccb9ccf6698f26fd0c61f9f27c940462f14147a497b429597cf37b4fdf2eb47"
     "61c5feb9d21736a2f757dee40dfc0b1565dedccfdbbe58baf905595bbcc06216ce91f0bf9c14de18e210a4bfa"},
    {"5fb78c451e879aeca52ecde943697248294fd4284a60a23aa0cf2d026625879f",
     "b457ef1932c7bc023752e28cbdb8539774f2a3313b04876ee54bd24c3eb378df",
     "09bda0c6e89f88a434438c66f9d195870325b61f6300ea687f2dab5eda0c59c31cc4ebe88d9b1bf2ae69efcfa6e88a275519cb6"
     "12ddd8b6cd42f5fbc21716ae7",
     "5d40ff8a34a09083c067359491288c0248c97546e6ef2d3e8be491140d9d1dca9ce4c63b7d05b813c3feff6eee52ca5235c59cd"
     "a1614e1639578d3436bf5f1cf045b52594b9a4c0d0bf9f81cf3b9207d39fc5c563f1d79757c548d7f0f8cef548ca796ed",
     "d0740e9996efd79247ed4b2a49829423ce2f70c56db412833127de65704a3560a01ec71ddaf6945b75b58741362e158bbc8d8b5"
     "6965e7327eaec69ba268e9c1924ac18ce1b7186be0a6396c9313b98a4f0a39a359204997b72174e800bdf2ddfc873a7303c948f"
     "e4b28bbee9305152558559c62d834446a0f09ad225af465868f9399ac8"},
    {"b2503a5f14e8252f753f90acf26fc06c6d23ce0b2396c37073106040c24e656b",
     "06451344402b64edb07dee35f1a7a094bad3bfa8910740bfbe2284400de181a0", "5b8f15",
     "b0d8888c160ca306d132375934022ddeb252de262156fc3ed0696f4f87afae016a316321e1a33cba6cfa427db97b3d1d6368c42"
     "f2b937e77b54040c53bccf58a6c27cd37f741f83a8e0aa776dd8be8734c1bab053475e9d1371fa8637ff62325976837ff963b75"
     "5dd41e2843e79f0f9f12316109d261dc919acc603d4283018fd97f7be5cdd4d5ac8cd7add070de6ce6dd809893e2b972add9039"
     "3c2dd02b361309b6f3a43afba3300803736af40f4ac2ed58829b4cf7ca9910ceec4f5bd8d83cc3aba34162f2a17f570fc5db7cb"
     "15b0c7317a40d3aad8d1b6b99ddf2953dcb0295d8b9d35f3c45492a50615f9d091a35032621a196ea8d36180dbadbbe004d66a",
     "7071c25a6b36af82f1fac8b724b91aabf98283579154514c06826a86c36c46a5c2bb1f0a2234c3074aea1709580d80b01affeb2"
     "a2a30c64eecbbc52ad8bfbdea0d93f6d4acc4c1c2596bc5d51cf41847536be69d6c33836de03408521bb4cf53c9137ec8e531ba"
     "fabe95f35f37389f45d17742356427e0ae94c1c56d1da8bc7982ca41004dbff82d1c7acba90fb917826c2afe8660a12da208203"
     "47fc291e2920183eed6a9052fe5985440ee89fd18a230509528800088281d48dd1227b7fa0de14781c87fe61d04858ced00c663"
     "71c3a92c8d3a459e66b988d3414f446d318185a28315539a2e1277a037cfea555b76f4799daefb9f905617fb5c54381bbf35cca"
     "0a965e052ecb2d698b966a208dbbd36756d87eb2a50d64c5eef55b2c2027ccd"},
};

// Decodes a vector field, two digits to a byte.
std::vector<uint8_t> Unhex(std::string_view s) {
    std::vector<uint8_t> out(s.size() / 2);
    // The decoder's result tests true on an error, hence EXPECT_FALSE. An ASSERT macro cannot be
    // used here, because it returns without a value and this function has one to return.
    EXPECT_FALSE(utils::DecodeHex(out, s));
    return out;
}

// Takes each vector through a full round trip and then through inputs that must be refused. It
// returns void because the ASSERT macros need that; a failed one ends the whole run, not just the
// current vector.
void CheckVectors(Variant variant, std::span<const AegisVector> vectors) {
    // With false the cipher uses the AES instruction if the processor has it; without it, both
    // passes run the portable round.
    for (bool portable : {false, true}) {
        for (const AegisVector& v : vectors) {
            // The same assertions run for all vectors, so a failure needs this trace to tell which
            // vector and which pass it belongs to.
            SCOPED_TRACE(std::string(v.sealed) + (portable ? " portable" : ""));
            std::vector<uint8_t> key = Unhex(v.key), nonce = Unhex(v.nonce), aad = Unhex(v.aad),
                                 plain = Unhex(v.plain);
            // The tables hold 32-byte tags, while the constructor's default is 16, so the size is
            // given here.
            Aead a(variant, key, 32, portable);
            // Seal and Open take the nonce as a bare pointer and cannot check its length. A short
            // one would be read past its end, so the test stops here instead.
            ASSERT_EQ(nonce.size(), a.NonceSize());
            std::vector<uint8_t> buf = plain;
            // Makes room for the tag behind the plaintext, since the message is sealed in place.
            buf.resize(plain.size() + 32);
            // Input and output are the same memory, which covers the overlap the header allows,
            // including the tail that passes through a buffer.
            a.Seal(nonce.data(), aad, buf.data(), plain.size(), buf.data());
            // Compares ciphertext and tag in one go; as hex, a mismatch can be read directly
            // against the table.
            EXPECT_EQ(utils::EncodeHex(buf), v.sealed);
            // Opening is in place as well. If it failed, the buffer would have been cleared and
            // the next comparison would only add noise, so this one is fatal.
            ASSERT_TRUE(a.Open(nonce.data(), aad, buf.data(), buf.size(), buf.data()));
            // Open writes only the plaintext's length, so the last 32 bytes of buf still hold the
            // tag and are left out.
            EXPECT_EQ(utils::EncodeHex({buf.data(), plain.size()}), v.plain);

            // Any changed byte, of data, tag or associated data, fails and leaves nothing readable.
            std::vector<uint8_t> sealed = Unhex(v.sealed);
            // Where the positions fall depends on the vector. A 64-byte plaintext gives 96 sealed
            // bytes and positions 0, 48 and 95: data, data, tag. With no plaintext they are 0, 16
            // and 31, all within the tag.
            for (size_t at : {size_t(0), sealed.size() / 2, sealed.size() - 1}) {
                std::vector<uint8_t> bad = sealed;
                // A single flipped bit is the smallest change there is.
                bad[at] ^= 0x01;
                // The fill differs from zero, so zeros found afterwards show that Open cleared the
                // output and did not merely leave it alone.
                std::vector<uint8_t> out(bad.size(), 0xAA);
                EXPECT_FALSE(a.Open(nonce.data(), aad, bad.data(), bad.size(), out.data()));
                // Only the plaintext's length is compared, because Open does not write beyond it.
                // For a vector without plaintext both sides are empty and the check holds
                // trivially.
                EXPECT_EQ(std::vector<uint8_t>(plain.size(), 0),
                          std::vector<uint8_t>(out.begin(), out.begin() + plain.size()));
            }
            // Vectors without associated data have no byte to change.
            if (!aad.empty()) {
                // sealed itself is intact, so a refusal can come only from the associated data.
                // The change is not undone; the next pass decodes its own copy.
                aad[0] ^= 0x80;
                EXPECT_FALSE(a.Open(nonce.data(), aad, sealed.data(), sealed.size(), buf.data()));
            }
            // 31 bytes are one short of the tag, so Open must refuse the input on its length
            // alone, before it computes where the tag starts.
            EXPECT_FALSE(a.Open(nonce.data(), {}, sealed.data(), 31, buf.data()));
        }
    }
}

// The span takes its length from the array, so a row added to k128L is tested without further
// changes.
TEST(Aegis, Aegis128LVectors) { CheckVectors(Variant::Aegis128L, k128L); }
// Variant and table have to go together: a 32-byte key given to the other variant would make the
// constructor throw.
TEST(Aegis, Aegis256Vectors) { CheckVectors(Variant::Aegis256, k256); }

// Covers the 16-byte tag, for which the tables have no values. AEGIS-256 can derive the expected
// tag from the long one. AEGIS-128L cannot, because its short tag leaves out one state block, so
// it gets a known answer of its own.
TEST(Aegis, ShortTag) {
    // AEGIS-256's 16-byte tag is the XOR of the two halves of its 32-byte tag; the data is the same.
    for (const AegisVector& v : k256) {
        std::vector<uint8_t> key = Unhex(v.key), nonce = Unhex(v.nonce), aad = Unhex(v.aad),
                             plain = Unhex(v.plain), sealed = Unhex(v.sealed);
        // The defaults apply: a 16-byte tag, and the AES instruction where available.
        Aead a(Variant::Aegis256, key);
        std::vector<uint8_t> out(plain.size() + 16);
        // Sealed into a separate buffer this time, unlike in CheckVectors.
        a.Seal(nonce.data(), aad, plain.data(), plain.size(), out.data());
        // Starts as the ciphertext and the first half of the long tag.
        std::vector<uint8_t> want(sealed.begin(), sealed.begin() + plain.size() + 16);
        // Folds in the second half of the tag. With 17 bytes of plaintext, bytes 17 to 32 of want
        // are XORed with bytes 33 to 48 of sealed. This works because the halves are the XOR of
        // s[0] to s[2] and of s[3] to s[5], and the short tag is the XOR of all six.
        for (size_t i = 0; i < 16; ++i) want[plain.size() + i] ^= sealed[plain.size() + 16 + i];
        EXPECT_EQ(utils::EncodeHex(out), utils::EncodeHex(want));
        // Shows that Open splits the input at 16 bytes from the end when the tag is short.
        EXPECT_TRUE(a.Open(nonce.data(), aad, out.data(), out.size(), out.data()));
    }
    // AEGIS-128L, 16-byte tag: the first vector of the algorithm's description.
    std::vector<uint8_t> key = Unhex("10010000000000000000000000000000"),
                         nonce = Unhex("10000200000000000000000000000000"), plain(16, 0), out(32);
    // Both passes share out; each Seal rewrites all 32 bytes of it, so nothing from the first pass
    // can satisfy the second.
    for (bool portable : {false, true}) {
        Aead a(Variant::Aegis128L, key, 16, portable);
        // There is no associated data, so the state goes from Init straight to the message. Its 16
        // bytes are half of the 32-byte rate and take the padded tail path.
        a.Seal(nonce.data(), {}, plain.data(), plain.size(), out.data());
        // The first 32 digits are the ciphertext, the last 32 the tag.
        EXPECT_EQ(utils::EncodeHex(out), "c1c0e58bd913006feba00f4b3cc3594eabe0ece80c24868a226a35d16bdae37a");
    }
}

}  // namespace
}  // namespace core::aegis
