/*
 * Checks the text that notices_text() makes from THIRD-PARTY-NOTICES.txt in a given folder. A
 * readable file comes back with LF line ends and the notices address added, a missing or
 * unreadable one is replaced by a short note with the address, and text that is not UTF-8 raises
 * an error. Each file case writes into a scratch folder of its own, so cases cannot affect one
 * another.
 */
#include "cli/notices.h"

#include <gtest/gtest.h>

#include "core/errors.h"
#include "firmware/update_site.h"
#include "support/scratch_folder.h"

namespace velkor {
namespace {

TEST(Notices, TheFileComesBackWithLfLineEndsAndTheAddress) {
    const std::string also = "\nAlso at " + notices_url() + "\n";
    struct Case {
        std::string file, text;
    } cases[] = {
        {"CLI11 BSD-3-Clause", "CLI11 BSD-3-Clause" + also},
        // A file that ends with a line end leaves one empty line before the address.
        {"one\ntwo\n", "one\ntwo\n" + also},
        {"one\r\ntwo\r\n", "one\ntwo\n" + also},
        {"one\rtwo\r", "one\ntwo\n" + also},
        {"mixed\r\n\r\rend\n\r\n", "mixed\n\n\nend\n\n" + also},
        {"caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x93\x81\r\n", "caf\xC3\xA9 \xE2\x80\x94 \xF0\x9F\x93\x81\n" + also},
        {"", also},
    };
    // CR LF counts as one line end and a lone CR as another, so CR LF, CR, CR after "mixed"
    // becomes three LFs. An empty file still counts as present and gives only the address.
    for (const auto& c : cases) {
        test::ScratchFolder dir;
        test::write_file(dir / "THIRD-PARTY-NOTICES.txt", c.file);
        EXPECT_EQ(notices_text(dir.path()), c.text) << testing::PrintToString(c.file);
    }
}

TEST(Notices, WithoutAReadableFileItPointsToTheNoticesPage) {
    const std::string note = "This copy of the program has no notices file (run from source?).\n"
                             "The third-party software notices are at https://updates.example.com/legal/velkor/\n";
    test::ScratchFolder dir;
    EXPECT_EQ(notices_text(dir.path()), note);
    // A folder of that name exists but cannot be read as a file, so a mere existence check would
    // not be enough.
    std::filesystem::create_directory(dir / "THIRD-PARTY-NOTICES.txt");
    EXPECT_EQ(notices_text(dir.path()), note);
}

TEST(Notices, AFileThatIsNotUtf8IsAnUnexpectedErrorNotAUserError) {
    for (std::string bad : {"caf\xE9\n", "\xFF\xFE" "a\0b\0", "cut \xE2\x80"}) {
        test::ScratchFolder dir;
        test::write_file(dir / "THIRD-PARTY-NOTICES.txt", bad);
        try {
            notices_text(dir.path());
            ADD_FAILURE() << "no error for " << testing::PrintToString(bad);
        } catch (const UserError&) {
            // This handler stands first, so that a UserError that is also an AppError cannot pass
            // as the expected error.
            ADD_FAILURE() << "a user error would hide the fault";
        } catch (const AppError& e) {
            EXPECT_NE(std::string(e.what()).find("THIRD-PARTY-NOTICES.txt is not valid UTF-8"), std::string::npos)
                << e.what();
        }
    }
}

}  // namespace
}  // namespace velkor
