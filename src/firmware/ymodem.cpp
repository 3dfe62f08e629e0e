#include "firmware/ymodem.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "core/clock.h"
#include "core/errors.h"
#include "core/interrupt.h"
#include "core/port_control.h"

namespace velkor {

namespace {

// File names travel as ASCII: every character outside it becomes "?".
std::string ascii_name(const std::string& name) {
    std::string out;
    for (char c : name) {
        auto b = static_cast<uint8_t>(c);
        if (b < 0x80)
            out.push_back(c);
        else if ((b & 0xC0) != 0x80)  // the first byte of a UTF-8 sequence
            out.push_back('?');
    }
    return out;
}

}  // namespace

unsigned crc16(const Bytes& data) {
    unsigned crc = 0;
    for (char c : data) {
        crc ^= static_cast<unsigned>(static_cast<uint8_t>(c)) << 8;
        for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) & 0xFFFF : (crc << 1) & 0xFFFF;
    }
    return crc;
}

YmodemSender::YmodemSender(PortPtr ser_, Progress progress_, bool verbose_)
    : ser(std::move(ser_)), verbose(verbose_), progress(progress_ ? std::move(progress_) : [](long long, long long) {}) {}

std::optional<uint8_t> YmodemSender::_get(double timeout) {
    const double deadline = mono_now() + timeout;
    while (mono_now() < deadline) {
        check_interrupt();
        Bytes b = ser->read(1);
        if (!b.empty()) return static_cast<uint8_t>(b[0]);
    }
    return std::nullopt;
}

std::optional<uint8_t> YmodemSender::_wait_for(const std::vector<uint8_t>& wanted, double timeout) {
    const double deadline = mono_now() + timeout;
    for (;;) {
        double left = deadline - mono_now();
        if (left <= 0) return std::nullopt;
        auto b = _get(left);
        if (!b) return std::nullopt;
        if (std::find(wanted.begin(), wanted.end(), *b) != wanted.end()) {
            cans_in_row = 0;
            return b;
        }
        _count_can(*b);
    }
}

void YmodemSender::_count_can(uint8_t b) {
    if (b != CAN) {
        cans_in_row = 0;
        return;
    }
    if (++cans_in_row >= 2) throw TransferError("the adapter cancelled the transfer");
}

Bytes YmodemSender::_block(long long number, const Bytes& payload) {
    if (payload.size() > 1024) throw std::invalid_argument("a block holds at most 1024 bytes");
    const size_t field = payload.size() <= 128 ? 128 : 1024;
    const char filler = number != 0 ? '\x1a' : '\0';
    Bytes data = payload;
    data.resize(field, filler);
    const auto n = static_cast<uint8_t>(number & 0xFF);
    const unsigned crc = crc16(data);
    Bytes out;
    out.reserve(field + 5);
    out.push_back(static_cast<char>(field == 128 ? SOH : STX));
    out.push_back(static_cast<char>(n));
    out.push_back(static_cast<char>(255 - n));
    out += data;
    out.push_back(static_cast<char>(crc >> 8));
    out.push_back(static_cast<char>(crc & 0xFF));
    return out;
}

void YmodemSender::_send_block(const Bytes& block, const std::string& what, int retries, double timeout) {
    for (int i = 0; i < retries; ++i) {
        ser->write(block);
        ser->flush();
        auto b = _wait_for({ACK, NAK}, timeout);
        if (b && *b == ACK) return;
    }
    throw TransferError("no answer from the adapter for " + what);
}

void YmodemSender::_check_cancel() {
    size_t n = ser->in_waiting();
    if (n == 0) return;
    Bytes got = ser->read(n);
    if (std::count(got.begin(), got.end(), static_cast<char>(CAN)) >= 2)
        throw TransferError("the adapter cancelled the transfer");
    // The adapter's two CAN may fall on both sides of a check: the run of CAN
    // that ends these bytes carries on into the next check or wait.
    for (char c : got) _count_can(static_cast<uint8_t>(c));
}

void YmodemSender::send(const std::string& name, const Bytes& data) {
    cans_in_row = 0;
    end_sent = end_refused = false;
    if (!_wait_for({CRC_START}, waits.start)) throw TransferError("the adapter did not start the transfer");
    if (verbose) ser->write("V");
    if (ser->is_ble()) {
        // No flow control over Low Energy: an unpaced stream overflows the
        // adapter while it checks the package or writes flash.
        streaming = false;
    } else {
        ser->write("G");
        streaming = _wait_for({'G'}, waits.proposal).has_value();
    }
    const uint8_t start = streaming ? 'G' : CRC_START;

    const std::string size_text = std::to_string(data.size());
    std::string file_name = ascii_name(name);
    // The header must fit one block: the name gives way, the length never does.
    const size_t room = 1024 - size_text.size() - 2;
    if (file_name.size() > room) file_name.resize(room);
    Bytes header = file_name;
    header.push_back('\0');
    header += size_text;
    header.push_back('\0');
    const Bytes block0 = _block(0, header);
    if (streaming)
        ser->write(block0);
    else
        _send_block(block0, "the file name", 10, waits.block);
    if (!_wait_for({start}, waits.after_header)) throw TransferError("the adapter did not accept the file");

    const long long total = static_cast<long long>(data.size());
    long long done = 0;
    long long number = 1;
    Bytes pending;
    int in_batch = 0;
    size_t offset = 0;
    while (offset < data.size()) {
        const Bytes chunk = data.substr(offset, 1024);
        offset += chunk.size();
        const Bytes block = _block(number, chunk);
        done += static_cast<long long>(chunk.size());
        if (streaming) {
            pending += block;
            ++in_batch;
            if (in_batch == batch || offset >= data.size()) {
                const double t0 = mono_now();
                ser->write(pending);
                write_times.push_back(mono_now() - t0);
                pending.clear();
                in_batch = 0;
                _check_cancel();
                check_interrupt();
                progress(done, total);
            }
        } else {
            _send_block(block, "block " + std::to_string(number), 10, waits.block);
            progress(done, total);
        }
        ++number;
    }

    bool confirmed = false;
    for (int i = 0; i < 10 && !confirmed; ++i) {
        // Before the write: a write cut short may still have sent its byte.
        end_sent = true;
        end_refused = false;
        ser->write(Bytes(1, static_cast<char>(EOT)));
        std::optional<uint8_t> b;
        try {
            b = _wait_for({ACK, NAK}, streaming ? waits.eot_streaming : waits.eot);
        } catch (const TransferError&) {
            end_refused = true;  // it cancelled rather than take the end
            throw;
        }
        confirmed = b && *b == ACK;
        // No answer at all is no refusal: the adapter may still be writing
        // the file to its flash, and take the end later.
        end_refused = b && *b == NAK;
    }
    if (!confirmed) throw TransferError("the adapter did not confirm the end of the file");

    if (_wait_for({start}, waits.end_of_batch))
        _send_block(_block(0, Bytes()), "the end of the transfer", 3, waits.closing);
}

void YmodemSender::cancel() {
    // A program on its way out after a termination signal must end within
    // moments: a port that does not take the cancel by then is left to itself.
    const bool ending = termination_signal() != 0;
    double before = -1;
    try {
        if (ending) {
            before = ser->write_timeout();
            set_write_timeout(*ser, ENDING_CANCEL_WAIT);
        }
        const double deadline = mono_now() + ENDING_CANCEL_WAIT;
        ser->write(Bytes(5, static_cast<char>(CAN)));
        // Written is not yet sent (a Low Energy port queues it): the program
        // must not end with the cancel still inside it.
        while (ending && ser->out_waiting() > 0 && mono_now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } catch (const PortError&) {
        // The link is gone: nobody is left to tell.
    } catch (const std::system_error&) {
        // A serial port's own report of the same lost link.
    }
    if (before >= 0) {
        try {
            set_write_timeout(*ser, before);
        } catch (const PortError&) {
        } catch (const std::system_error&) {
        }
    }
}

}  // namespace velkor
