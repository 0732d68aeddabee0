/* What another local account would like a victim's JVM to load in place of the library: it
   says whose process it runs in and ends that process with a status of its own. */
#include <cstdio>
#include <unistd.h>

__attribute__((constructor)) static void takeOver(void) {
  dprintf(2, "the intruder's code runs as uid %d\n", (int)geteuid());
  _exit(66);
}
