// The whole program against the adapter simulator and a real HTTPS update
// site: `update` without a file, and F5 in the console on a terminal.
#include <gtest/gtest.h>
#include <termios.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/settings.h"
#include "firmware/catalog.h"
#include "support/catalog_files.h"
#include "support/eventually.h"
#include "support/https_server_posix.h"
#include "support/package_file.h"
#include "support/pty_terminal_posix.h"
#include "support/paths.h"
#include "support/run_program.h"
#include "support/scratch_folder.h"
#include "support/sim_process.h"
#include "support/text_helpers.h"

namespace velkor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::expect_in_order;

const std::string F5_KEY = "\x1b[15~";
const std::string F10_KEY = "\x1b[21~";
const std::string HOST = "updates.example.com";
const std::string OFFER_PROMPT = "Install it?  y = yes, f = from a file, Enter = no: ";
const std::string NEWEST_PROMPT = "Enter = done, f = install from a file: ";
const std::string FILE_OFFER = "Install from a file on this computer instead? (y = yes, Enter = no): ";

// The update site with a catalog of three builds, a copy of the program that
// trusts the site's CA, a key file and a home folder.
struct Site {
    test::HttpsServer server;
    test::ScratchFolder home;
    std::string exe;
    std::string key_file;

    Site() {
        exe = test::program_copy(home / "app", server.ca_file());
        key_file = test::write_key_file(home / "keys.json");
        fs::create_directories(server.root() / "u" / "pkg");
        publish(json{{"versions",
                      {entry("0.9.7", 192, "release", "2026-02-01"), entry("0.9.8", 192, "release", "2026-05-01"),
                       entry("0.9.9", 120, "release", "2026-06-01"), entry("1.0-beta", 192, "beta", "2026-07-01")}}});
    }
    json entry(const std::string& version, long long mhz, const std::string& channel, const std::string& date) {
        const std::string bytes = test::make_package(version, 20000, "velkor", static_cast<unsigned>(mhz));
        const std::string name = version + "-" + std::to_string(mhz) + ".vfw";
        test::write_file(server.root() / "u" / "pkg" / name, bytes);
        json e = {{"version", version}, {"mhz", mhz}, {"channel", channel}, {"file", "pkg/" + name},
                  {"size", bytes.size()}, {"sha256", test::sha256_hex(bytes)}, {"date", date}};
        if (version == "0.9.8") e["notes"] = "Faster typing.";
        return e;
    }
    // Published as a publisher does, with tools/make-catalog.
    void publish(const json& catalog, const std::string& name = "catalog.dat") {
        test::write_file(home / "catalog.json", catalog.dump(2));
        test::RunOptions o;
        o.args = {key_file, (home / "catalog.json").string(), (server.root() / "u" / name).string()};
        const test::RunResult r = test::run_program(test::make_catalog_exe(), o);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
    std::map<std::string, std::optional<std::string>> env() {
        return {{"HOME", home.path().string()},
                {"PENDRAKE_KEYS", key_file},
                {"VELKOR_UPDATE_URL", server.url("u/catalog.dat")}};
    }
    test::RunResult update(test::SimProcess& sim, std::map<std::string, std::optional<std::string>> changes = {}) {
        test::RunOptions o;
        o.args = {"update", "--port", sim.path()};
        o.env = env();
        for (auto& [k, v] : changes) o.env[k] = v;
        o.cwd = home.path().string();
        o.timeout = 90;
        return test::run_program(exe, o);
    }
};

TEST(SiteUpdate, InstallsTheNewestReleaseForTheAdaptersClock) {
    Site site;
    test::SimProcess sim;  // 0.9.6 at 192 MHz
    test::RunResult r = site.update(sim);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    expect_in_order(r.out, {"[downloading firmware 0.9.8...]\r\n", "Firmware 0.9.8 (", "Sending...\r\n",
                            "Installing.  Waiting for the adapter to come back...\r\n",
                            "Done: the adapter is running firmware 0.9.8.\r\n"});
    // Every request carried the program's User-Agent.
    const auto requests = site.server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].path, "/u/catalog.dat");
    EXPECT_EQ(requests[1].path, "/u/pkg/0.9.8-192.vfw");
    for (const auto& q : requests) EXPECT_EQ(q.user_agent, "Velkor-Console/1.20");
}

TEST(SiteUpdate, TheOtherClocksRelease) {
    Site site;
    test::SimProcess sim({"--clock", "120", "--version", "0.9.5"});
    test::RunResult r = site.update(sim);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    expect_in_order(r.out, {"[downloading firmware 0.9.9...]\r\n", "Done: the adapter is running firmware 0.9.9.\r\n"});
}

TEST(SiteUpdate, AnAdapterOnTheNewestRelease) {
    Site site;
    test::SimProcess sim({"--version", "0.9.8"});
    sim.clear();
    test::RunResult r = site.update(sim);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "Connecting to " + sim.path() + "...\r\nThe adapter has the newest firmware (0.9.8).\n");
    EXPECT_TRUE(sim.received().ends_with("D\r"));
}

TEST(SiteUpdate, FailuresEndAfterTheVersionQuery) {
    Site site;
    const std::string original = test::read_file(site.server.root() / "u" / "pkg" / "0.9.8-192.vfw");
    struct Case {
        std::string name;
        std::function<void()> prepare;
        std::map<std::string, std::optional<std::string>> env;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"no key", [] {}, {{"PENDRAKE_KEYS", (site.home / "none.json").string()}},
         "This copy of the program can't check " + HOST + " for firmware\n"},
        {"missing catalog", [] {}, {{"VELKOR_UPDATE_URL", site.server.url("u/gone.dat")}},
         "Couldn't reach " + HOST + " (Not Found)\n"},
        {"damaged catalog",
         [&] {
             std::string c = test::read_file(site.server.root() / "u" / "catalog.dat");
             c[30] ^= 4;
             test::write_file(site.server.root() / "u" / "damaged.dat", c);
         },
         {{"VELKOR_UPDATE_URL", site.server.url("u/damaged.dat")}},
         "The firmware list from " + HOST + " is damaged or not genuine\n"},
        // Genuine, but its text is no JSON (make-catalog refuses such a text).
        {"catalog that is not JSON",
         [&] { test::write_file(site.server.root() / "u" / "broken.dat", test::catalog_file("{\"versions\": [")); },
         {{"VELKOR_UPDATE_URL", site.server.url("u/broken.dat")}},
         "The firmware list from " + HOST + " is damaged or not genuine\n"},
        {"damaged download",
         [&] {
             std::string p = original;
             p[5000] ^= 1;
             test::write_file(site.server.root() / "u" / "pkg" / "0.9.8-192.vfw", p);
         },
         {},
         "[downloading firmware 0.9.8...]\r\nThe download was damaged: try again\n"},
    };
    test::SimProcess sim;
    for (const auto& c : cases) {
        c.prepare();
        sim.clear();
        test::RunResult r = site.update(sim, c.env);
        EXPECT_EQ(r.status, 1) << c.name << r.err;
        EXPECT_EQ(r.out, "Connecting to " + sim.path() + "...\r\n" + c.out) << c.name;
        const Bytes got = sim.received();
        EXPECT_TRUE(got.ends_with("D\r")) << c.name << ": " << testing::PrintToString(got);
    }
}

// The newest release of a catalog published under `name`, served from `file`
// (relative to u/) while its entry says 50128 bytes.
std::string publish_elsewhere(Site& site, const std::string& name, const std::string& file) {
    json e = site.entry("2.0", 192, "release", "2026-08-01");
    e["file"] = file;
    e["size"] = 50128;
    site.publish(json{{"versions", {e}}}, name);
    return site.server.url("u/" + name);
}

// Bodies without end or far too long end the fetch as soon as they pass the
// bound (the catalog's 1 MB, the package's size from its entry), and the
// program's memory stays near what a whole successful update needs.
TEST(SiteUpdate, BoundedBodiesKeepMemorySmall) {
    Site site;
    test::SimProcess sim;
    const test::RunResult ok = site.update(sim);
    ASSERT_EQ(ok.status, 0) << ok.out << ok.err;
    ASSERT_GT(ok.max_rss_kb, 0);
    const long allowed_kb = ok.max_rss_kb + 100 * 1024;

    const std::string damaged = "The firmware list from " + HOST + " is damaged or not genuine\n";
    const std::string download_damaged = "[downloading firmware 2.0...]\r\nThe download was damaged: try again\n";
    struct Case {
        std::string name;
        std::string url;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"catalog without end", site.server.url("endless"), damaged},
        {"catalog of 400 MB", site.server.url("big/400000000"), damaged},
        {"package without end", publish_elsewhere(site, "endless-package.dat", "../endless"), download_damaged},
        {"package of 400 MB", publish_elsewhere(site, "big-package.dat", "../big/400000000"), download_damaged},
    };
    for (const auto& c : cases) {
        sim.clear();
        const test::RunResult r = site.update(sim, {{"VELKOR_UPDATE_URL", c.url}});
        EXPECT_EQ(r.status, 1) << c.name << r.err;
        EXPECT_EQ(r.out, "Connecting to " + sim.path() + "...\r\n" + c.out) << c.name;
        EXPECT_LT(r.max_rss_kb, allowed_kb) << c.name << ": a successful update took " << ok.max_rss_kb << " KiB";
    }
}

// Ctrl+C still ends a one-shot `update` whose download hangs, as an
// interrupt there always does: an empty line and status 1.
TEST(SiteUpdate, CtrlCEndsAHangingDownload) {
    Site site;
    test::SimProcess sim;
    test::RunOptions o;
    o.args = {"update", "--port", sim.path()};
    o.env = site.env();
    o.env["VELKOR_UPDATE_URL"] = publish_elsewhere(site, "drip-package.dat", "../drip/50128");
    o.cwd = site.home.path().string();
    o.timeout = 60;
    o.interrupt_when = "[downloading firmware 2.0...]";
    const test::RunResult r = test::run_program(site.exe, o);
    EXPECT_TRUE(r.interrupted);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "Connecting to " + sim.path() + "...\r\n[downloading firmware 2.0...]\r\n\n");
}

TEST(MakeCatalog, WritesWhatTheProgramReads) {
    test::ScratchFolder dir;
    const std::string key_file = test::write_key_file(dir / "keys.json");
    const json catalog = {{"versions", {{{"version", "1.0"}, {"mhz", 192}, {"channel", "release"}}}}};
    test::write_file(dir / "catalog.json", catalog.dump());
    fs::create_directory(dir / "site");
    test::RunOptions o;
    o.args = {key_file, (dir / "catalog.json").string(), (dir / "site").string()};
    test::RunResult r = test::run_program(test::make_catalog_exe(), o);
    ASSERT_EQ(r.status, 0) << r.err;
    // Given a folder, the file gets the name of the catalog's default address.
    const std::string address = update_url(Settings::object(), test::test_key());
    const std::string name = address.substr(address.rfind('/') + 1);
    EXPECT_EQ(test::names_in(dir / "site"), std::vector<std::string>{name});
    EXPECT_EQ(open_catalog_file(test::read_file(dir / "site" / name), test::test_key()), catalog);
    EXPECT_EQ(r.out.find(test::test_key_hex()), std::string::npos) << "the key is never printed";
    EXPECT_NE(r.out.find("/u/" + name), std::string::npos) << r.out;

    struct Case {
        std::vector<std::string> args;
        int status;
        std::string err;
    };
    test::write_file(dir / "bad.json", "{\"versions\": [");
    test::write_file(dir / "nolist.json", "{\"entries\": []}");
    test::write_file(dir / "nokey.json", "{\"products\": {}}");
    const std::string d = dir.path().string() + "/";
    const std::vector<Case> cases = {
        {{d + "keys.json", d + "bad.json", d + "x.dat"}, 1, "make-catalog: " + d + "bad.json is not JSON\n"},
        {{d + "keys.json", d + "nolist.json", d + "x.dat"}, 1,
         "make-catalog: " + d + "nolist.json has no \"versions\" list\n"},
        {{d + "nokey.json", d + "catalog.json", d + "x.dat"}, 1,
         "make-catalog: " + d + "nokey.json holds no catalog key for velkor (products / velkor / catalog_key)\n"},
        {{d + "keys.json", d + "catalog.json"}, 2, ""},
    };
    for (const auto& c : cases) {
        o.args = c.args;
        r = test::run_program(test::make_catalog_exe(), o);
        EXPECT_EQ(r.status, c.status) << c.err;
        if (!c.err.empty()) {
            EXPECT_EQ(r.err, c.err);
        }
    }
    EXPECT_FALSE(fs::exists(dir / "x.dat"));
}

// The console on a terminal with the simulator as the adapter and the site.
struct Console {
    Site site;
    test::SimProcess sim;
    std::unique_ptr<test::PtyTerminal> term;

    explicit Console(std::vector<std::string> sim_args = {}, std::map<std::string, std::string> changes = {})
        : sim(std::move(sim_args)) {
        std::map<std::string, std::string> env = {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
        for (auto& [k, v] : site.env()) env[k] = *v;
        for (auto& [k, v] : changes) env[k] = v;
        term = std::make_unique<test::PtyTerminal>(site.exe, std::vector<std::string>{"--port", sim.path()}, env);
        EXPECT_TRUE(term->wait_for("[connected to " + sim.path() + "]", 15)) << term->screen();
        // Keys typed before the console has the terminal in raw mode are the terminal's.
        EXPECT_TRUE(test::eventually([&] { return !(term->modes().c_lflag & ICANON); }, 15));
    }
    size_t f5() {
        const size_t from = term->mark();
        term->type(F5_KEY);
        EXPECT_TRUE(term->wait_for("[F5: checking for new firmware...]\r\n", 10, from)) << term->screen().substr(from);
        return from;
    }
    void quit() {
        const size_t from = term->mark();
        term->type(F10_KEY);
        EXPECT_TRUE(term->wait_for("[closed]", 10, from));
        EXPECT_EQ(term->wait_exit(10), std::optional<int>(0));
    }
};

TEST(SiteConsole, F5OffersInstallsAndTheConsoleGoesOn) {
    Console c;
    size_t from = c.f5();
    ASSERT_TRUE(c.term->wait_for(
        "New firmware 0.9.8 (2026-05-01); this adapter has 0.9.6.  Faster typing.\r\n" + OFFER_PROMPT, 20, from))
        << c.term->screen().substr(from);
    c.term->type("y\r");
    ASSERT_TRUE(c.term->wait_for("Done: the adapter is running firmware 0.9.8.\r\n", 90, from))
        << c.term->screen().substr(from);
    expect_in_order(c.term->screen().substr(from), {"[downloading firmware 0.9.8...]\r\n", "Sending...\r\n",
                                                     "Installing.  Waiting for the adapter to come back...\r\n"});
    // The console uses the reopened port: keys reach the adapter, and the
    // worker never noticed an outage.
    c.sim.clear();
    c.term->type("hello");
    EXPECT_NE(c.sim.wait_received("hello", 10).find("hello"), Bytes::npos);
    EXPECT_EQ(c.term->screen().find("[adapter not responding", from), std::string::npos);

    // Now on the newest: "all" lists every version for the clock.
    from = c.f5();
    ASSERT_TRUE(c.term->wait_for("This adapter has the newest firmware (0.9.8).\r\n" + NEWEST_PROMPT, 20, from))
        << c.term->screen().substr(from);
    c.term->type("all\r");
    ASSERT_TRUE(c.term->wait_for("Number to install (Enter to cancel): ", 10, from));
    expect_in_order(c.term->screen().substr(from), {"   1. 1.0-beta       beta     2026-07-01\r\n",
                                                     "   2. 0.9.8          release  2026-05-01  <- this adapter\r\n",
                                                     "   3. 0.9.7          release  2026-02-01\r\n"});
    c.term->type("\r");
    EXPECT_TRUE(c.term->wait_for("[no update]\r\n", 10, from));
    c.quit();
}

TEST(SiteConsole, F5InstallsAFileTheUserNames) {
    Console c;
    const std::string pkg = (c.site.home / "mine.vfw").string();
    test::write_file(pkg, test::make_package("0.9.9", 8000));
    size_t from = c.f5();
    ASSERT_TRUE(c.term->wait_for(OFFER_PROMPT, 20, from)) << c.term->screen().substr(from);
    c.term->type("f\r");
    ASSERT_TRUE(c.term->wait_for("Firmware update - file (Enter to cancel): ", 10, from))
        << c.term->screen().substr(from);
    c.term->type(pkg + "\r");
    ASSERT_TRUE(c.term->wait_for("Done: the adapter is running firmware 0.9.9.\r\n", 90, from))
        << c.term->screen().substr(from);
    EXPECT_NE(test::read_file(c.site.home / ".velkor-console.json").find(c.site.home.path().string()),
              std::string::npos);
    c.quit();
}

TEST(SiteConsole, F5CatalogFailuresOfferAFile) {
    Console c;
    struct Case {
        std::string name;
        std::function<void()> prepare;
        std::string note;
    };
    const fs::path catalog = c.site.server.root() / "u" / "catalog.dat";
    const std::string good = test::read_file(catalog);
    const std::vector<Case> cases = {
        {"missing", [&] { fs::remove(catalog); }, "[Couldn't reach " + HOST + " (Not Found)]\r\n"},
        {"damaged",
         [&] { test::write_file(catalog, good.substr(0, good.size() - 1)); },
         "[The firmware list from " + HOST + " is damaged or not genuine]\r\n"},
        {"not JSON",
         [&] { test::write_file(catalog, test::catalog_file("{\"versions\": [")); },  // make-catalog refuses it
         "[The firmware list from " + HOST + " is damaged or not genuine]\r\n"},
        // The key file is read anew at every F5.
        {"no key", [&] { fs::remove(c.site.key_file); },
         "[This copy of the program can't check " + HOST + " for firmware]\r\n"},
    };
    for (const auto& k : cases) {
        k.prepare();
        const size_t from = c.f5();
        ASSERT_TRUE(c.term->wait_for(k.note, 20, from)) << k.name << c.term->screen().substr(from);
        ASSERT_TRUE(c.term->wait_for(FILE_OFFER, 10, from)) << k.name;
        c.term->type("\r");
        ASSERT_TRUE(c.term->wait_for("[no update]\r\n", 10, from)) << k.name;
    }
    c.quit();
}

}  // namespace
}  // namespace velkor

namespace velkor {
namespace {

// Ctrl+C at any moment of F5's check (while the adapter is asked for its
// version, or while a catalog or a package comes a byte every half second,
// which no wait bound would end for days) ends the job with "[no update]",
// and the console goes on as before.
TEST(SiteConsole, CtrlCEndsF5sCheckAndItsWaitsOnTheNetwork) {
    // The catalog's address comes from the settings file, read at every F5.
    Console c({}, {{"VELKOR_UPDATE_URL", ""}});
    struct Case {
        std::string name;
        std::string url;
        std::vector<std::pair<std::string, std::string>> dialogue;  // awaited text, then the keys typed
        bool early;  // typed as soon as the adapter is asked for its version
    };
    const std::vector<Case> cases = {
        {"version question", c.site.server.url("drip/1000000"), {}, true},
        {"catalog", c.site.server.url("drip/1000000"), {}, false},
        {"download",
         publish_elsewhere(c.site, "drip-package.dat", "../drip/50128"),
         {{OFFER_PROMPT, "y\r"}, {"[downloading firmware 2.0...]\r\n", ""}},
         false},
    };
    for (const auto& k : cases) {
        test::write_file(c.site.home / ".velkor-console.json", json{{"update_url", k.url}}.dump());
        c.sim.clear();
        const size_t from = c.f5();
        for (const auto& [text, keys] : k.dialogue) {
            ASSERT_TRUE(c.term->wait_for(text, 20, from)) << k.name << c.term->screen().substr(from);
            c.term->type(keys);
        }
        if (k.early) {
            // The first key that brings the adapter to its prompt: the version
            // question has begun, and takes a good second and a half more.
            ASSERT_NE(c.sim.wait_received("\x1d", 20).find('\x1d'), Bytes::npos) << c.term->screen().substr(from);
        } else {
            // The wait is under way once Ctrl+C is the interrupt (raw mode otherwise).
            ASSERT_TRUE(test::eventually(
                [&] {
                    const struct termios t = c.term->modes();
                    return (t.c_lflag & ISIG) && !(t.c_lflag & ICANON);
                },
                20))
                << k.name << c.term->screen().substr(from);
        }
        c.sim.clear();
        c.term->type("\x03");
        EXPECT_TRUE(c.term->wait_for("[no update]\r\n", 10, from)) << k.name << c.term->screen().substr(from);
        // Raw mode again: keys go to the adapter, and Ctrl+C never went there.
        EXPECT_TRUE(test::eventually([&] { return !(c.term->modes().c_lflag & ISIG); }, 10)) << k.name;
        c.term->type("hello");
        EXPECT_NE(c.sim.wait_received("hello", 10).find("hello"), Bytes::npos) << k.name;
        EXPECT_EQ(c.sim.received().find('\x03'), Bytes::npos) << k.name;
    }
    // SIGTERM during the same wait ends the program, not just the wait.
    test::write_file(c.site.home / ".velkor-console.json", json{{"update_url", cases[0].url}}.dump());
    const size_t from = c.f5();
    ASSERT_TRUE(test::eventually([&] { return (c.term->modes().c_lflag & ISIG) != 0; }, 20));
    c.term->signal(SIGTERM);
    EXPECT_EQ(c.term->wait_exit(20), std::optional<int>(128 + SIGTERM));
    EXPECT_EQ(c.term->screen().find("[no update]", from), std::string::npos);
}

}  // namespace
}  // namespace velkor
