// The port-in-use hint's process snapshot on Windows, with real copies of a
// program running.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "core/bytes.h"
#include "core/open_port.h"
#include "core/open_port_detail.h"
#include "core/win32_support.h"
#include "support/run_program_win32.h"

namespace velkor {
namespace {

// Name shared by the test and the leaves. Each calls CreateEventW with it: the first call creates
// the event and later ones open the same object, so processes that hold no handles of each other
// can still be signalled together.
const wchar_t* const LEAVE = L"velkor-test-snapshot-leave";

// VELKOR_TEST_SNAPSHOT=leaf: waits until told to leave.
// VELKOR_TEST_SNAPSHOT=middle,<file>: starts a leaf, writes its process id
// to the file and ends, so the leaf is no child of whoever started it.
const bool snapshot_child_done = [] {
    // This runs while statics are initialized, before main. A process with the variable set
    // therefore ends in here and never reaches a test; without the variable the program goes on as
    // the normal test run.
    const char* role = std::getenv("VELKOR_TEST_SNAPSHOT");
    if (!role) return false;
    std::string r(role);
    if (r == "leaf") {
        HANDLE leave = CreateEventW(nullptr, TRUE, FALSE, LEAVE);
        // The limit lets a leaf end by itself when a failed assertion leaves the test before
        // SetEvent.
        WaitForSingleObject(leave, 60000);
        std::_Exit(0);
    }
    // The new process inherits this environment, so the role has to change first; otherwise it
    // would act as another middle.
    SetEnvironmentVariableW(L"VELKOR_TEST_SNAPSHOT", L"leaf");
    std::wstring cmd = L"\"" + widen(test::this_program()) + L"\" --gtest_filter=NoSuchTest";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &si, &pi))
        std::_Exit(1);
    // For "middle,C:\x" the comma is at 6 and the path starts at 7. The temporary stream is
    // destroyed at the end of this statement, which writes the id out; _Exit runs no destructors.
    std::ofstream(std::filesystem::path(widen(r.substr(r.find(',') + 1)))) << pi.dwProcessId;
    std::_Exit(0);
}();

bool lists(const std::vector<CopyEntry>& copies, unsigned long pid) {
    for (const auto& c : copies)
        if (c.pid == pid) return true;
    return false;
}

TEST(ProcessSnapshot, ListsThisProcessUnderItsExecutableName) {
    auto snap = _process_snapshot();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->self, GetCurrentProcessId());
    bool found = false;
    for (const auto& p : snap->processes) {
        if (p.pid != snap->self) continue;
        found = true;
        EXPECT_EQ(ascii_lower(p.exe), "core_tests.exe");
    }
    EXPECT_TRUE(found);
}

TEST(OtherCopies, FindsACopyThatIsNoChildOfOursAndLeavesOurChildrenOut) {
    HANDLE leave = CreateEventW(nullptr, TRUE, FALSE, LEAVE);
    // If the event already existed, CreateEventW ignores the initial state it is given, and a
    // signal still set would let the leaves go at once.
    ResetEvent(leave);

    // A copy started by a program that has ended since.
    wchar_t tmp[MAX_PATH];
    GetTempPathW(MAX_PATH, tmp);
    const std::filesystem::path file =
        std::filesystem::path(tmp) / (L"velkor-snapshot-" + std::to_wstring(GetCurrentProcessId()));
    test::RunOptions o;
    o.args = {"--gtest_filter=NoSuchTest"};
    o.env["VELKOR_TEST_SNAPSHOT"] = "middle," + narrow(file.wstring());
    o.timeout = 60;
    // The middle process ends with 0 only after it has started the leaf and written the id, so the
    // file is ready to read here.
    ASSERT_EQ(test::run_program(test::this_program(), o).status, 0);
    unsigned long stranger = 0;
    std::ifstream(file) >> stranger;
    std::filesystem::remove(file);
    // A missing or unreadable file also leaves 0 here.
    ASSERT_NE(stranger, 0u);

    // A copy that this program started itself.
    SetEnvironmentVariableW(L"VELKOR_TEST_SNAPSHOT", L"leaf");
    std::wstring cmd = L"\"" + widen(test::this_program()) + L"\" --gtest_filter=NoSuchTest";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION child{};
    BOOL started = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
                                  &si, &child);
    // Cleared before the assertion can return, so that programs started later by this process do
    // not turn into leaves.
    SetEnvironmentVariableW(L"VELKOR_TEST_SNAPSHOT", nullptr);
    ASSERT_TRUE(started);

    std::vector<CopyEntry> copies = other_copies();
    EXPECT_TRUE(lists(copies, stranger));
    EXPECT_FALSE(lists(copies, child.dwProcessId));
    EXPECT_FALSE(lists(copies, GetCurrentProcessId()));
    for (const auto& c : copies) {
        if (c.pid == stranger) {
            EXPECT_EQ(ascii_lower(c.exe), "core_tests.exe");
        }
    }

    const std::string hint = port_in_use_hint("COM5", "Access is denied.");
    // rfind with position 0 can match at the start alone, so this compares the beginning of the
    // hint. The id is looked for separately because the hint may name further copies.
    EXPECT_EQ(hint.rfind("\n\nCOM5 is still held by another copy of this program (process ", 0), 0u) << hint;
    EXPECT_NE(hint.find(std::to_string(stranger)), std::string::npos) << hint;
    EXPECT_EQ(port_in_use_hint("COM5", "The system cannot find the file specified."), "");

    // The event is a manual-reset one, so a single signal releases both leaves.
    SetEvent(leave);
    WaitForSingleObject(child.hProcess, 10000);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
    // The test holds no handle of the stranger and opens one by id; null means there is nothing to
    // wait for.
    if (HANDLE s = OpenProcess(SYNCHRONIZE, FALSE, stranger)) {
        WaitForSingleObject(s, 10000);
        CloseHandle(s);
    }
    CloseHandle(leave);
}

}  // namespace
}  // namespace velkor
