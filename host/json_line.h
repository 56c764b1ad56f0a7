// Delivered blobs as JSON text, written straight into a reused buffer: the
// tool's output path, where building a JSON document per record would cost
// more than reading the record.
#ifndef JX_HOST_JSON_LINE_H
#define JX_HOST_JSON_LINE_H

#include <cstddef>
#include <string>

struct blob_attr;

namespace jxh {

// Appends root as compact JSON, without a line end: the same text as
// blob_to_json(root).dump() for blobs with valid UTF-8 texts and unique names.
// Invalid UTF-8 becomes U+FFFD instead of failing; a table attribute without
// a name header is left out, an invalid array element becomes null.
// Returns the number of records: the elements of an array root, else 1.
size_t append_json(std::string &out, const blob_attr *root);

}  // namespace jxh

#endif
