// Delivered blobs as JSON text, written straight into a reused buffer: the
// one renderer of blobs. jx-host writes its output lines with it, and
// blob_to_json parses its text, so that tests read blobs exactly as the tool
// writes them.
#ifndef JX_HOST_JSON_LINE_H
#define JX_HOST_JSON_LINE_H

#include <cstddef>
#include <string>

struct blob_attr;

namespace jx::host {

// Appends root as compact JSON, without a line end. Tables are objects in
// attribute order, arrays are arrays, strings and integers themselves, raw
// bytes base64; an array root is an array of its children, any other root an
// object. Invalid UTF-8 becomes U+FFFD. What is malformed, by blobmsg's own
// check: a table member that fails blobmsg_check_attr with its name required
// (no name header, an empty or cut name) is left out, and its payload is
// never read as a name; an array element that fails it is null.
// Returns the number of records: the elements of an array root, else 1.
size_t append_json(std::string &out, const blob_attr *root);

}  // namespace jx::host

#endif
