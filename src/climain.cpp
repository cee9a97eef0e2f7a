#include "cli/commandline.h"

// The command line's own program: no window, no display, and none of the window's libraries.
int main(int argc, char** argv) {
    return runCommandLine(argc, argv);
}
