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

#include <string>
#include <vector>

#include "jx_host.h"

namespace jx::host {

struct OptionValue {
    std::string name;
    std::string text;               // set from its text form ...
    std::vector<std::string> list;  // ... or, when is_list, as these elements
    bool is_list = false;
};

struct SenderConfig {
    std::string id;
    std::vector<OptionValue> options;  // applied in order
    std::string output;                // empty: the default output
    std::string where;                 // names the sender in messages
    std::string base_dir;              // relative paths resolve here; empty: the working folder
};

// Containers nested deeper than this are refused; the format needs 5.
constexpr size_t kConfigMaxDepth = 16;

// "NAME=VALUE" from -o. False with *error set.
bool parse_option_arg(const std::string &arg, OptionValue *out, std::string *error);

// Reads a config file. False with a one-line *error (file, place, problem).
// base_dir of each sender is the file's folder.
bool load_config(const std::string &path, std::vector<SenderConfig> *senders, std::string *error);

// A path from the config file as the tools open it: relative ones against
// base_dir.
std::string resolve_path(const std::string &base_dir, const std::string &path);

// Sets every option of the sender on the instance, each checked against the
// plugin's option table. False with *error naming the sender and the option.
bool configure(Instance &instance, const SenderConfig &sender, std::string *error);

// The value given for an option, or null when the sender leaves it at the
// default.
const OptionValue *given_option(const SenderConfig &sender, const std::string &name);

}  // namespace jx::host

#endif
