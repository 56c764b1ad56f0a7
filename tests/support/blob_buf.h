// A blob_buf freed when it goes out of scope.
#ifndef JX_TESTS_SUPPORT_BLOB_BUF_H
#define JX_TESTS_SUPPORT_BLOB_BUF_H

#include "jx_blobmsg.h"

namespace jx::test {

// Zeroed, for a test that begins it itself, or begun with a root of the
// given id.
struct BlobBuf {
    blob_buf b{};
    BlobBuf() = default;
    explicit BlobBuf(int root_id) { blob_buf_init(&b, root_id); }
    ~BlobBuf() { blob_buf_free(&b); }
    BlobBuf(const BlobBuf &) = delete;
    BlobBuf &operator=(const BlobBuf &) = delete;

    blob_buf *get() { return &b; }
    blob_buf *operator->() { return &b; }
    blob_attr *head() const { return b.head; }
};

}  // namespace jx::test

#endif
