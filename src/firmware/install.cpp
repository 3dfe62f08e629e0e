#include "firmware/install.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <numeric>
#include <system_error>

#include <boost/regex.hpp>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/constants.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "core/open_port.h"
#include "core/output.h"
#include "core/replies.h"
#include "firmware/report.h"
#include "firmware/update_site.h"
#include "firmware/ymodem.h"

namespace velkor {

namespace {

// The status answer names the running version after "Adapter " or "Firmware ".
const boost::regex RUNNING_RE(R"((?:Adapter|Firmware) (\d[\w.\-]*))", boost::regex::perl);

std::string fixed(const char* format, double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, value);
    return buf;
}

void close_quietly(const PortPtr& port) {
    try {
        port->close();
    } catch (const PortError&) {
    } catch (const std::system_error&) {
    }
}

// Says the adapter's report line by line, each without its surrounding blanks.
void say_report(const std::string& report) {
    std::string text;
    text.reserve(report.size());
    for (char c : report)
        if (c != '\r') text.push_back(c);
    size_t start = 0;
    for (;;) {
        size_t lf = text.find('\n', start);
        std::string line = strip(std::string_view(text).substr(start, lf == std::string::npos ? lf : lf - start));
        if (!line.empty()) say("  " + visible(line));
        if (lf == std::string::npos) break;
        start = lf + 1;
    }
}

// What a transfer that stopped leaves on the adapter. Once the end of the file
// has gone out, a slow adapter still reading (or writing its flash) may take
// all of it and install it whatever we send after: unless it refused the end
// itself, neither a cancel of ours nor a failure can promise that it keeps
// its firmware then.
std::string what_the_adapter_keeps(bool may_have_it) {
    if (!may_have_it) return "The adapter keeps its current firmware.";
    return "The whole package had gone out: the adapter may already have it and may install it.";
}

// Sends the package; turns a failed or interrupted transfer into the user's
// message after telling the adapter to give up.
void transfer(const PortPtr& ser, const Bytes& data, bool verbose, const YmodemSender::Waits& waits) {
    say("Sending...");
    const double started = mono_now();
    YmodemSender sender(
        ser, [started](long long done, long long total) { progress_bar(done, total, started); }, verbose);
    sender.waits = waits;
    try {
        // A termination signal that comes while the progress line cannot be
        // shown (a terminal that stopped reading) ends the program without
        // this thread: the adapter must still be told to give up.
        CancelBeforeEnding cancel_anyway([&sender] { sender.cancel(); });
        sender.send("firmware" + std::string(PKG_EXT), data);
    } catch (const TransferError& e) {
        sender.cancel();
        say();
        // The adapter's answer shows as one line, whatever it holds.
        say(visible(strip(decode_utf8(read_text(*ser, 1.0)))));
        throw UserError("Update failed: " + std::string(e.what()) + ".  " +
                        what_the_adapter_keeps(sender.adapter_may_have_file()));
    } catch (const Interrupted&) {
        sender.cancel();
        say();
        throw UserError("Update cancelled.  " + what_the_adapter_keeps(sender.adapter_may_have_file()));
    } catch (const PortError& e) {
        // No cancel: nobody is left to tell. But the adapter may have taken
        // the end just before the link went, and restarted to install.
        if (sender.adapter_may_have_file()) throw LinkLostAfterPackage(e.what());
        throw;
    } catch (const std::system_error& e) {
        if (sender.adapter_may_have_file()) throw LinkLostAfterPackage(e.what());
        throw;
    }
    const double secs = mono_now() - started;
    const auto length = static_cast<long long>(data.size());
    const double rate = secs > 0 ? static_cast<double>(length) / secs / 1024.0 : 0.0;
    say();
    say("  " + std::to_string(length / 1024) + " KB in " + fixed("%.1f", secs) + " s (" + fixed("%.1f", rate) +
        " KB/s" + (sender.streaming ? ", streamed" : ", one block at a time") + ")");
    if (verbose && !sender.write_times.empty()) {
        const auto& t = sender.write_times;
        const double sum = std::accumulate(t.begin(), t.end(), 0.0);
        const double longest = *std::max_element(t.begin(), t.end());
        say("  [app: " + std::to_string(t.size()) + " writes of " + std::to_string(sender.batch) + " KB; " +
            fixed("%.1f", sum) + " s inside writes; average " + fixed("%.0f", sum / t.size() * 1000) +
            " ms, longest " + fixed("%.0f", longest * 1000) + " ms]");
    }
}

}  // namespace

std::string lost_after_package(const std::string& why) {
    return "Connection lost during the update (" + why + ").\n" + what_the_adapter_keeps(true);
}

PortPtr install_firmware(const PortPtr& ser, const std::string& port_name, const Package& package, bool verbose) {
    InstallWaits waits;
    waits.sleep = [](double s) { sleep_seconds(s); };
    waits.reopen = [](const std::string& name, double wait) { return open_port(name, wait, true); };
    return install_firmware(ser, port_name, package, verbose, waits);
}

PortPtr install_firmware(const PortPtr& ser, const std::string& port_name, const Package& package, bool verbose,
                         const InstallWaits& waits) {
    const Bytes& data = package.data;
    const std::string version = read_package(data, package.label).first;

    const auto have = adapter_info(*ser).first;
    if (have && !have->empty() && version_key(have) < version_key(std::string(FIRST_SIGNED))) {
        throw UserError("This adapter has firmware " + visible(*have) +
                        ", which can't install updates from this program.\nInstall firmware " +
                        std::string(FIRST_SIGNED) +
                        " or later once with BOOTSEL (Pendrake support\ncan send it); from then on F5 keeps it up "
                        "to date.");
    }

    say("Firmware " + visible(version) + " (" + std::to_string(data.size() / 1024) + " KB), " + visible(package.label));
    to_menu(*ser);
    ser->write("U\r");
    std::exception_ptr lost;
    const Bytes ready = read_text(*ser, 5.0, Bytes(READY_LINE), &lost);
    if (ready.find(READY_LINE) == Bytes::npos) {
        // A link lost while the adapter was still to answer is no sign of
        // firmware that does not know the command.
        if (lost) std::rethrow_exception(lost);
        throw UserError("The adapter did not start the update.  This app (" + std::string(APP_VERSION) +
                        ") sends commands\nending with Enter, as firmware 0.9.3 on expects: install the "
                        "firmware\nonce with BOOTSEL (or use app 1.7) on an adapter with older firmware.");
    }

    transfer(ser, data, verbose, waits.transfer);

    std::exception_ptr lost_report;
    const std::string report = decode_utf8(read_text(*ser, 6.0, Bytes("seconds]"), &lost_report));
    say_report(report);
    if (report.find(INSTALL_LINE) == std::string::npos) {
        // The adapter confirmed the whole package: a link lost before it said
        // what it makes of it is no refusal, and it may be installing.
        if (lost_report) {
            try {
                std::rethrow_exception(lost_report);
            } catch (const PortError& e) {
                throw LinkLostAfterPackage(e.what());
            }
        }
        throw UserError("The adapter did not accept the firmware (see above).");
    }

    close_quietly(ser);
    say("Installing.  Waiting for the adapter to come back...");
    waits.sleep(6.0);
    PortPtr again;
    try {
        again = waits.reopen(port_name, 60.0);
    } catch (const UserError&) {
        again = nullptr;
    }
    if (!again) {
        say("The adapter has not come back yet.  If the Bluetooth console is not your");
        say("saved setting it may need switching on again (Command+Ctrl+B on its keyboard).");
        return nullptr;
    }
    try {
        waits.sleep(1.5);
        read_text(*again, 0.5);
        again->write("s\r");
        const std::string status = decode_utf8(read_until_quiet(*again, 0.6, 6.0));
        boost::smatch m;
        if (boost::regex_search(status, m, RUNNING_RE)) {
            if (m[1].str() == version)
                say("Done: the adapter is running firmware " + visible(version) + ".");
            else
                say("The adapter is running firmware " + visible(m[1].str()) + ", not " + visible(version) +
                    ": the update was not installed.");
        } else {
            say("Reconnected, but the adapter did not report its firmware version.");
        }
    } catch (...) {
        close_quietly(again);
        throw;
    }
    return again;
}

}  // namespace velkor
