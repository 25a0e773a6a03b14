/*
 * Hands the process's arguments to shell_main and returns its result as the exit status.
 */
#include "shell_main.h"

int main(int argc, char **argv) {
    return shell_main(argc, argv);
}
