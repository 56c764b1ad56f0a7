/* libstdc++'s operating-system header for a C library other than glibc: the
 * one Debian's mipsel-linux-gnu headers carry tests __GLIBC_PREREQ, which
 * musl does not define. Found first on the musl build's C++ include path. */
#ifndef _GLIBCXX_OS_DEFINES
#define _GLIBCXX_OS_DEFINES 1
#endif
