// The catalog's cipher, digests, key, address and file, without the network.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/environment.h"
#include "core/settings.h"
#include "firmware/catalog.h"
#include "firmware/chacha20.h"
#include "firmware/crypto.h"
#include "support/catalog_files.h"
#include "support/scratch_folder.h"
#include "support/thread_keeper.h"
#include "support/user_error_of.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;

// The optional is dereferenced without a check, so the text must be valid hex: whole pairs of
// digits, with no odd one left over.
std::string unhex(const std::string& text) { return *decode_hex(text); }

// Bytes that rise by one from `start`, kept to their low eight bits: counting(32) is 00 to 1f, the
// key of the RFC's examples, and counting(130, 3) runs from 03 to 84.
std::string counting(size_t n, int start = 0) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(start + i));
    return s;
}

// RFC 8439, 2.3.2: the block function for counter 1.
TEST(ChaCha20, BlockFunctionVector) {
    const std::string key = counting(32);
    const std::string nonce = unhex("000000090000004a00000000");
    unsigned char out[64];
    chacha20_block(reinterpret_cast<const unsigned char*>(key.data()),
                   reinterpret_cast<const unsigned char*>(nonce.data()), 1, out);
    EXPECT_EQ(hex_text(std::string(reinterpret_cast<char*>(out), 64)),
              "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
              "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e");
}

// RFC 8439, A.2 test vector 1: zero key and nonce, counter 0.
TEST(ChaCha20, StartsAtCounterZero) {
    // Encrypting zeros yields the keystream itself, as the cipher XORs it with the data. The 64
    // bytes are therefore exactly the block for counter 0, and a cipher that began at 1 would fail
    // here.
    EXPECT_EQ(hex_text(_chacha20(std::string(32, '\0'), std::string(12, '\0'), std::string(64, '\0'))),
              "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
              "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586");
}

// RFC 8439, 2.4.2, whose counter starts at 1: 64 bytes in front shift it to 0.
TEST(ChaCha20, EncryptionVectorAfterOneBlock) {
    const std::string plain =
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
        "be it.";
    // The 64 zero bytes use up block 0, so the 114 bytes of text meet block 1 and the first 50
    // bytes of block 2, as they do in the RFC.
    const std::string out = _chacha20(counting(32), unhex("000000000000004a00000000"), std::string(64, '\0') + plain);
    ASSERT_EQ(out.size(), 64 + plain.size());
    EXPECT_EQ(hex_text(out.substr(64)),
              "6e2e359a2568f98041ba0728dd0d6981e97e7aec1d4360c20a27afccfd9fae0b"
              "f91b65c5524733ab8f593dabcd62b3571639d624e65152ab8f530c359f0861d8"
              "07ca0dbf500d6a6156a38e088a22b65e52bc514d16ccf806818ce91ab7793736"
              "5af90bbf74a35be6b40b8eedf2785e42874d");
}

TEST(ChaCha20, LengthsAndRoundTrip) {
    const std::string key = counting(32, 7), nonce = counting(12, 99);
    for (size_t n : {0, 1, 63, 64, 65, 130}) {
        const std::string data = counting(n, 3);
        const std::string once = _chacha20(key, nonce, data);
        EXPECT_EQ(once.size(), n);
        // The shortest texts are left out: an empty text equals its encryption, and a single byte
        // could stay the same by chance, for one keystream byte in 256.
        if (n > 8) {
            EXPECT_NE(once, data);
        }
        EXPECT_EQ(_chacha20(key, nonce, once), data) << n;
    }
}

TEST(Digests, KnownValues) {
    EXPECT_EQ(hex_text(sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex_text(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // RFC 4231, test case 2.
    EXPECT_EQ(hex_text(hmac_sha256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // An empty key is a key like any other.
    EXPECT_EQ(hex_text(hmac_sha256("", "")), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
    // A derived value is the HMAC of the label under the key, in this order of arguments. The
    // address and the tag checked further down are built on it.
    EXPECT_EQ(_derived("Jefe", "what do ya want for nothing?"), hmac_sha256("Jefe", "what do ya want for nothing?"));

    EXPECT_TRUE(digests_equal("abc", "abc"));
    EXPECT_FALSE(digests_equal("abc", "abd"));
    EXPECT_FALSE(digests_equal("abc", "ab"));
    EXPECT_TRUE(digests_equal("", ""));
}

TEST(Hex, Decoding) {
    struct Case {
        std::string text;
        std::optional<std::string> bytes;
    };
    // The empty text decodes to zero bytes, which is a result and not a failure; nullopt marks the
    // refused ones. The second row needs the explicit length 2, as a C string would end at its NUL
    // byte.
    const std::vector<Case> cases = {
        {"", std::string()},
        {"00ff", std::string("\x00\xff", 2)},
        {"AbCd", std::string("\xab\xcd")},
        {" ab \n cd\t", std::string("\xab\xcd")},
        {"abc", std::nullopt},
        {"a bc", std::nullopt},  // blanks only between pairs
        {"zz", std::nullopt},
        {"0x12", std::nullopt},
        {"\xEF\xBB\xBF" "ab", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_hex(c.text), c.bytes) << c.text;
}

// Key and address both depend on environment variables, which belong to the whole process. The
// fixture clears these two before each test, so that values set on the machine don't count, and
// again afterwards, so that no later test inherits them. HOME is not among them.
class CatalogKey : public testing::Test {
protected:
    void SetUp() override {
        unset_env("PENDRAKE_KEYS");
        unset_env("VELKOR_UPDATE_URL");
    }
    void TearDown() override {
        unset_env("PENDRAKE_KEYS");
        unset_env("VELKOR_UPDATE_URL");
    }
    test::ScratchFolder dir_;
};

TEST_F(CatalogKey, TheKeyModuleWinsOverEverything) {
    // Different digits tell the sources apart: 64 times 1 decodes to 32 bytes of 0x11, 64 times e
    // to 32 bytes of 0xee.
    set_env("PENDRAKE_KEYS", test::write_key_file(dir_ / "keys.json", std::string(64, '1')));
    const std::string module(64, 'e');
    EXPECT_EQ(catalog_key_with(std::string_view(module)), std::string(32, '\xee'));
    EXPECT_EQ(catalog_key_with(std::nullopt), std::string(32, '\x11'));
}

TEST_F(CatalogKey, KeyFiles) {
    struct Case {
        std::string name;
        std::string text;
        std::optional<std::string> key;
    };
    const std::string hex = test::test_key_hex();
    // A bad file gives no key and raises no error. The length of the key is not judged: 32 digits
    // give 16 bytes, and no digits give an empty key, which is not the same as none. In the row
    // with blanks the file holds a backslash and an n, which JSON turns into a line break, so the
    // blanks are in the decoded text. Dropping one digit or putting `zz` in front spoils the hex
    // alone; the JSON around it stays valid.
    const std::vector<Case> cases = {
        {"good", test::key_file_text(hex), test::test_key()},
        {"upper case and blanks", test::key_file_text("AB CD\\n01"), std::string("\xab\xcd\x01")},
        {"16 bytes", test::key_file_text(hex.substr(0, 32)), test::test_key().substr(0, 16)},
        {"empty key", test::key_file_text(""), std::string()},
        {"byte-order mark", "\xEF\xBB\xBF" + test::key_file_text(hex), std::nullopt},
        {"odd digits", test::key_file_text(hex.substr(1)), std::nullopt},
        {"not hex", test::key_file_text("zz" + hex.substr(2)), std::nullopt},
        {"not UTF-8", "{\"products\": {\"velkor\": {\"catalog_key\": \"\xff\"}}}", std::nullopt},
        {"not JSON", "products: velkor", std::nullopt},
        {"no product", "{\"products\": {\"other\": {\"catalog_key\": \"" + hex + "\"}}}", std::nullopt},
        {"no products", "{\"velkor\": {\"catalog_key\": \"" + hex + "\"}}", std::nullopt},
        {"no catalog_key", "{\"products\": {\"velkor\": {\"key\": \"" + hex + "\"}}}", std::nullopt},
        {"key is a number", "{\"products\": {\"velkor\": {\"catalog_key\": 1234}}}", std::nullopt},
        {"products is a list", "{\"products\": [\"velkor\"]}", std::nullopt},
        {"entry is text", "{\"products\": {\"velkor\": \"" + hex + "\"}}", std::nullopt},
        {"top is a list", "[{\"products\": {}}]", std::nullopt},
        {"top is null", "null", std::nullopt},
        {"other keys ignored", "{\"x\": 1, \"products\": {\"velkor\": {\"y\": [], \"catalog_key\": \"" + hex + "\"}}}",
         test::test_key()},
    };
    for (const auto& c : cases) {
        const fs::path p = dir_ / (c.name + ".json");
        test::write_file(p, c.text);
        set_env("PENDRAKE_KEYS", p.string());
        EXPECT_EQ(catalog_key_with(std::nullopt), c.key) << c.name;
    }
}

TEST_F(CatalogKey, WhereTheKeyFileLies) {
    // A folder holding pendrake-keys.json.
    fs::create_directory(dir_ / "keys");
    test::write_key_file(dir_ / "keys" / "pendrake-keys.json");
    set_env("PENDRAKE_KEYS", (dir_ / "keys").string());
    EXPECT_EQ(catalog_key_with(std::nullopt), test::test_key());
    // A folder without it, a folder named like the file, a missing file: no key.
    fs::create_directory(dir_ / "empty");
    set_env("PENDRAKE_KEYS", (dir_ / "empty").string());
    EXPECT_EQ(catalog_key_with(std::nullopt), std::nullopt);
    fs::create_directories(dir_ / "odd" / "pendrake-keys.json");
    set_env("PENDRAKE_KEYS", (dir_ / "odd").string());
    EXPECT_EQ(catalog_key_with(std::nullopt), std::nullopt);
    set_env("PENDRAKE_KEYS", (dir_ / "missing.json").string());
    EXPECT_EQ(catalog_key_with(std::nullopt), std::nullopt);
}

#ifndef _WIN32
TEST_F(CatalogKey, TheHomeFoldersKeyFileOrFolder) {
    // Kept for the end of the test: the fixture doesn't restore HOME, and later tests in the
    // process would take the scratch folder for the home folder.
    const std::optional<std::string> home = get_env("HOME");
    set_env("HOME", dir_.path().string());
    // An empty PENDRAKE_KEYS counts as unset.
    set_env("PENDRAKE_KEYS", "");
    EXPECT_EQ(catalog_key_with(std::nullopt), std::nullopt);
    test::write_key_file(dir_ / ".pendrake-keys");  // the file itself
    EXPECT_EQ(catalog_key_with(std::nullopt), test::test_key());
    fs::remove(dir_ / ".pendrake-keys");
    fs::create_directory(dir_ / ".pendrake-keys");
    // Other digits than before: bytes of 0x22 show that the key comes from the file inside the
    // folder.
    test::write_key_file(dir_ / ".pendrake-keys" / "pendrake-keys.json", std::string(64, '2'));
    EXPECT_EQ(catalog_key_with(std::nullopt), std::string(32, '\x22'));
    if (home) set_env("HOME", *home);
}
#endif

TEST_F(CatalogKey, TheCatalogsAddress) {
    const std::string key = test::test_key();
    const std::string def = update_url(Settings::object(), key);
    // Twelve bytes of the derived value make 24 hex digits, and `.dat` adds 4.
    ASSERT_EQ(def.size(), std::string("https://updates.example.com/u/").size() + 24 + 4);
    EXPECT_EQ(def, "https://updates.example.com/u/" + hex_text(_derived(key, "catalog-name").substr(0, 12)) + ".dat");
    EXPECT_EQ(update_url(Settings::object(), key), def);  // the same every time
    EXPECT_NE(update_url(Settings::object(), std::string(32, 'x')), def);

    // Order of precedence: the environment variable, then the setting, then the address derived
    // from the key. An empty variable counts as unset.
    Settings cfg = {{"update_url", "https://mirror.test/c.dat"}};
    EXPECT_EQ(update_url(cfg, key), "https://mirror.test/c.dat");
    set_env("VELKOR_UPDATE_URL", "");
    EXPECT_EQ(update_url(cfg, key), "https://mirror.test/c.dat");
    set_env("VELKOR_UPDATE_URL", "not even a URL");
    EXPECT_EQ(update_url(cfg, key), "not even a URL");
    unset_env("VELKOR_UPDATE_URL");
    // An empty setting, a number, or settings that are no object at all fall back to the derived
    // address and raise no error.
    EXPECT_EQ(update_url(Settings{{"update_url", ""}}, key), def);
    EXPECT_EQ(update_url(Settings{{"update_url", 5}}, key), def);
    EXPECT_EQ(update_url(Settings::array(), key), def);
}

TEST_F(CatalogKey, NoKeyMeansNoFetch) {
    // There is no such file, so there is no key. The address leads back to this machine, yet the
    // expected message names the usual host and no failed connection: the missing key settles the
    // matter first.
    set_env("PENDRAKE_KEYS", (dir_ / "none").string());
    set_env("VELKOR_UPDATE_URL", "https://127.0.0.1:1/x.dat");
    const std::string message = "This copy of the program can't check updates.example.com for firmware";
    EXPECT_EQ(test::user_error_of([] { fetch_catalog(Settings::object()); }), message);
    // The fetching thread ends before the fixture puts the settings back.
    test::ThreadKeeper threads;
    // Starting the fetch doesn't fail here: the error is kept and comes out of wait(), which may
    // be called more than once.
    auto wait = start_catalog_fetch(Settings::object(), threads.starter());
    EXPECT_EQ(test::user_error_of(wait), message);
    EXPECT_EQ(test::user_error_of(wait), message);  // the same outcome again
}

const std::string DAMAGED = "The firmware list from updates.example.com is damaged or not genuine";

TEST(CatalogFile, GenuineFilesOpen) {
    const std::string json = R"({"versions": [{"version": "0.9.8", "mhz": 192}], "x": "é"})";
    const nlohmann::json c = open_catalog_file(test::catalog_file(json), test::test_key());
    EXPECT_EQ(c["versions"][0]["version"], "0.9.8");
    EXPECT_EQ(c["x"], "é");
    EXPECT_EQ(open_catalog_file(test::catalog_file("{}"), test::test_key()), nlohmann::json::object());
    EXPECT_EQ(open_catalog_file(test::catalog_file("[1]"), test::test_key()), nlohmann::json::array({1}));
    // The layout: magic, nonce, ciphertext, tag.
    const std::string f = test::catalog_file(json);
    // Encryption keeps the length, so a file is 52 bytes longer than its text.
    EXPECT_EQ(f.size(), 8 + 12 + json.size() + 32);
    EXPECT_EQ(f.substr(0, 8), "PDCAT001");
}

TEST(CatalogFile, DamagedFilesAreRefusedBeforeDecrypting) {
    const std::string key = test::test_key();
    const std::string good = test::catalog_file(R"({"versions": []})");
    auto error = [&](const std::string& file) { return test::user_error_of([&] { open_catalog_file(file, key); }); };
    EXPECT_EQ(error(""), DAMAGED);
    // One byte below the 52 that magic, nonce and tag take up with an empty text.
    EXPECT_EQ(error(good.substr(0, 51)), DAMAGED);
    EXPECT_EQ(error(std::string(51, 'x')), DAMAGED);
    // Another magic with a tag that matches it.
    std::string other = "PDCAT002" + good.substr(8, good.size() - 8 - 32);
    other += hmac_sha256(_derived(key, "catalog-mac"), other);
    EXPECT_EQ(error(other), DAMAGED);
    // Another key.
    EXPECT_EQ(test::user_error_of([&] { open_catalog_file(good, std::string(32, 'k')); }), DAMAGED);
    // Every single changed bit, in magic, nonce, ciphertext and tag.
    for (size_t i = 0; i < good.size(); ++i) {
        for (int bit = 0; bit < 8; ++bit) {
            // A fresh copy each time keeps it to one wrong bit: 68 bytes make 544 files.
            std::string bad = good;
            bad[i] = static_cast<char>(bad[i] ^ (1 << bit));
            ASSERT_EQ(error(bad), DAMAGED) << i << ":" << bit;
        }
    }
}

// These files pass the tag check, so what fails is their content, and the expected exceptions say
// that instead of calling the file damaged.
TEST(CatalogFile, GenuineButNotJsonOrNotText) {
    const std::string key = test::test_key();
    // Exactly 52 bytes: an empty text is no JSON.
    const std::string empty = test::catalog_file("");
    ASSERT_EQ(empty.size(), 52u);
    EXPECT_THROW(open_catalog_file(empty, key), nlohmann::json::parse_error);
    EXPECT_THROW(open_catalog_file(test::catalog_file("{\"versions\": ["), key), nlohmann::json::parse_error);
    // Text that isn't UTF-8 gets an exception of its own. So does a byte-order mark, which the
    // JSON library would skip by itself, so this refusal is not the parser's.
    EXPECT_THROW(open_catalog_file(test::catalog_file("{\"a\": \"\xff\"}"), key), CatalogTextError);
    EXPECT_THROW(open_catalog_file(test::catalog_file("\xEF\xBB\xBF{}"), key), CatalogTextError);
}

}  // namespace
}  // namespace velkor
