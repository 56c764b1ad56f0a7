// Bytes in a heap block of exactly their size, so that ASan reports any read
// past their end.
#ifndef JX_TESTS_SUPPORT_EXACT_COPY_H
#define JX_TESTS_SUPPORT_EXACT_COPY_H

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bytes.h"

struct blob_attr;

namespace jx::test {

class ExactCopy {
  public:
    explicit ExactCopy(const Bytes &bytes)
        : size_(bytes.size()), p_(static_cast<uint8_t *>(std::malloc(bytes.size()))) {
        if (size_ && !p_) std::abort();
        if (size_) std::memcpy(p_, bytes.data(), size_);
    }
    ~ExactCopy() { std::free(p_); }
    ExactCopy(const ExactCopy &) = delete;
    ExactCopy &operator=(const ExactCopy &) = delete;

    uint8_t *data() const { return p_; }
    size_t size() const { return size_; }
    // The bytes read as a blob attribute.
    blob_attr *attr() const { return reinterpret_cast<blob_attr *>(p_); }

  private:
    size_t size_;
    uint8_t *p_;
};

}  // namespace jx::test

#endif
