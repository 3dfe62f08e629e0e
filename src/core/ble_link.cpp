/*
 * Recognises Low Energy names and passes their connections on to the layer that installed itself
 * at start-up. One mutex guards the installed functions and the remembered availability answer;
 * the functions are copied out under it and called after it is released. install_ble_support has
 * to run first, since without an installed opener open_ble_port throws the user error.
 */
#include "core/ble_link.h"

#include <mutex>

#include "core/bytes.h"
#include "core/errors.h"
#include "core/constants.h"

namespace velkor {

namespace {

std::mutex support_mutex;
BleSupport support;                  // guarded by support_mutex
std::optional<bool> available_answer;  // guarded by support_mutex

}  // namespace

bool is_ble(const std::string& name) {
    std::string low = ascii_lower(name);
    return low == "ble" || low.rfind("ble:", 0) == 0;
}

std::string remembered_name(const std::string& port, const Port& ser) {
    if (is_ble(port)) {
        std::string id = ser.identifier();
        if (!id.empty()) return "ble:" + id;
    }
    return port;
}

void install_ble_support(BleSupport s) {
    std::lock_guard<std::mutex> lock(support_mutex);
    support = std::move(s);
    // An answer given by the previous support says nothing about this one, so the next
    // ble_available asks again.
    available_answer.reset();
}

bool ble_available() {
    std::function<bool()> ask;
    {
        std::lock_guard<std::mutex> lock(support_mutex);
        if (available_answer) return *available_answer;
        ask = support.available;
    }
    // Asked outside the lock: the question may take a moment (the system bus).
    bool answer = false;
    try {
        answer = ask ? ask() : false;
    } catch (...) {
        answer = false;
    }
    std::lock_guard<std::mutex> lock(support_mutex);
    // Two threads can both find no answer and ask at once. The first to store wins and both return
    // the stored value, so they agree even if the replies differ.
    if (!available_answer) available_answer = answer;
    return *available_answer;
}

void set_ble_available_for_tests(std::optional<bool> value) {
    std::lock_guard<std::mutex> lock(support_mutex);
    available_answer = value;
}

std::shared_ptr<BleLinkPort> open_ble_port(const std::string& name, bool quiet) {
    std::function<std::shared_ptr<BleLinkPort>(const std::string&, bool)> open;
    {
        std::lock_guard<std::mutex> lock(support_mutex);
        open = support.open;
    }
    // ble_available locks support_mutex itself, and one thread must not lock a std::mutex twice,
    // so the copy above is made in a block that ends first.
    if (!ble_available() || !open) throw UserError(ble_missing_text());
    return open(name, quiet);
}

std::string ble_missing_text() {
    if (WINDOWS || MACOS)
        return "Bluetooth Low Energy connections aren't available in this copy of the program:\n"
               "it has no Low Energy support for this system yet.  Use the USB cable or the\n"
               "adapter's Bluetooth serial port (Classic) instead.";
    return "Bluetooth Low Energy isn't available: BlueZ, the Linux Bluetooth service,\n"
           "is not running on this computer.  Install the bluez package and start the\n"
           "bluetooth service (for example: sudo apt install bluez, then\n"
           "sudo systemctl enable --now bluetooth), or use the USB cable or a Bluetooth\n"
           "serial port instead.";
}

}  // namespace velkor
