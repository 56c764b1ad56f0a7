// The host stand-in: the least of the data-forwarding daemon that a plugin
// needs, as a library that test programs, benchmarks and the jx-host tool
// link. Executables that link its objects must export their symbols (CMake
// ENABLE_EXPORTS), so that a loaded plugin resolves _log and the other host
// functions from the process; linked as libjx_host.so (installed for plugin
// authors' tests) it needs nothing of the kind.
//
// Everything here runs on the caller's thread; the plugin's callbacks are
// driven synchronously.
#ifndef JX_HOST_H
#define JX_HOST_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "jx_plugin.h"

namespace jx::host {

// ---- Log ------------------------------------------------------------------

struct LogLine {
    int level;
    std::string text;  // formatted, with its trailing newline
    bool operator==(const LogLine &o) const { return level == o.level && text == o.text; }
};

// Lines whose level is at least min_level are written to stderr as
// "<level> text"; pass kLogQuiet to write none. Default: 0 (everything).
constexpr int kLogQuiet = 1000;
void log_set_stderr_level(int min_level);

// While capture is on (the default), every line of at least the capture
// level (default 0) is also kept in memory. A line that is neither written
// nor kept is not formatted.
void log_set_capture(bool on);
void log_set_capture_level(int min_level);
std::vector<LogLine> log_take();  // the captured lines, oldest first; clears them
void log_clear();

// When set, each blob handed over with jx_plugin_set_data, and each one the
// plugin passes to jx_debug_blob, is rendered as JSON to stderr; a blob the
// plugin passes to jx_debug_blob right after handing it over shows once.
void debug_set_blobs(bool on);

// ---- Plugins ----------------------------------------------------------------

struct Plugin {
    std::string path;
    void *handle = nullptr;
    jx_plugin *desc = nullptr;
};

// Loads a plugin the way the daemon does: dlopen, then take the descriptor
// that its constructor registered. Null with *error set on failure. Loaded
// plugins stay loaded for the life of the process.
const Plugin *load_plugin(const std::string &path, std::string *error);

// Number of jx_register_plugin calls seen so far.
int registration_count();

// The option of that name in an option block, or null (also for a null
// block): the descriptor's defaults, or an instance's copy.
jx_option *find_option(jx_option_block *block, const std::string &name);
// The option of that name in the plugin's descriptor, or null.
const jx_option *find_option(const jx_plugin &plugin, const std::string &name);

// What an option accepts, in words: "an integer from 1 to 512",
// "one of: all, name", ...
std::string option_accepts(const jx_option &option);

// The descriptor as a JSON document: name, version, attributes, options.
nlohmann::ordered_json describe(const jx_plugin &plugin);

// ---- Instances --------------------------------------------------------------

class Instance {
  public:
    Instance(const Plugin &plugin, std::string sender_id);
    ~Instance();
    Instance(const Instance &) = delete;
    Instance &operator=(const Instance &) = delete;

    // Sets an option from its text form, checked against the option table:
    // type, bounds, choices. A list option gains the elements of "a,b,c"
    // (blanks beside the commas dropped) at each call.
    // False with *error set (one line naming the option and what it accepts).
    bool set(const std::string &name, const std::string &value, std::string *error);
    // Replaces a list option's elements.
    bool set_list(const std::string &name, const std::vector<std::string> &values, std::string *error);

    // The elements a list option holds; empty for any other name.
    std::vector<std::string> list(const std::string &name);

    int format();
    int routine();
    void status(int status);
    int teardown();

    // What the plugin did against the contract of jx_plugin.h that a host
    // can see: a blob whose root holds unnamed members (or, as an array,
    // something other than tables), an empty blob, result 2 with nothing
    // handed over, result 1 after a blob was handed over. One line for each
    // kind, the first time this instance shows it; taken lines are cleared.
    std::vector<std::string> take_contract_warnings();

    jx_instance *raw() { return &inst_; }
    void *priv() { return inst_.priv; }
    const jx_plugin &plugin() const { return *plugin_.desc; }

    // Each blob handed over with jx_plugin_set_data: a copy of its root
    // attribute's bytes. With a sink set, blobs go to the sink instead.
    std::vector<std::vector<uint8_t>> delivered;
    std::function<void(const blob_attr *)> sink;

    // Called by the host function jx_plugin_set_data.
    void take(const blob_attr *head);

  private:
    jx_option *option(const std::string &name, std::string *error);
    void rebuild_list(size_t index);
    void note(unsigned kind, std::string text);
    void check_shape(const blob_attr *head);

    const Plugin &plugin_;
    std::string sender_id_;
    jx_instance inst_{};
    std::vector<std::string> texts_;               // per option: text values
    std::vector<std::vector<std::string>> lists_;  // per option: list elements
    std::vector<void *> list_bufs_;                // per option: struct blob_buf *
    size_t call_blobs_ = 0;                        // blobs handed over in the current routine call
    unsigned noted_ = 0;                           // the kinds of contract warning given
    std::vector<std::string> contract_warnings_;   // not yet taken
};

// ---- Blobs ------------------------------------------------------------------

// A blob as JSON: tables as objects (attribute order kept), arrays as arrays,
// strings and integers as themselves, booleans as true/false, raw bytes
// (unspecified type) as base64 text. The root is rendered by its own type: an
// array root as an array of its children, any other as an object. Parsed
// from the text of jx-host's own renderer (json_line.h), with its rule for
// malformed attributes.
nlohmann::ordered_json blob_to_json(const blob_attr *root);

std::string base64(const uint8_t *data, size_t len);

// Formats of the date attributes, in UTC.
std::string format_date(int64_t time);      // "DD/MM/YYYY HH:MM:SS"
std::string format_iso_8601(int64_t time);  // "YYYY-MM-DDTHH:MM:SSZ"

}  // namespace jx::host

#endif
