// jx-host run: from the command line's settings to running senders (or to
// checking them with --check).
#ifndef JX_HOST_RUN_COMMAND_H
#define JX_HOST_RUN_COMMAND_H

#include <string>
#include <vector>

#include "delivery_faults.h"
#include "jx_host.h"
#include "outputs.h"
#include "plugin_profile.h"
#include "run_config.h"
#include "run_loop.h"

namespace jx::host {

struct RunArgs {
    std::string sender = "jx-host";
    std::vector<std::string> options;
    std::string config;
    std::string output = "-";
    RunSettings loop;
    FaultSettings faults;
    OutputSettings out;
    int log_level = JX_LOG_NOTICE;
    bool no_progress = false;
    bool debug_blobs = false;
    bool check = false;
    std::string summary_json;  // where the run's JSON summary goes ("-": stdout); empty: none
};

int run_command(const RunArgs &args, const std::string &plugin_path);

// Loads the plugin for a command. Null with *error set, one line, with a
// hint when the path has no '/' (dlopen then searches the library path,
// not the working folder).
const Plugin *load_plugin_for_command(const std::string &path, std::string *error);

// Makes the sender's instance of the plugin from its options (a config
// file's paths taken from the file's folder) and reads its database path
// and name filter from it. False with *error set when an option is refused.
bool set_up_sender(Sender &sender, const Plugin &plugin, const PluginProfile &profile, std::string *error);

// The sender's name filter, from its options.
NameFilter name_filter(Instance &instance, const PluginProfile &profile);

// One line for each filter setting that cannot work as meant: patterns
// given while the filter is off, the filter on without patterns, a pattern
// with a blank at an end or a '*' or '?'.
std::vector<std::string> filter_warnings(Instance &instance, const PluginProfile &profile);

// Whether the sender's name filter is on with patterns: then it delivers
// no record whose name is NULL, plain or inverted.
bool name_filter_on(Instance &instance, const PluginProfile &profile);

}  // namespace jx::host

#endif
