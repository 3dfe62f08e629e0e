// Fetching from a real HTTPS server on 127.0.0.1: the web request, the
// catalog, downloads, the background fetch and the firmware dialogue.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/environment.h"
#include "core/settings.h"
#include "firmware/catalog.h"
#include "firmware/chacha20.h"
#include "firmware/choose.h"
#include "firmware/https.h"
#include "support/catalog_files.h"
#include "support/https_server_posix.h"
#include "support/package_file.h"
#include "support/scratch_folder.h"
#include "support/stdout_capture_posix.h"
#include "support/text_helpers.h"
#include "support/thread_keeper.h"
#include "support/user_error_of.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// OpenSSL's ChaCha20 over random keys, nonces and lengths. Its IV is the
// 32-bit block counter (little-endian) followed by the 12-byte nonce.
TEST(ChaCha20, AgreesWithOpenSsl) {
    // The fixed seed makes each run test the same keys, nonces and lengths, so a failing length
    // can be reproduced.
    std::mt19937 rng(20261217);
    for (int round = 0; round < 200; ++round) {
        std::string key(32, '\0'), nonce(12, '\0');
        for (auto& c : key) c = static_cast<char>(rng());
        for (auto& c : nonce) c = static_cast<char>(rng());
        // The first ten rounds take the lengths 0 to 9, so empty and very short input is covered
        // whatever the generator gives. Later rounds go up to 4999 bytes, across many of the
        // cipher's 64-byte blocks and mostly with a partial block at the end.
        const size_t n = round < 10 ? static_cast<size_t>(round) : rng() % 5000;
        std::string data(n, '\0');
        for (auto& c : data) c = static_cast<char>(rng());

        // All 16 bytes start as zero, so the counter in bytes 0 to 3 is block 0. The copy below
        // fills bytes 4 to 15 with the nonce. A different starting counter would shift the key
        // stream and no non-empty round could match.
        unsigned char iv[16] = {0, 0, 0, 0};
        std::memcpy(iv + 4, nonce.data(), 12);
        std::string expected(n, '\0');
        EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
        int len = 0;
        ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, reinterpret_cast<unsigned char*>(key.data()), iv),
                  1);
        // With n = 0 there is nothing to encrypt and expected stays empty, so round 0 checks that
        // _chacha20 gives an empty string for empty data.
        if (n) {
            ASSERT_EQ(EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(expected.data()), &len,
                                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(n)),
                      1);
        }
        EVP_CIPHER_CTX_free(ctx);
        ASSERT_EQ(_chacha20(key, nonce, data), expected) << "length " << n;
    }
}

const std::string HOST = "updates.example.com";

// The server, its CA as the program's bundle, a key file and the catalog's address.
class Site : public testing::Test {
protected:
    // Sets up process-wide state: the CA bundle folder and two environment variables, which the
    // destructor clears again. The CA file must be copied under the name cacert.pem, because that
    // is the file looked for in the bundle folder; TheBundleDecides removes and replaces it.
    explicit Site(bool foreign = false) : server_(std::make_unique<test::HttpsServer>(foreign)) {
        fs::copy_file(server_->ca_file(), bundle_.path() / "cacert.pem");
        set_ca_bundle_folder(bundle_.path());
        set_env("PENDRAKE_KEYS", test::write_key_file(bundle_ / "keys.json"));
        set_env("VELKOR_UPDATE_URL", server_->url("u/catalog.dat"));
        fs::create_directories(server_->root() / "u" / "pkg");
    }
    // Tests may point VELKOR_UPDATE_URL elsewhere or unset it without cleaning up, because this
    // runs after each of them. Anything else global that a test changes, such as the site bounds,
    // it has to restore itself.
    ~Site() override {
        set_ca_bundle_folder(std::nullopt);
        unset_env("PENDRAKE_KEYS");
        unset_env("VELKOR_UPDATE_URL");
    }

    // The JSON is wrapped by catalog_file, so it passes the tag check. Tests that need a file
    // failing that check hand their bytes to publish_raw instead, which writes them unchanged.
    void publish(const json& catalog) { publish_raw(test::catalog_file(catalog.dump())); }
    void publish_raw(const std::string& file) { test::write_file(server_->root() / "u" / "catalog.dat", file); }
    // A package at u/pkg/NAME and its catalog entry.
    json package(const std::string& name, const std::string& version, long long mhz = 192,
                 const std::string& channel = "release", const std::string& date = "2026-01-02") {
        const std::string bytes = test::make_package(version, 3000, "velkor", static_cast<unsigned>(mhz));
        test::write_file(server_->root() / "u" / "pkg" / name, bytes);
        // Size and digest come from the very bytes just written, so the entry is valid as returned
        // and a test can spoil one field at a time. The file is relative to the folder of the
        // catalog: with the base .../u/, pkg/p.vfw is fetched from /u/pkg/p.vfw.
        return {{"version", version}, {"mhz", mhz},       {"channel", channel},
                {"file", "pkg/" + name}, {"size", bytes.size()}, {"sha256", test::sha256_hex(bytes)},
                {"date", date}};
    }
    std::string served(const std::string& name) { return test::read_file(server_->root() / "u" / "pkg" / name); }

    // Besides the CA bundle this folder holds the key file and, in Choose, the settings file and
    // local packages. It is declared before the server and so is removed after the server has
    // gone.
    test::ScratchFolder bundle_;
    std::unique_ptr<test::HttpsServer> server_;
};

TEST_F(Site, FetchGetsTheBodyWithOurUserAgentOnly) {
    test::write_file(server_->root() / "hello.txt", "hello\n");
    EXPECT_EQ(fetch(server_->url("hello.txt")), "hello\n");
    const auto requests = server_->requests();
    // An assertion that stops the test, since the lines below index the first request and would
    // read past the end of an empty list.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/hello.txt");
    EXPECT_EQ(requests[0].user_agent, "Velkor-Console/1.20");
    // Host and User-Agent: nothing else of ours.
    std::vector<std::string> names;
    for (const auto& h : requests[0].headers) names.push_back(h.substr(0, h.find(':')));
    EXPECT_EQ(names, (std::vector<std::string>{"Host", "User-Agent"}));
}

TEST_F(Site, FetchFailures) {
    test::write_file(server_->root() / "big.bin", std::string(5000, 'b'));
    struct Case {
        std::string path;
        std::string reason;         // FetchError::reason()
        std::string text_contains;  // in what()
    };
    // The reason is the status text the server sent, with %20 in the path arriving as a space. The
    // truncated transfer fails below the level of HTTP statuses, so its reason is empty and just
    // what() tells what happened.
    const std::vector<Case> cases = {
        {"nothing-here", "Not Found", "404"},
        {"status/503/Gone%20Fishing", "Gone Fishing", "503"},
        {"status/301/Moved", "Moved", "301"},  // a redirect without a place to go
        {"truncated/big.bin", "", "transfer closed"},
    };
    for (const auto& c : cases) {
        try {
            // If fetch returns, the next line records the failure and the loop goes on to the next
            // case. An exception of another type is not caught here and fails the whole test.
            fetch(server_->url(c.path));
            ADD_FAILURE() << c.path << " did not fail";
        } catch (const FetchError& e) {
            EXPECT_EQ(e.reason(), c.reason) << c.path;
            EXPECT_NE(std::string(e.what()).find(c.text_contains), std::string::npos) << c.path << ": " << e.what();
        }
    }
}

TEST_F(Site, RedirectsAreFollowed) {
    test::write_file(server_->root() / "there.txt", "arrived");
    EXPECT_EQ(fetch(server_->url("redirect/there.txt")), "arrived");
    const auto requests = server_->requests();
    // Two requests prove that the redirect was really followed and not resolved by the server: the
    // first asks for the redirect path, the second for the target, still with the same User-Agent.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/there.txt");
    EXPECT_EQ(requests[1].user_agent, "Velkor-Console/1.20");
}

TEST_F(Site, AStalledServerTimesOut) {
    test::write_file(server_->root() / "slow.bin", std::string(1000, 's'));
    try {
        // The second argument shortens the stall bound to 2 seconds, so the test need not wait for
        // the default one. The empty reason below separates a time-out from a refusal by the
        // server.
        fetch(server_->url("stall/slow.bin"), 2);
        ADD_FAILURE() << "no time-out";
    } catch (const FetchError& e) {
        EXPECT_EQ(e.reason(), "");
        EXPECT_NE(std::string(e.what()).find("Operation too slow"), std::string::npos) << e.what();
    }
}

// Sizes and times that no server can stretch: a drip that never stalls, a
// body without end, an announced length past the bound. The time bounds are
// shortened to 2 s; each case must end long before the 30 s stall bound
// could have ended it, which holds on a much slower machine too.
TEST_F(Site, EveryFetchEndsInSizeAndTime) {
    // The default bounds are checked before they are changed, so an accidental change of a default
    // fails here. The byte bound for the catalog, 1024 * 1024 = 1048576, is left alone, and the
    // cases below rely on it.
    SiteBounds shorter = site_bounds();
    EXPECT_EQ(shorter.catalog_bytes, 1024u * 1024u);
    EXPECT_EQ(shorter.catalog_seconds, 60.0);
    EXPECT_EQ(shorter.package_seconds, 60.0);
    EXPECT_EQ(shorter.package_rate, 2048.0);
    shorter.catalog_seconds = 2;
    shorter.package_seconds = 2;
    shorter.package_rate = 1e9;  // the size adds nothing
    set_site_bounds(shorter);
    // The bounds are global, so they are put back by a destructor, which also runs when the test
    // leaves early through an exception. Without it, later tests in the same process would run
    // with 2-second limits.
    struct Restore {
        ~Restore() { set_site_bounds(SiteBounds{}); }
    } restore;

    const std::string damaged = "The firmware list from " + HOST + " is damaged or not genuine";
    const std::string base = server_->url("u/");
    json entry = package("p.vfw", "0.9.9");
    // Replaces the true size so that it fits the paths below: drip/50128 agrees with the entry and
    // can be stopped only by time, while big/50129 is one byte too long. The digest is left as it
    // was, as no case gets a complete package of the right size.
    entry["size"] = 50128;
    struct Case {
        std::string name;
        std::function<std::string()> run;
        std::string message;
        bool whole = true;  // else its beginning
    };
    // Returns a function to be run later. The address is copied into it because the parameter is
    // gone by then, and the variable is set when the case runs; set while the table is built, it
    // would hold the last address for all the catalog cases.
    const auto catalog_at = [](const std::string& url) {
        return [url] {
            set_env("VELKOR_UPDATE_URL", url);
            return test::user_error_of([] { fetch_catalog(Settings::object()); });
        };
    };
    // The file name is copied for the same reason, while entry and base outlive the table and are
    // held by reference. The base ends in u/, so "../drip/50128" climbs to /drip/50128 at the
    // server's root.
    const auto package_at = [&](const std::string& file) {
        return [&, file] {
            json e = entry;
            e["file"] = file;
            return test::user_error_of([&] { download(e, base); });
        };
    };
    // The size cases must give the same message as a damaged file. 1048577 is the bound of 1048576
    // plus one. The drip messages go on with measured figures that differ between runs, so only
    // their beginning is compared.
    const std::vector<Case> cases = {
        {"catalog drip", catalog_at(server_->url("drip/1000000")),
         "Couldn't reach " + HOST + " (Operation timed out after ", false},
        {"catalog without end", catalog_at(server_->url("endless")), damaged},
        {"catalog of 400 MB", catalog_at(server_->url("big/400000000")), damaged},
        {"catalog one byte past 1 MB", catalog_at(server_->url("big/1048577")), damaged},
        {"package drip", package_at("../drip/50128"), "The download failed (Operation timed out after ", false},
        {"package without end", package_at("../endless"), "The download was damaged: try again"},
        {"package longer than its entry", package_at("../big/50129"), "The download was damaged: try again"},
        {"package of 400 MB", package_at("../big/400000000"), "The download was damaged: try again"},
    };
    // Takes up the progress lines that download prints, which this test does not look at.
    test::StdoutCapture out;
    for (const auto& c : cases) {
        // A monotonic clock, so a change of the system time during a case cannot distort the
        // measured duration.
        const double start = mono_now();
        const std::string got = c.run();
        const double took = mono_now() - start;
        if (c.whole) {
            EXPECT_EQ(got, c.message) << c.name;
        } else {
            EXPECT_TRUE(got.starts_with(c.message)) << c.name << ": " << got;
        }
        EXPECT_LT(took, 25.0) << c.name;
    }
}

// A catalog of exactly the bound is no refusal of size: it gets to the tag check.
TEST_F(Site, ACatalogOfTheBoundIsRead) {
    std::string file = test::catalog_file(json{{"versions", json::array()}}.dump());
    // Pads the file to exactly 1048576 bytes: a file of 100 bytes would get 1048476 spaces. The
    // size is read before the insertion, so the sum comes out right.
    file.insert(20, std::string(1024 * 1024 - file.size(), ' '));  // breaks the tag, not the length
    publish_raw(file);
    EXPECT_EQ(test::user_error_of([] { fetch_catalog(Settings::object()); }),
              "The firmware list from " + HOST + " is damaged or not genuine");
    // One request shows that the catalog was asked for and that a failed check does not bring a
    // second try.
    EXPECT_EQ(server_->requests().size(), 1u);
}

// An https:// address never continues over plain http://: neither the
// catalog nor a package, and the plain server sees no request.
TEST_F(Site, HttpsNeverFallsToPlainHttp) {
    // A second server beside the fixture's own, speaking plain HTTP. It gets copies of the same
    // catalog and package, so following the redirect would succeed and the test would notice.
    test::HttpsServer plain{test::HttpsServer::PlainHttp{}};
    fs::create_directories(plain.root() / "u" / "pkg");
    publish(json{{"versions", json::array()}});
    fs::copy_file(server_->root() / "u" / "catalog.dat", plain.root() / "u" / "catalog.dat");
    const json entry = package("p.vfw", "0.9.9");
    fs::copy_file(server_->root() / "u" / "pkg" / "p.vfw", plain.root() / "u" / "pkg" / "p.vfw");
    const auto away = [&](const std::string& path) {
        std::string target = plain.url(path), quoted;
        for (char c : target) {
            quoted += c == ':' ? std::string("%3A") : c == '/' ? std::string("%2F") : std::string(1, c);
        }
        return "goto/" + quoted;
    };

    // The plain server itself serves: the refusal is the redirect's.
    EXPECT_EQ(fetch(plain.url("u/catalog.dat")), test::read_file(plain.root() / "u" / "catalog.dat"));
    // The direct fetch above already counts as a request, so the later check compares with this
    // number and not with zero.
    const size_t seen = plain.requests().size();

    set_env("VELKOR_UPDATE_URL", server_->url(away("u/catalog.dat")));
    EXPECT_EQ(test::user_error_of([] { fetch_catalog(Settings::object()); }),
              "Couldn't reach " + HOST + " (" + insecure_redirect_text() + ")");
    json moved = entry;
    // The leading ../ leaves the u/ folder of the base, because the goto path is served from the
    // root of the server.
    moved["file"] = "../" + away("u/pkg/p.vfw");
    test::StdoutCapture out;
    EXPECT_EQ(test::user_error_of([&] { download(moved, server_->url("u/")); }),
              "The download failed (" + insecure_redirect_text() + ")");
    EXPECT_EQ(plain.requests().size(), seen);
    // A redirect that stays on https:// is followed as before.
    set_env("VELKOR_UPDATE_URL", server_->url("redirect/u/catalog.dat"));
    // Checks that the refusal depends on the scheme of the target and that redirects as such still
    // work for the catalog.
    EXPECT_EQ(fetch_catalog(Settings::object()).catalog, json({{"versions", json::array()}}));
}

TEST_F(Site, TheBundleDecides) {
    test::write_file(server_->root() / "a.txt", "a");
    // No bundle: the system's store, which does not hold the test CA.
    fs::remove(bundle_.path() / "cacert.pem");
    // The file to fetch exists, so the failure can come only from the certificate check.
    EXPECT_THROW(fetch(server_->url("a.txt")), FetchError);
    // A bundle that cannot be read fails the request, with nothing sent.
    fs::create_directory(bundle_.path() / "cacert.pem");
    try {
        // The bundle path now exists but is a directory, which cannot be read as a file. It must
        // give an error of its own and not fall back to the system's store as a missing bundle
        // does.
        fetch(server_->url("a.txt"));
        ADD_FAILURE();
    } catch (const FetchError& e) {
        EXPECT_NE(std::string(e.what()).find("can't read the CA bundle"), std::string::npos) << e.what();
    }
    // Covers both attempts: each ended before an HTTP request was sent, so neither the path nor
    // the User-Agent reached the server.
    EXPECT_TRUE(server_->requests().empty());
}

// The same fixture with a server whose certificate does not lead to the CA in the bundle.
class ForeignSite : public Site {
protected:
    ForeignSite() : Site(true) {}
};

TEST_F(ForeignSite, ACertificateFromAnotherCaIsRefused) {
    // A valid catalog is in place, so the certificate is the only thing left that can make the
    // fetch fail.
    publish(json{{"versions", json::array()}});
    const std::string e = test::user_error_of([] { fetch_catalog(Settings::object()); });
    EXPECT_EQ(e, "Couldn't reach " + HOST + " (SSL certificate problem: unable to get local issuer certificate)");
    EXPECT_TRUE(server_->requests().empty());
}

TEST_F(Site, TheCatalogAndItsBase) {
    const json entry = package("new.vfw", "0.9.9");
    // Moves the catalog to another folder to show that the base is the catalog's address up to its
    // last slash. The package lies in both folders with the same bytes, so the path of the last
    // request is what proves which one was fetched.
    set_env("VELKOR_UPDATE_URL", server_->url("cat/list.dat"));
    fs::create_directories(server_->root() / "cat" / "pkg");
    fs::copy_file(server_->root() / "u" / "pkg" / "new.vfw", server_->root() / "cat" / "pkg" / "new.vfw");
    test::write_file(server_->root() / "cat" / "list.dat", test::catalog_file(json{{"versions", {entry}}}.dump()));
    const CatalogResult r = fetch_catalog(Settings::object());
    EXPECT_EQ(r.base, server_->url("cat/"));
    EXPECT_EQ(r.catalog["versions"][0], entry);
    test::StdoutCapture out;
    EXPECT_EQ(download(entry, r.base), served("new.vfw"));
    EXPECT_EQ(out.text(), "[downloading firmware 0.9.9...]\r\n");
    EXPECT_EQ(server_->requests().back().path, "/cat/pkg/new.vfw");
}

TEST_F(Site, TheSettingsAddressWhenNoVariable) {
    // The fixture has set the variable, so it must go before the address in the settings can be
    // used.
    unset_env("VELKOR_UPDATE_URL");
    publish(json{{"versions", json::array()}});
    const CatalogResult r = fetch_catalog(Settings{{"update_url", server_->url("u/catalog.dat")}});
    EXPECT_EQ(r.base, server_->url("u/"));
}

TEST_F(Site, CatalogFailures) {
    // Each call fetches afresh, so every step below changes only what the server holds or where
    // the variable points.
    auto error = [] { return test::user_error_of([] { fetch_catalog(Settings::object()); }); };
    // Nothing has been published yet, so the server answers 404 and its status text appears in the
    // message.
    EXPECT_EQ(error(), "Couldn't reach " + HOST + " (Not Found)");
    publish_raw("PDCAT001 but nothing after it");
    EXPECT_EQ(error(), "The firmware list from " + HOST + " is damaged or not genuine");
    // Genuine, but no catalog can be read from it: not JSON, not UTF-8.
    for (const std::string text : {"{\"versions\": ", "{\"a\": \"\xff\"}"}) {
        publish_raw(test::catalog_file(text));
        EXPECT_EQ(error(), "The firmware list from " + HOST + " is damaged or not genuine") << text;
    }
    set_env("VELKOR_UPDATE_URL", server_->url("status/500/Server%20Exploded"));
    EXPECT_EQ(error(), "Couldn't reach " + HOST + " (Server Exploded)");
    // Nothing listens there.
    set_env("VELKOR_UPDATE_URL", "https://127.0.0.1:1/u/x.dat");
    const std::string refused = error();
    // Only the beginning is fixed, as the rest is the connection error's own text. The name shown
    // is still HOST, and the address really tried appears in the detail checked below.
    EXPECT_TRUE(refused.starts_with("Couldn't reach " + HOST + " (")) << refused;
    EXPECT_NE(refused.find("127.0.0.1"), std::string::npos) << refused;
}

TEST_F(Site, TheBackgroundFetch) {
    // The fetching threads end before the server and the settings go.
    test::ThreadKeeper threads;
    publish(json{{"versions", {package("a.vfw", "1.0")}}});
    // The fetch runs on a thread from the keeper, and the returned function waits for its result.
    // It can be called again: the second call below gives the same catalog result.
    auto wait = start_catalog_fetch(Settings::object(), threads.starter());
    const CatalogResult r = wait();
    EXPECT_EQ(r.catalog["versions"][0]["version"], "1.0");
    EXPECT_EQ(wait().base, r.base);

    // Genuine but not JSON: damaged, as the user sees it.
    publish_raw(test::catalog_file("{\"versions\": "));
    auto broken = start_catalog_fetch(Settings::object(), threads.starter());
    // An error on the fetching thread is kept and thrown by the waiting function in the caller's
    // thread. The next check calls it again and expects the same error.
    const std::string e = test::user_error_of(broken);
    EXPECT_EQ(e, "The firmware list from " + HOST + " is damaged or not genuine");
    EXPECT_EQ(test::user_error_of(broken), e);

    publish_raw("damaged");
    EXPECT_EQ(test::user_error_of(start_catalog_fetch(Settings::object(), threads.starter())),
              "The firmware list from " + HOST + " is damaged or not genuine");
}

TEST_F(Site, DownloadChecksLengthAndDigest) {
    const json good = package("p.vfw", "0.9.9");
    const std::string base = server_->url("u/");
    test::StdoutCapture out;
    EXPECT_EQ(download(good, base), served("p.vfw"));

    json missing = good;
    missing["file"] = "pkg/gone.vfw";
    EXPECT_EQ(test::user_error_of([&] { download(missing, base); }), "The download failed (Not Found)");
    json shorter = good;
    // The digest is still right and only the length is off by one, so this shows that the size is
    // checked on its own.
    shorter["size"] = good["size"].get<long long>() + 1;
    EXPECT_EQ(test::user_error_of([&] { download(shorter, base); }), "The download was damaged: try again");
    json upper = good;
    std::string digest = good["sha256"];
    // The digest is compared letter for letter, so the same value in capitals is refused. The cast
    // to unsigned char is needed because std::toupper is undefined for negative values.
    for (auto& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    upper["sha256"] = digest;
    EXPECT_EQ(test::user_error_of([&] { download(upper, base); }), "The download was damaged: try again");
    // One byte changed on the server.
    std::string changed = served("p.vfw");
    // Flips one bit and keeps the length, so only the digest can reveal the change. The entry
    // still describes the old bytes.
    changed[1000] ^= 1;
    test::write_file(server_->root() / "u" / "pkg" / "p.vfw", changed);
    EXPECT_EQ(test::user_error_of([&] { download(good, base); }), "The download was damaged: try again");
    // Entries of the wrong types: a message, never a crash.
    EXPECT_EQ(test::user_error_of([&] { download(json{{"version", "1"}}, base); }),
              "The download failed (the firmware list gives no text for \"file\")");
    json text_size = good;
    // A size given as text never counts as a number, so the entry is refused with the ordinary
    // message and no type error gets out.
    text_size["size"] = "3128";
    EXPECT_EQ(test::user_error_of([&] { download(text_size, base); }), "The download was damaged: try again");
    // A time-out gives its own text.
    json stalled = good;
    stalled["file"] = "../stall/u/pkg/p.vfw";
    const std::string slow = test::user_error_of([&] { download(stalled, base, 2); });
    EXPECT_TRUE(slow.starts_with("The download failed (Operation too slow")) << slow;

    // Checks the order of these lines, not the whole output, as each attempt above prints one. The
    // last is from the entry without a file: its line is printed before the missing field is
    // reported.
    test::expect_in_order(out.text(), {"[downloading firmware 0.9.9...]\r\n", "[downloading firmware 0.9.9...]\r\n",
                                 "[downloading firmware 1...]\r\n"});
}

// The dialogue with scripted answers.
struct Script {
    // Plays the user: answers are handed out from the front, one per question, and each prompt is
    // recorded. A file of nullopt stands for a cancelled file picker.
    explicit Script(std::vector<std::string> a, std::optional<std::string> f = std::nullopt)
        : answers(std::move(a)), file(std::move(f)) {}
    std::vector<std::string> answers;
    std::vector<std::string> prompts;
    std::optional<std::string> file;  // what the file picker returns
    std::vector<std::optional<std::string>> pick_starts;
    // The returned functions hold a pointer to this Script, so it must stay alive and in place
    // while the dialogue runs.
    UserDialog dialog() {
        return UserDialog{[this](const std::string& prompt) {
                              prompts.push_back(prompt);
                              // Running out of answers acts like the end of the input. A question
                              // that a test did not expect therefore throws and cannot pass
                              // unnoticed; the prompt has been recorded by then.
                              if (answers.empty()) throw EndOfInput();
                              std::string a = answers.front();
                              answers.erase(answers.begin());
                              return a;
                          },
                          [this](const std::string& title, const std::vector<std::pair<std::string, std::string>>& p,
                                 const std::optional<std::string>& start, bool only) -> std::optional<std::string> {
                              EXPECT_EQ(title, "Firmware update");
                              EXPECT_EQ(p, (std::vector<std::pair<std::string, std::string>>{
                                               {"Firmware update package", "*.vfw"}}));
                              EXPECT_TRUE(only);
                              pick_starts.push_back(start);
                              return file;
                          }};
    }
};

class Choose : public Site {
protected:
    Choose() {
        const std::optional<std::string> home = get_env("HOME");
        // Puts the settings file into the scratch folder, so remembering a firmware folder does
        // not touch the real settings of whoever runs the tests.
        set_config_path(bundle_ / ".velkor-console.json");
        // Tests refer to these by index, so the order matters: entry 1 is the first 0.9.10 and
        // entry 4 the only one for 120 MHz.
        entries_ = {package("r192a.vfw", "0.9.7", 192, "release", "2026-01-01"),
                    package("r192b.vfw", "0.9.10", 192, "release", "2026-03-01"),
                    package("r192c.vfw", "0.9.10", 192, "release", "2026-03-09"),  // same version, later in the list
                    package("b192.vfw", "0.9.11-beta", 192, "beta", "2026-04-01"),
                    package("r120.vfw", "0.9.8", 120, "release", "2026-02-01")};
        // Only the first 0.9.10 has notes, so the text in the offer also tells which of the two
        // equal versions was chosen.
        entries_[1]["notes"] = "Faster typing.";
        json odd = entries_[0];
        odd["mhz"] = "192";  // text: never listed
        entries_.push_back(odd);
        entries_.push_back(json{{"version", 99}, {"mhz", 192}, {"channel", "release"}});  // no text version
        entries_.push_back("not an entry");
        publish(json{{"versions", entries_}});
    }
    // The version and clock are what the adapter is said to have, nullopt meaning unknown. Without
    // background an empty function is passed, and choose_firmware then has to fetch the catalog
    // itself.
    std::optional<Package> run(Script& s, std::optional<std::string> version, std::optional<long long> mhz,
                               bool background = true) {
        auto wait = background ? start_catalog_fetch(cfg_, threads_.starter()) : std::function<CatalogResult()>();
        return choose_firmware(s.dialog(), cfg_, version, mhz, wait);
    }
    Settings cfg_ = Settings::object();
    std::vector<json> entries_;
    // The fetching threads end before the server and the settings go.
    test::ThreadKeeper threads_;
};

const std::string INSTALL_IT = "Install it?  y = yes, f = from a file, Enter = no: ";
// The prompt does not mention a further accepted answer, "all", which lists the versions.
const std::string DONE_OR_FILE = "Enter = done, f = install from a file: ";

TEST_F(Choose, OfferAndInstall) {
    test::StdoutCapture out;
    // Spaces around an answer and its case do not matter.
    Script s({" Y "});
    auto p = run(s, "0.9.7", 192);
    ASSERT_TRUE(p);
    // The parts of a version are compared as numbers: 10 is greater than 7, although as text
    // "0.9.10" sorts before "0.9.7". The newer 0.9.11-beta is passed over because it is not a
    // release.
    EXPECT_EQ(p->label, "firmware 0.9.10");
    EXPECT_EQ(p->data, served("r192b.vfw"));  // the first of the two 0.9.10
    EXPECT_EQ(s.prompts, std::vector<std::string>{INSTALL_IT});
    EXPECT_EQ(out.text(),
              "New firmware 0.9.10 (2026-03-01); this adapter has 0.9.7.  Faster typing.\r\n"
              "[downloading firmware 0.9.10...]\r\n");
}

TEST_F(Choose, TheClockDecides) {
    struct Case {
        std::optional<std::string> version;
        std::optional<long long> mhz;
        std::string said;
        std::string prompt;
    };
    // The catalog has no entry for 133 MHz, and the result is the same as for 192; so it is with
    // an unknown clock. An adapter newer than the list, 0.9.12, is told its own version, and the
    // 0.9.11-beta is not offered to 0.9.10.
    const std::vector<Case> cases = {
        {"0.9.7", 120, "New firmware 0.9.8 (2026-02-01); this adapter has 0.9.7.\r\n", INSTALL_IT},
        {"0.9.7", 133, "New firmware 0.9.10 (2026-03-01); this adapter has 0.9.7.  Faster typing.\r\n", INSTALL_IT},
        {std::nullopt, std::nullopt,
         "New firmware 0.9.10 (2026-03-01); this adapter has unknown.  Faster typing.\r\n", INSTALL_IT},
        {"0.9.10", 192, "This adapter has the newest firmware (0.9.10).\r\n", DONE_OR_FILE},
        {"0.9.12", 192, "This adapter has the newest firmware (0.9.12).\r\n", DONE_OR_FILE},
        {"0.9.8", 120, "This adapter has the newest firmware (0.9.8).\r\n", DONE_OR_FILE},
    };
    for (const auto& c : cases) {
        test::StdoutCapture out;
        Script s({""});
        EXPECT_FALSE(run(s, c.version, c.mhz));
        EXPECT_EQ(out.text(), c.said);
        EXPECT_EQ(s.prompts, std::vector<std::string>{c.prompt});
    }
    // "y" with nothing newer installs nothing.
    Script s({"y"});
    // The question here is the one for done or file, where "y" has no meaning and so counts as
    // done.
    EXPECT_FALSE(run(s, "0.9.10", 192));
}

TEST_F(Choose, TheListOfEveryVersion) {
    test::StdoutCapture out;
    Script s({"ALL", " 4 "});
    auto p = run(s, "0.9.10", 192);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->label, "firmware 0.9.7");
    // Newest first, with equal versions in catalog order and both marked as the adapter's. Betas
    // are listed, though they are not offered by themselves; the 120 MHz entry and the malformed
    // ones are left out, and the numbers count only what is shown.
    EXPECT_EQ(out.text(),
              "This adapter has the newest firmware (0.9.10).\r\n"
              "   1. 0.9.11-beta    beta     2026-04-01\r\n"
              "   2. 0.9.10         release  2026-03-01  <- this adapter\r\n"
              "   3. 0.9.10         release  2026-03-09  <- this adapter\r\n"
              "   4. 0.9.7          release  2026-01-01\r\n"
              "[downloading firmware 0.9.7...]\r\n");
    EXPECT_EQ(s.prompts, (std::vector<std::string>{DONE_OR_FILE, "Number to install (Enter to cancel): "}));

    // With four lines in the list, 0 and 5 lie just outside it. The signed, fractional and empty
    // answers are not plain numbers, and the last one is too large for 64 bits. Each must cancel
    // without an exception.
    for (std::string answer : {"0", "1.5", "+1", "5", "", "x", "99999999999999999999999"}) {
        Script t({"all", answer});
        EXPECT_FALSE(run(t, "0.9.010", 192)) << answer;
    }
    // Nothing for the clock: no list.
    publish(json{{"versions", {entries_[4]}}});
    test::StdoutCapture none;
    Script u({"all"});
    EXPECT_FALSE(run(u, "0.9.7", 192));
    EXPECT_EQ(none.text(), "This adapter has the newest firmware (0.9.7).\r\n");
    // Only the first question was asked: with nothing to list, no number is requested.
    EXPECT_EQ(u.prompts.size(), 1u);
}

TEST_F(Choose, AFileFromTheComputer) {
    const std::string bytes = test::make_package("0.9.9", 500);
    fs::create_directory(bundle_ / "pkgs");
    test::write_file(bundle_ / "pkgs" / "mine.vfw", bytes);
    Script s({"f"}, (bundle_ / "pkgs" / "mine.vfw").string());
    auto p = run(s, "0.9.7", 192);
    ASSERT_TRUE(p);
    // A local package is labelled with its file name, not with the version inside it.
    EXPECT_EQ(p->label, "mine.vfw");
    EXPECT_EQ(p->data, bytes);
    // The chosen folder is remembered both in the settings in memory and, as the next line shows,
    // in the settings file.
    EXPECT_EQ(cfg_["firmware_dir"], (bundle_ / "pkgs").string());
    EXPECT_EQ(load_config()["firmware_dir"], (bundle_ / "pkgs").string());

    // Unreadable: the message names the path; the next dialog starts in its folder.
    Script t({"f", "f"}, (bundle_ / "pkgs" / "gone.vfw").string());
    EXPECT_EQ(test::user_error_of([&] { run(t, "0.9.7", 192); }),
              "Can't read " + (bundle_ / "pkgs" / "gone.vfw").string() + ": No such file or directory");
    // The single start shows that the error left the dialogue at the first pick, with the second
    // "f" unused, and that the picker opened in the folder remembered from the first run.
    EXPECT_EQ(t.pick_starts, (std::vector<std::optional<std::string>>{(bundle_ / "pkgs").string()}));

    // Cancelled: nothing, and the settings file is not rewritten.
    fs::remove(bundle_ / ".velkor-console.json");
    Script u({"f"});
    EXPECT_FALSE(run(u, "0.9.7", 192));
    // The file was removed beforehand, so its absence now proves that a cancelled picker writes
    // nothing.
    EXPECT_FALSE(fs::exists(bundle_ / ".velkor-console.json"));
}

TEST_F(Choose, ACatalogFailureOffersAFile) {
    // Replaces the valid catalog from the constructor before run starts the fetch.
    publish_raw("damaged");
    const std::string bytes = test::make_package("0.9.9", 500);
    test::write_file(bundle_ / "x.vfw", bytes);
    test::StdoutCapture out;
    Script s({" y"}, (bundle_ / "x.vfw").string());
    auto p = run(s, "0.9.7", 192);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->label, "x.vfw");
    // The catalog error is printed in brackets and not thrown, so the user can still go on with a
    // local file.
    EXPECT_EQ(out.text(), "[The firmware list from " + HOST + " is damaged or not genuine]\r\n");
    EXPECT_EQ(s.prompts,
              std::vector<std::string>{"Install from a file on this computer instead? (y = yes, Enter = no): "});
    Script t({"yes"});
    EXPECT_FALSE(run(t, "0.9.7", 192));
}

TEST_F(Choose, WithoutABackgroundFetch) {
    test::StdoutCapture out;
    Script s({""});
    EXPECT_FALSE(run(s, "0.9.10", 192, false));
    // Without a background fetch the user has to wait, so a line says what is being done. It does
    // not appear in the tests that fetch in the background.
    EXPECT_EQ(out.text(), "[checking " + HOST + " for firmware...]\r\nThis adapter has the newest firmware (0.9.10).\r\n");
    // The questions' end of input passes through.
    Script t({});
    EXPECT_THROW(run(t, "0.9.7", 192), EndOfInput);
}

TEST_F(Choose, DownloadFailuresPassToTheCaller) {
    // The catalog still lists this package, and it is the one offered for 192 MHz, so the failure
    // comes only after the user has agreed.
    fs::remove(server_->root() / "u" / "pkg" / "r192b.vfw");
    Script s({"y"});
    test::StdoutCapture out;
    // Unlike a catalog failure, this one is thrown to the caller and does not lead to the offer of
    // a local file.
    EXPECT_EQ(test::user_error_of([&] { run(s, "0.9.7", 192); }), "The download failed (Not Found)");
}

}  // namespace
}  // namespace velkor
