#include "core/port_listing.h"

// initguid.h before devguid.h: the Ports class's GUID is defined here, not
// taken from a library.
// clang-format off
#include <windows.h>
#include <initguid.h>
#include <devguid.h>
#include <setupapi.h>
// clang-format on

#include <boost/regex.hpp>
#include <cstring>

#include "core/bytes.h"
#include "core/win32_support.h"

namespace velkor {

// --- the registry -----------------------------------------------------------

OwnedKey::~OwnedKey() {
    if (key && key != INVALID_HANDLE_VALUE) RegCloseKey(static_cast<HKEY>(key));
}

std::optional<RegistryValue> read_registry_value(void* key, const std::wstring& name) {
    HKEY k = static_cast<HKEY>(key);
    RegistryValue v;
    DWORD size = 0;
    LSTATUS r = RegQueryValueExW(k, name.c_str(), nullptr, &v.type, nullptr, &size);
    // The value may grow between the two calls: ask again with its new size.
    for (int tries = 0; r == ERROR_SUCCESS || r == ERROR_MORE_DATA; ++tries) {
        v.data.resize(size);
        DWORD got = size;
        r = RegQueryValueExW(k, name.c_str(), nullptr, &v.type,
                             reinterpret_cast<BYTE*>(v.data.data()), &got);
        if (r == ERROR_SUCCESS) {
            v.data.resize(got);
            return v;
        }
        if (r != ERROR_MORE_DATA || tries == 4) break;
        size = got;
    }
    return std::nullopt;
}

namespace {

// A registry value's bytes as UTF-16 units (an odd last byte dropped).
std::wstring wide_text(std::string_view data) {
    std::wstring w(data.size() / 2, L'\0');
    if (!w.empty()) std::memcpy(w.data(), data.data(), w.size() * 2);
    return w;
}

std::wstring up_to_nul(const std::wstring& w) { return w.substr(0, w.find(L'\0')); }

}  // namespace

std::string registry_value_text(const RegistryValue& v) {
    const std::string& d = v.data;
    switch (v.type) {
        case REG_SZ:
        case REG_EXPAND_SZ:
            return narrow(up_to_nul(wide_text(d)));
        case REG_MULTI_SZ: {
            // Its strings, one blank between them.
            std::wstring all = wide_text(d), joined;
            size_t start = 0;
            while (start < all.size()) {
                size_t end = all.find(L'\0', start);
                if (end == std::wstring::npos) end = all.size();
                if (end == start) break;  // the empty string that ends the list
                if (!joined.empty()) joined += L' ';
                joined += all.substr(start, end - start);
                start = end + 1;
            }
            return narrow(joined);
        }
        case REG_DWORD:
        case REG_DWORD_BIG_ENDIAN:
        case REG_QWORD: {
            const size_t width = v.type == REG_QWORD ? 8 : 4;
            if (d.size() < width) return "";
            unsigned long long n = 0;
            for (size_t i = 0; i < width; ++i) {
                const size_t at = v.type == REG_DWORD_BIG_ENDIAN ? i : width - 1 - i;
                n = (n << 8) | static_cast<unsigned char>(d[at]);
            }
            return std::to_string(n);
        }
        default:
            // Bytes: the text before the first NUL, as UTF-8.
            return decode_utf8(std::string_view(d).substr(0, d.find('\0')));
    }
}

// --- the serial ports -------------------------------------------------------

namespace {

struct DeviceList {
    HDEVINFO set;
    ~DeviceList() { SetupDiDestroyDeviceInfoList(set); }
};

// A text property of a device; the first string of a list of them.
std::optional<std::string> device_property(HDEVINFO set, SP_DEVINFO_DATA& dev, DWORD property) {
    DWORD type = 0, size = 0;
    SetupDiGetDeviceRegistryPropertyW(set, &dev, property, &type, nullptr, 0, &size);
    if (size == 0) return std::nullopt;
    std::string data(size, '\0');
    if (!SetupDiGetDeviceRegistryPropertyW(set, &dev, property, &type, reinterpret_cast<BYTE*>(data.data()),
                                           size, &size))
        return std::nullopt;
    data.resize(size);
    if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ) return std::nullopt;
    std::string text = narrow(up_to_nul(wide_text(data)));
    if (text.empty()) return std::nullopt;
    return text;
}

std::optional<std::string> instance_id(HDEVINFO set, SP_DEVINFO_DATA& dev) {
    DWORD size = 0;
    SetupDiGetDeviceInstanceIdW(set, &dev, nullptr, 0, &size);
    if (size == 0) return std::nullopt;
    std::wstring id(size, L'\0');
    if (!SetupDiGetDeviceInstanceIdW(set, &dev, id.data(), size, &size)) return std::nullopt;
    std::string text = narrow(up_to_nul(id));
    if (text.empty()) return std::nullopt;
    return text;
}

// The name the port opens by ("COM5"), kept in the device's own registry key.
std::optional<std::string> port_name(HDEVINFO set, SP_DEVINFO_DATA& dev) {
    HKEY key = SetupDiOpenDevRegKey(set, &dev, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
    if (key == INVALID_HANDLE_VALUE) return std::nullopt;
    OwnedKey owned(key);
    std::optional<RegistryValue> v = read_registry_value(key, L"PortName");
    if (!v || (v->type != REG_SZ && v->type != REG_EXPAND_SZ)) return std::nullopt;
    std::string name = registry_value_text(*v);
    if (name.empty()) return std::nullopt;
    return name;
}

// The USB vendor and product ids of a USB device's instance id.
void usb_ids_from_instance_id(const std::string& id, PortInfo& port) {
    // "USB\VID_2E8A&PID_000A\E6614C311B4C7A2D", or "...&PID_000A&MI_00\..."
    // for one function of a composite device.
    static const boost::regex usb_re(R"(^USB\\VID_([0-9A-F]{4})&PID_([0-9A-F]{4}))", boost::regex::icase);
    boost::smatch m;
    if (!boost::regex_search(id, m, usb_re)) return;
    port.vid = std::stoi(m[1].str(), nullptr, 16);
    port.pid = std::stoi(m[2].str(), nullptr, 16);
}

}  // namespace

std::vector<PortInfo> enumerate_ports() {
    HDEVINFO set = SetupDiGetClassDevsW(&GUID_DEVCLASS_PORTS, nullptr, nullptr, DIGCF_PRESENT);
    if (set == INVALID_HANDLE_VALUE) throw win32_error(GetLastError(), "listing the serial ports");
    DeviceList owned{set};

    std::vector<PortInfo> ports;
    for (DWORD i = 0;; ++i) {
        SP_DEVINFO_DATA dev{};
        dev.cbSize = sizeof dev;
        if (!SetupDiEnumDeviceInfo(set, i, &dev)) {
            const DWORD err = GetLastError();
            if (err == ERROR_NO_MORE_ITEMS) break;
            throw win32_error(err, "listing the serial ports");
        }
        std::optional<std::string> name = port_name(set, dev);
        // The class holds parallel ports too, which are never the adapter.
        if (!name || ascii_upper(*name).starts_with("LPT")) continue;

        PortInfo p;
        p.device = *name;
        // The instance id carries the Bluetooth address and the USB serial number.
        p.hwid = instance_id(set, dev);
        if (p.hwid)
            usb_ids_from_instance_id(*p.hwid, p);
        else
            p.hwid = device_property(set, dev, SPDRP_HARDWAREID);
        p.description = device_property(set, dev, SPDRP_FRIENDLYNAME);
        if (!p.description) p.description = device_property(set, dev, SPDRP_DEVICEDESC);
        ports.push_back(std::move(p));
    }
    return ports;
}

}  // namespace velkor
