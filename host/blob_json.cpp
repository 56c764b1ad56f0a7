// Blobs as JSON documents for tests, and jx_debug_blob: both through the one
// renderer of json_line.cpp.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "jx_blobmsg.h"

#include "debug_blobs.h"
#include "json_line.h"
#include "jx_host.h"
#include "message_text.h"

namespace jx::host {
namespace {

std::atomic<bool> g_debug_blobs{false};

// The last blob handed over while debug output is on: its place and bytes.
struct Shown {
    const blob_attr *head = nullptr;
    std::vector<uint8_t> bytes;
};
Shown &last_shown() {
    static Shown s;
    return s;
}

// The address and the bytes must both match, so a blob rebuilt at the same address is shown again.
// The kept address is only compared, never read through, so the earlier blob may be gone by now.
// Sizes are compared before memcmp, which keeps it within both buffers. The caller must rule out a
// null head.
bool same_as_last_shown(const blob_attr *head) {
    const Shown &s = last_shown();
    auto *h = const_cast<blob_attr *>(head);
    return head == s.head && blob_raw_len(h) == s.bytes.size() && std::memcmp(h, s.bytes.data(), s.bytes.size()) == 0;
}

void write_debug(const std::string &where, const blob_attr *head) {
    std::string text;
    append_json(text, head);
    std::fprintf(stderr, "debug %s %s\n", where.c_str(), text.c_str());
}

}  // namespace

void debug_handed_over(const char *sender_id, const blob_attr *head) {
    if (!g_debug_blobs || !head) return;
    write_debug("handed over by sender " + in_quotes(sender_id ? sender_id : ""), head);
    Shown &s = last_shown();
    // The bytes are copied, header included, because the buffer may change before jx_debug_blob
    // compares against it.
    const auto *bytes = reinterpret_cast<const uint8_t *>(head);
    s.head = head;
    s.bytes.assign(bytes, bytes + blob_raw_len(const_cast<blob_attr *>(head)));
}

nlohmann::ordered_json blob_to_json(const blob_attr *root) {
    std::string text;
    append_json(text, root);
    // ordered_json keeps members in the order of the rendered text; parse throws if that text is
    // not valid JSON.
    return nlohmann::ordered_json::parse(text);
}

void debug_set_blobs(bool on) { g_debug_blobs = on; }

}  // namespace jx::host

extern "C" void jx_debug_blob(const char *function, int line, struct blob_attr *head) {
    // Printing here does not update the remembered blob, so repeated calls on a blob that was not
    // the last handed over print each time.
    if (!jx::host::g_debug_blobs || !head || jx::host::same_as_last_shown(head)) return;
    jx::host::write_debug(std::string(function ? function : "?") + ":" + std::to_string(line), head);
}
