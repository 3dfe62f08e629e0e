#include "support/serial_pair_win32.h"

#include <windows.h>


#include "core/clock.h"
#include "core/serial_port.h"
#include "support/com_pair.h"

namespace velkor::test {

void SerialPair::SetUp() {
    auto pair = com_pair();
    if (!pair) GTEST_SKIP() << "no serial pair: name two ports wired together in VELKOR_TEST_COM_PAIR "
                               "(scripts/wine-env.sh does so under wine)";
    a_ = pair->first;
    b_ = pair->second;
    lock_ = CreateMutexW(nullptr, FALSE, L"velkor-test-serial-pair");
    ASSERT_NE(lock_, nullptr);
    DWORD r = WaitForSingleObject(lock_, 120000);
    // Abandoned: a test before this one died holding it; the pair is ours now.
    ASSERT_TRUE(r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) << r;
    settle();
}

void SerialPair::TearDown() {
    if (!lock_) return;
    settle();
    ReleaseMutex(lock_);
    CloseHandle(lock_);
    lock_ = nullptr;
}

void SerialPair::settle() {
    PortPtr a = open_serial(a_);
    PortPtr b = open_serial(b_);
    // What a stalled writer left in the line's buffers keeps coming for a
    // while after the ports were opened (and their queues dropped).
    const double end = mono_now() + 10.0;
    double quiet_since = mono_now();
    while (mono_now() < end && mono_now() - quiet_since < 0.3) {
        if (!a->read(65536).empty() | !b->read(65536).empty()) quiet_since = mono_now();
    }
}

Bytes SerialPair::collect(Port& port, size_t count, double seconds) {
    Bytes out;
    const double end = mono_now() + seconds;
    while (out.size() < count && mono_now() < end) out += port.read(count - out.size());
    return out;
}

}  // namespace velkor::test
