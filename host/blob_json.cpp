// Blobs as JSON documents for tests, and jx_debug_blob: both through the one
// renderer of json_line.cpp.
#include <atomic>
#include <cstdio>

#include "json_line.h"
#include "jx_host.h"

namespace jx::host {
namespace {

std::atomic<bool> g_debug_blobs{false};

}  // namespace

nlohmann::ordered_json blob_to_json(const blob_attr *root) {
    std::string text;
    append_json(text, root);
    return nlohmann::ordered_json::parse(text);
}

void debug_set_blobs(bool on) { g_debug_blobs = on; }

}  // namespace jx::host

extern "C" void jx_debug_blob(const char *function, int line, struct blob_attr *head) {
    if (!jx::host::g_debug_blobs || !head) return;
    std::string text;
    jx::host::append_json(text, head);
    std::fprintf(stderr, "debug %s:%d %s\n", function ? function : "?", line, text.c_str());
}
