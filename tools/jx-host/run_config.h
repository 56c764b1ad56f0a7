// The senders jx-host runs: from the command line (one sender) or from a
// JSON config file (several), and how their option values reach an instance.
//
// Config file:
//   {"senders": [{"id": "a", "options": {"opcua_db": "x.db", "opcua_segments": 100,
//                                        "opcua_filter_name": ["temp%", "flow"]},
//                 "output": "a.jsonl"}]}
// "options" values are strings, numbers, booleans, or arrays of strings for
// list options; "output" is optional (default: --output). A key given twice,
// a text holding a NUL character and nesting deeper than the format needs
// are errors.
#ifndef JX_HOST_RUN_CONFIG_H
#define JX_HOST_RUN_CONFIG_H

#include <memory>
#include <string>
#include <vector>

#include "jx_host.h"
#include "outputs.h"
#include "plugin_profile.h"

namespace jx::host {

struct OptionValue {
    std::string name;
    std::string text;               // set from its text form ...
    std::vector<std::string> list;  // ... or, when is_list, as these elements
    bool is_list = false;
};

// A configured sender: what the command line or a config file gives (the
// first five), then what a run or a check opens for it.
struct Sender {
    std::string id;
    std::vector<OptionValue> options;  // applied in order
    std::string output;                // where deliveries go; empty: the default output
    std::string where;                 // names the sender in messages
    std::string base_dir;              // relative paths resolve here; empty: the working folder

    std::unique_ptr<Instance> instance;
    std::unique_ptr<Output> opened;   // the output, open for a run
    std::string output_name;          // the output as the operator gave it, for messages
    bool output_on_terminal = false;  // stdout, on the terminal the progress line is drawn on
    // The database, for the causes of failed collections and the progress
    // line; empty when the plugin has no database option.
    std::string db_path;
    bool db_default = false;  // the option was left at its default
    PluginProfile profile;
    NameFilter filter;  // the sender's name filter, for what waits
};

// Containers nested deeper than this are refused; the format needs 5.
constexpr size_t kConfigMaxDepth = 16;

// "NAME=VALUE" from -o. False with *error set.
bool parse_option_arg(const std::string &arg, OptionValue *out, std::string *error);

// Reads a config file. False with a one-line *error (file, place, problem).
// base_dir of each sender is the file's folder.
bool load_config(const std::string &path, std::vector<Sender> *senders, std::string *error);

// A path from the config file as the tools open it: relative ones against
// base_dir.
std::string resolve_path(const std::string &base_dir, const std::string &path);

// A config file's relative paths, against its folder: the sender's output
// file and its database (the profile's database option).
void resolve_config_paths(Sender &sender, const PluginProfile &profile);

// Sets every option of the sender on the instance, each checked against the
// plugin's option table. False with *error naming the sender and the option.
bool configure(Instance &instance, const Sender &sender, std::string *error);

// The value given for an option, or null when the sender leaves it at the
// default.
const OptionValue *given_option(const Sender &sender, const std::string &name);

}  // namespace jx::host

#endif
