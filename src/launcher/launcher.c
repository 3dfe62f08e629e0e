/* Velkor-Launcher: the program a macOS application bundle starts.
 *
 * Started in a terminal (standard input and output both terminals), it
 * becomes Velkor-Console from its own folder, with the same arguments.
 * Started any other way (from the Finder), it has the Terminal application
 * open a new window that runs the launcher again, and ends.
 *
 * Plain C library and process calls only; it links nothing of the console's. */
#include <libgen.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "own_path.h"

/* The system's path limit on macOS; every path here lives in a buffer of it. */
#define PATH_BUFFER 1024

/* The tool that asks the desktop to open an application. Test builds name a
 * stand-in, so that the hand-over can be watched where the tool is missing. */
#ifndef VELKOR_OPEN_TOOL
#define VELKOR_OPEN_TOOL "/usr/bin/open"
#endif

static const char CONSOLE_NAME[] = "Velkor-Console";

int main(int argc, char** argv) {
    (void)argc;
    char reported[PATH_BUFFER];
    char resolved[PATH_BUFFER];
    if (own_executable_path(reported, PATH_BUFFER) != 0 || realpath(reported, resolved) == NULL) {
        fputs("Can't find where this program is\n", stderr);
        return 1;
    }

    if (isatty(0) && isatty(1)) {
        /* dirname may change the text it is given: it gets a copy. */
        char scratch[PATH_BUFFER];
        char console[PATH_BUFFER];
        strncpy(scratch, resolved, PATH_BUFFER - 1);
        scratch[PATH_BUFFER - 1] = '\0';
        snprintf(console, PATH_BUFFER, "%s/%s", dirname(scratch), CONSOLE_NAME);
        argv[0] = console;
        execv(console, argv);
        perror(console);
        return 1;
    }

    pid_t child = fork();
    if (child < 0) return 1;
    if (child > 0) return 0;
    /* Away from the launcher's terminal, so the window outlives whatever
     * started the launcher. */
    (void)setsid();
    execl(VELKOR_OPEN_TOOL, "open", "-a", "Terminal", resolved, (char*)NULL);
    _exit(127);
}
