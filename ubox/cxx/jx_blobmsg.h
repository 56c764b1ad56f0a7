// The blob and blobmsg headers for C++ code, with either blob layer. The
// headers carry no extern "C" of their own, and libubox's utils.h defines a
// `fallthrough` macro for its C sources that breaks every later use of the
// word in C++: [[fallthrough]], and __has_attribute(fallthrough) in headers
// read after it (nlohmann/json's). No header here relies on the macro.
#ifndef JX_BLOBMSG_H
#define JX_BLOBMSG_H

extern "C" {
#include <libubox/blobmsg.h>
}

#undef fallthrough

#endif
