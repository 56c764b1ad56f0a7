// --debug-blobs: the blobs a plugin hands over, rendered on stderr.
#ifndef JX_HOST_DEBUG_BLOBS_H
#define JX_HOST_DEBUG_BLOBS_H

struct blob_attr;

namespace jx::host {

// Called by jx_plugin_set_data for each blob handed over: when debug output
// is on, writes "debug handed over by sender 'ID' JSON" and remembers the
// blob, so that the plugin's own jx_debug_blob of the same bytes right after
// does not show it twice.
void debug_handed_over(const char *sender_id, const blob_attr *head);

}  // namespace jx::host

#endif
