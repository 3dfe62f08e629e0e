/* A stand-in for the programs the launcher hands over to (Velkor-Console, the
 * open tool): it appends one line per argument to the file named by
 * VELKOR_TEST_RECORD, then "pid N", "session-leader yes|no" and "end".
 * With VELKOR_TEST_HOLD set it first waits (up to a minute) until that file
 * exists, so a test can see that the launcher does not wait for it. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
    const char* hold = getenv("VELKOR_TEST_HOLD");
    if (hold && *hold) {
        for (int i = 0; i < 6000 && access(hold, F_OK) != 0; ++i) usleep(10000);
    }
    const char* record = getenv("VELKOR_TEST_RECORD");
    if (!record || !*record) return 3;
    FILE* f = fopen(record, "a");
    if (!f) return 4;
    for (int i = 0; i < argc; ++i) fprintf(f, "%s\n", argv[i]);
    fprintf(f, "pid %ld\n", (long)getpid());
    fprintf(f, "session-leader %s\n", getsid(0) == getpid() ? "yes" : "no");
    fprintf(f, "end\n");
    fclose(f);
    return 0;
}
