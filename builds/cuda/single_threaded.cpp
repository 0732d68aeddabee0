// GCC 12's static C++ runtime reads glibc 2.32's flag, which glibc 2.17 lacks, to skip
// atomic operations in a process that has one thread. The library's own copy says "not known
// to be single-threaded", which is always correct; hidden by the export list.
extern "C" {
char __libc_single_threaded = 0;
}
