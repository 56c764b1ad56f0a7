// Reading and binding the values of a filter list: the walk over its
// children and the typed bind of one child, shared by both filter binders.
//
// Filter lists come from outside (a host's configuration, another plugin),
// so the walk trusts nothing but the list's own length, and a child's value
// is read only after the child has passed libubox's attribute check against
// the bytes that remain in the list.
#ifndef JX_QUERY_FILTER_VALUE_H
#define JX_QUERY_FILTER_VALUE_H

#include <stddef.h>
#include <stdint.h>

#include <sqlite3.h>

extern "C" {
#include <libubox/blob.h>
}

namespace jx::query {

// Payload bytes of a filter list: 0 for a null list and for one whose
// stored length is shorter than its own header (its payload length would
// wrap around).
size_t filter_list_len(const blob_attr *list);

// Visits the children of list in storage order by the rule of
// blob_for_each_attr: the walk ends at the end of the payload or at the
// first child whose padded length is under 4 or passes what remains.
// visit(child, avail) gets the bytes left in the list from the child's
// start; the child's 4-byte header always lies inside them.
template <typename Visit>
void for_each_filter_child(const blob_attr *list, Visit visit) {
    size_t rem = filter_list_len(list);
    if (rem == 0) return;
    blob_attr *pos = static_cast<blob_attr *>(blob_data(list));
    while (rem >= sizeof(blob_attr)) {
        size_t pad = blob_pad_len(pos);
        if (pad < sizeof(blob_attr) || pad > rem) break;
        visit(pos, rem);
        rem -= pad;
        pos = blob_next(pos);
    }
}

// Binds the value of child, a child of blob type `type` with `avail` bytes
// left in its list, to parameter `param` of stmt: strings as text (SQLite
// copies it), INT64, INT32 and INT16 (big-endian, signed) as integers.
// Logs at level 4 "Wrong filter type\n" for any other type, and "Error
// preparing statement\n" for a child that fails the check (nothing read,
// nothing bound) or a bind that SQLite refuses (out of memory, say). True
// when the value was bound.
bool bind_filter_value(sqlite3_stmt *stmt, int64_t param, blob_attr *child, size_t avail, unsigned type);

// jx_bind_query_ext, telling whether every child of the wanted type was
// bound. A value left unbound is NULL, which no LIKE test matches: a caller
// that filters records by the list must not go on as if it were bound.
bool bind_filter_list(blob_attr *list, sqlite3_stmt *stmt, int32_t first, int wanted_type);

}  // namespace jx::query

#endif
