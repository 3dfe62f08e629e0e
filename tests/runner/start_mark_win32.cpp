// Tells scripts/wine-test.sh that this test program really started, so that a
// failure of wine itself can be told apart from a failing test.
#include <cstdio>
#include <cstdlib>

namespace {

struct StartMark {
    StartMark() {
        if (const char* path = std::getenv("VELKOR_TEST_START_MARK"))
            if (std::FILE* f = std::fopen(path, "w")) std::fclose(f);
    }
};

const StartMark mark;

}  // namespace
