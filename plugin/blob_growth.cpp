// Growth of the plugin's blob buffers, within what a root can describe.
//
// libubox checks the 16 MiB limit only when an add must grow, and only
// against the unpadded end: its own grower can take storage to exactly
// 16 MiB, and the root's length then wraps to 0 while the blob is handed
// over. Capping the storage here holds whatever the layer checks: an
// attribute never ends past buflen, so no extent passes the cap.
#include "blob_growth.h"

#include <stddef.h>
#include <stdlib.h>
#include <string.h>

#ifdef JX_TEST_HOOKS
// Defined by a test program that wants this growth to fail; absent from the
// plugin unless it is built with JX_TEST_HOOKS.
extern "C" int jx_test_blob_grow_fails(void) __attribute__((weak, visibility("default")));
// The byte to fill added storage with (0 to 255), so that a test can show
// that no byte of a blob is left as the grower found it; negative: none.
extern "C" int jx_test_blob_grow_fill(void) __attribute__((weak, visibility("default")));
#endif

namespace {

constexpr size_t kLargestExtent = kOpcuaBlobMost;
constexpr size_t kStep = 256;

}  // namespace

bool opcua_blob_grow(blob_buf *buf, int minlen) {
#ifdef JX_TEST_HOOKS
    if (jx_test_blob_grow_fails && jx_test_blob_grow_fails()) return false;
#endif
    if (minlen <= 0 || buf->buflen < 0) return false;
    size_t old = static_cast<size_t>(buf->buflen);
    size_t need = old + static_cast<size_t>(minlen);
    if (need > kLargestExtent) return false;
    // At least doubling: a batch of many records costs a few copies, not
    // one per 256 bytes. Sizes stay multiples of 4, so that the padding of
    // an attribute that ends within storage is within storage too.
    size_t size = (need + kStep - 1) / kStep * kStep;
    if (size < old * 2) size = old * 2;
    if (size > kLargestExtent) size = kLargestExtent;
    // Added storage is left as realloc gives it: every byte of an extent is
    // written by the add that takes it, header, payload and padding, by
    // this plugin's writer and by either layer's blobmsg adds, and nothing
    // reads past the root's extent, so zeroing it would be a pass over
    // every byte added for nothing.
    auto *grown = static_cast<char *>(realloc(buf->buf, size));
    if (!grown) return false;
#ifdef JX_TEST_HOOKS
    int fill = jx_test_blob_grow_fill ? jx_test_blob_grow_fill() : -1;
    if (fill >= 0) memset(grown + old, fill, size - old);
#endif
    buf->buf = grown;
    buf->buflen = static_cast<int>(size);
    return true;
}

int opcua_blob_buf_init(blob_buf *buf, int id) {
    buf->grow = opcua_blob_grow;
    return blob_buf_init(buf, id);
}
