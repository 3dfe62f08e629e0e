// What the program asks of Windows itself.
#include <windows.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/bytes.h"
#include "core/platform.h"
#include "core/win32_support.h"
#include "support/run_program_win32.h"
#include "support/scratch_folder.h"

namespace velkor {
namespace {

TEST(OwnConsoleDecision, AWindowOfItsOwnHoldsOnlyTheProgramAndAnAnnouncedLauncher) {
    struct Case {
        unsigned long count;
        bool launcher;
        bool own;
    } cases[] = {
        {0, false, false},  // the question failed, or no console at all
        {0, true, false},
        {1, false, true},   // started by a double-click
        {2, false, false},  // a command prompt shares the window
        {2, true, true},    // the packaging launcher shares it
        {3, true, false},
        {9, false, false},  // more than the list had room for
    };
    for (const auto& c : cases)
        EXPECT_EQ(own_console_decision(c.count, c.launcher), c.own) << c.count << " " << c.launcher;
}

// Copies of this program answer own_console_window() in the console they
// are given: VELKOR_TEST_CONSOLE_ROLE=report,<file> writes the answer;
// share,<file> first starts another copy in the same console that reports.
const bool console_child_done = [] {
    // This runs while the program's globals are initialised, so a copy with a role leaves through
    // _Exit without reaching the test runner.
    const char* role = std::getenv("VELKOR_TEST_CONSOLE_ROLE");
    if (!role) return false;
    std::string r(role);
    // Only the first comma splits, so a file path with commas in it stays whole.
    std::string file = r.substr(r.find(',') + 1);
    if (r.rfind("report,", 0) == 0) {
        // The temporary stream closes, and so writes out its text, at the end of this statement;
        // that matters because _Exit runs no destructors.
        std::ofstream(std::filesystem::path(widen(file))) << (own_console_window() ? "own" : "shared");
        std::_Exit(0);
    }
    // This copy stays attached to the console while it waits for the reporter, which makes two
    // processes there. The reporter's exit status is passed on as this copy's own, so the test
    // sees a failure of either.
    test::RunOptions o;
    o.args = {"--gtest_filter=NoSuchTest"};
    o.env["VELKOR_TEST_CONSOLE_ROLE"] = "report," + file;
    std::_Exit(test::run_program(test::this_program(), o).status);
}();

TEST(OwnConsoleWindow, TrueAloneInANewWindowFalseWhenSharedOrWithoutOne) {
    test::ScratchFolder dir;
    const std::filesystem::path answer_file = dir / "console-role";
    const std::string file = narrow(answer_file.wstring());
    struct Case {
        const char* what;
        std::string role;
        unsigned long flags;
        std::optional<std::string> launcher;
        std::string answer;
    } cases[] = {
        {"alone in a new window", "report", CREATE_NEW_CONSOLE, std::nullopt, "own"},
        {"no console at all", "report", DETACHED_PROCESS, std::nullopt, "shared"},
        {"sharing with the program that started it", "share", CREATE_NEW_CONSOLE, std::nullopt, "shared"},
        {"sharing with an announced launcher", "share", CREATE_NEW_CONSOLE, std::string("1"), "own"},
        {"the launcher's variable counts whatever its value", "share", CREATE_NEW_CONSOLE, std::string("0"), "own"},
    };
    for (const auto& c : cases) {
        // Without this, a copy that writes nothing would be judged by the previous case's answer.
        std::filesystem::remove(answer_file);
        test::RunOptions o;
        // The filter matches no test, so a copy that missed its role would end without running
        // this test again and starting more copies.
        o.args = {"--gtest_filter=NoSuchTest"};
        o.env["VELKOR_TEST_CONSOLE_ROLE"] = c.role + "," + file;
        o.env[LAUNCHER_ENV] = c.launcher;
        o.timeout = 60;
        test::RunResult r = test::run_program_with_flags(test::this_program(), o, c.flags);
        EXPECT_EQ(r.status, 0) << c.what;
        EXPECT_EQ(test::read_file(answer_file), c.answer) << c.what;
    }
}

TEST(SystemErrorText, TheSystemsOwnSentenceWithoutItsLineEnd) {
    for (int code : {int(ERROR_ACCESS_DENIED), int(ERROR_FILE_NOT_FOUND), int(ERROR_SHARING_VIOLATION), 0x2F1234}) {
        std::string text = system_error_text(code);
        // The assertion has to stop the test here, since back() on an empty string is undefined.
        ASSERT_FALSE(text.empty()) << code;
        EXPECT_NE(text.back(), '\n') << code;
        EXPECT_NE(text.back(), '\r') << code;
        EXPECT_NE(text.back(), ' ') << code;
    }
    // The port-in-use hint looks for this word.
    EXPECT_NE(ascii_lower(system_error_text(ERROR_ACCESS_DENIED)).find("denied"), std::string::npos);
    std::system_error e = win32_error(ERROR_ACCESS_DENIED, "opening");
    EXPECT_EQ(e.code().value(), ERROR_ACCESS_DENIED);
    EXPECT_EQ(std::string(e.what()), "opening: " + system_error_text(ERROR_ACCESS_DENIED));
}

TEST(Text, Utf8AndUtf16RoundTrip) {
    // The text holds characters of two, three and four bytes in UTF-8. The last, U+1F600, does not
    // fit in 16 bits, so it takes two wchar_t units on Windows.
    const std::string text = "Z\xC3\xBCrich \xE2\x82\xAC \xF0\x9F\x98\x80";
    EXPECT_EQ(widen(text), L"Z\u00FCrich \u20AC \U0001F600");
    EXPECT_EQ(narrow(widen(text)), text);
    EXPECT_EQ(widen(""), L"");
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    ScopedEnv(const wchar_t* name, const wchar_t* value) : name_(name) {
        wchar_t buf[32768];
        DWORD n = GetEnvironmentVariableW(name, buf, 32768);
        // On success n is the length without the terminating zero. A result of 0 leaves old_
        // empty, and one above the buffer size would be the size needed, not the length of a text
        // in buf.
        if (n > 0 && n < 32768) old_ = std::wstring(buf, n);
        SetEnvironmentVariableW(name, value);
    }
    // With no old value saved, the null pointer makes Windows delete the variable.
    ~ScopedEnv() { SetEnvironmentVariableW(name_.c_str(), old_ ? old_->c_str() : nullptr); }

private:
    std::wstring name_;
    std::optional<std::wstring> old_;
};

TEST(HomeFolder, TheUserProfileVariableElseTheShellsProfileFolder) {
    {
        ScopedEnv env(L"USERPROFILE", L"C:\\users\\J\u00F6rg Test");
        EXPECT_EQ(home_folder().wstring(), L"C:\\users\\J\u00F6rg Test");
    }
    {
        ScopedEnv env(L"USERPROFILE", nullptr);
        std::filesystem::path home = home_folder();
        EXPECT_TRUE(home.is_absolute()) << home.string();
        EXPECT_TRUE(std::filesystem::is_directory(home)) << home.string();
    }
}

TEST(ExecutablePath, TheRunningProgramItself) {
    auto exe = executable_path();
    ASSERT_TRUE(exe);
    EXPECT_TRUE(exe->is_absolute());
    // The test relies on the program being built under this name; case is folded because Windows
    // file names normally ignore it.
    EXPECT_EQ(ascii_lower(exe->filename().string()), "core_tests.exe");
    EXPECT_TRUE(std::filesystem::exists(*exe));
    // equivalent() compares the files themselves, so two spellings of one path still match.
    EXPECT_TRUE(std::filesystem::equivalent(*exe, std::filesystem::path(widen(test::this_program()))));
}

TEST(StdinIsTerminal, APipeIsNoTerminal) {
    HANDLE r = nullptr, w = nullptr;
    ASSERT_TRUE(CreatePipe(&r, &w, nullptr, 0));
    HANDLE old = GetStdHandle(STD_INPUT_HANDLE);
    // The old handle goes back before the pipe is closed, so standard input is not left on a
    // closed handle. A failing EXPECT does not return, so the restore is still reached.
    SetStdHandle(STD_INPUT_HANDLE, r);
    EXPECT_FALSE(stdin_is_terminal());
    SetStdHandle(STD_INPUT_HANDLE, old);
    CloseHandle(r);
    CloseHandle(w);
}

}  // namespace
}  // namespace velkor
