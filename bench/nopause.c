// Preloaded into the partition tool that the grower is compared with: its
// machine-wide sync() and the pause of a second it takes after writing (for
// the kernel to re-read the table) become no-ops, so that what is left is
// the table work itself. Its fsync of the disk it wrote stays.
#include <unistd.h>

unsigned int sleep(unsigned int seconds) {
    (void)seconds;
    return 0;
}

void sync(void) {}
