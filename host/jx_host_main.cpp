// jx-host: loads an input plugin the way the daemon does and drives it.
//   jx-host describe [PLUGIN]     name, version, attributes and options
//   jx-host run [OPTIONS]         runs senders, delivering to stdout, a file or HTTP
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "console.h"
#include "delivery_faults.h"
#include "jx_host.h"
#include "outputs.h"
#include "run_config.h"
#include "run_loop.h"
#include "stop_signal.h"

namespace {

constexpr int kExitDone = 0;
constexpr int kExitRuntime = 1;
constexpr int kExitUsage = 2;

// The plugin built next to this tool (the tool lives in host/ of the build
// tree, the plugin at its top), else the installed one (JX_INSTALLED_PLUGIN:
// absolute, or relative to the tool's folder).
std::string default_plugin_path(const char *argv0) {
    char self[PATH_MAX];
    // readlink adds no terminating NUL, so the string is built from the returned length. When it
    // fails, n is -1 and argv0 stands in.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(argv0);
    size_t slash = path.rfind('/');
    // A path without a slash, as argv0 is when the shell found the tool through PATH, gives the
    // current folder. With /b/host/jx-host, dir is /b/host and the first candidate is
    // /b/host/../jx_input_opcua.so.
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string built = dir + "/../jx_input_opcua.so";
    // Tests existence only: a built plugin that is there but does not load is reported as an error
    // later, and the installed one is not tried in its place.
    if (access(built.c_str(), F_OK) == 0) return built;
    const char *installed = JX_INSTALLED_PLUGIN;
    return installed[0] == '/' ? installed : dir + "/" + installed;
}

// Takes the JSON from jxh::describe and relies on its shape: a const operator[] has no defined
// result for a missing key, so optional keys are tested with contains() first.
void print_describe(const nlohmann::ordered_json &d) {
    std::cout << d["name"].get<std::string>() << " " << d["version"].get<std::string>() << "\n"
              << "  " << d["description"].get<std::string>() << "\n\nAttributes:\n";
    for (const auto &a : d["attributes"]) {
        // printf and std::cout are mixed here, and their lines keep their order only while the
        // streams stay synchronised with stdio, which is the default. The widths pad short names;
        // longer ones are not cut but push the columns to the right.
        std::printf("  %-14s %-7s %s\n", a["name"].get<std::string>().c_str(),
                    a["type"].get<std::string>().c_str(), a["description"].get<std::string>().c_str());
    }
    std::cout << "\nOptions:\n";
    for (const auto &o : d["options"]) {
        std::cout << "  " << o["name"].get<std::string>() << " (" << o["type"].get<std::string>();
        if (o.contains("element_type")) std::cout << " of " << o["element_type"].get<std::string>();
        // dump() prints the default as JSON, so a text shows its quotes and an empty text is still
        // visible as "".
        std::cout << ")\n    " << o["description"].get<std::string>() << "\n    default: " << o["default"].dump();
        // Only min is tested, so a descriptor entry with min must have max as well.
        if (o.contains("min")) std::cout << ", bounds: " << o["min"].dump() << ".." << o["max"].dump();
        if (o.contains("choices")) {
            std::cout << ", choices:";
            for (const auto &c : o["choices"])
                std::cout << " " << c["value"].get<std::string>() << " (" << c["label"].get<std::string>()
                          << ", " << c["number"].dump() << ")";
        }
        std::cout << "\n";
    }
}

int describe_command(const std::string &plugin_path, bool as_json) {
    // Set before loading, so that lines logged from level 0 up during the load already reach
    // stderr.
    jxh::log_set_stderr_level(0);
    std::string error;
    const jxh::Plugin *plugin = jxh::load_plugin(plugin_path, &error);
    if (!plugin) {
        std::cerr << "jx-host: " << error << "\n";
        return kExitRuntime;
    }
    nlohmann::ordered_json d = jxh::describe(*plugin->desc);
    if (as_json)
        std::cout << d.dump(2) << "\n";
    else
        print_describe(d);
    return kExitDone;
}

// CLI11 writes the parsed values straight into these fields, so the initial values are the
// defaults of the command line.
struct RunArgs {
    std::string sender = "jx-host";
    std::vector<std::string> options;
    std::string config;
    // Also the fallback for each sender of a --config file that names no output of its own.
    std::string output = "-";
    jxh::RunSettings loop;
    jxh::FaultSettings faults;
    jxh::OutputSettings out;
    int log_level = 1;
    bool no_progress = false;
    bool debug_blobs = false;
    bool check = false;
};

const char kRunFooter[] = R"(Output: one JSON line per delivered blob: an array of records, or one object
per record with -o opcua_object=true; binary attributes (data, bdate) as base64.
A file is appended to and fsync'ed before a delivery counts; HTTP POSTs each
line as application/json and counts a 2xx answer as delivered.

Config file (--config): {"senders": [{"id": "a", "output": "a.jsonl",
  "options": {"opcua_db": "x.db", "opcua_filter": "name",
              "opcua_filter_name": ["temp%", "flow"], "opcua_segments": 100}}]}

Drain mode (default) stops when a call hands over nothing; --follow polls every
--interval ms until SIGINT or SIGTERM. A call that hands over nothing and logs
an error (level 4 or more) is a failed collection: it ends a drain with exit
code 1, a follow run tries again at the next poll.

Exit codes: 0 done, 1 runtime failure (the database cannot be opened, a drain
that keeps failing to deliver, a drain stopped by a signal), 2 usage or
configuration error (nothing has been read).)";

// The options keep references to a and plugin_path, so both must outlive app.parse(). plugin_path
// is shared with the describe subcommand, and whichever subcommand is given sets it.
void add_run_options(CLI::App *run, RunArgs &a, std::string &plugin_path) {
    run->add_option("--plugin", plugin_path, "Plugin to load (default: the one built next to jx-host)");
    auto *sender = run->add_option("--sender", a.sender, "Sender id: names the sender's progress in sent_id_table")
                       ->capture_default_str();
    // A vector option would otherwise swallow the arguments that follow it; this way each -o takes
    // exactly one NAME=VALUE.
    auto *option = run->add_option("-o,--option", a.options,
                                   "Plugin option NAME=VALUE; repeat it, a list option also takes a,b,c")
                       ->allow_extra_args(false);
    // Giving --config together with --sender or -o is a parse error and ends with exit code 2. The
    // default sender id does not count as given.
    run->add_option("--config", a.config, "JSON file with several senders (see below)")
        ->excludes(sender)
        ->excludes(option);
    run->add_option("--output", a.output, "Where deliveries go: - (stdout), FILE or http://...")->capture_default_str();
    run->add_flag("--follow", a.loop.follow, "Keep polling until SIGINT/SIGTERM instead of draining");
    // The upper bound, 86400000 ms, is 24 hours. 0 is accepted and means no pause.
    run->add_option("--interval", a.loop.interval_ms, "Poll interval in ms; in a drain the pause after a failure")
        ->check(CLI::Range(int64_t{0}, int64_t{86400000}))
        ->capture_default_str();
    run->add_option("--max-records", a.loop.max_records, "Stop a sender once this many records are delivered (0: no bound)");
    run->add_option("--max-calls", a.loop.max_calls, "Stop a sender after this many routine calls (0: no bound)");
    run->add_option("--max-failures", a.loop.max_failures,
                    "Drain mode: give up after this many failed deliveries in a row (0: never)")
        ->capture_default_str();
    run->add_option("--fail-every", a.faults.fail_every, "Simulate a failure of every Nth delivery attempt");
    run->add_option("--fail-probability", a.faults.probability, "Simulate failures with this probability")
        ->check(CLI::Range(0.0, 1.0));
    run->add_option("--seed", a.faults.seed, "Seed of --fail-probability")->capture_default_str();
    run->add_option("--http-timeout", a.out.http_timeout_ms, "HTTP output: timeout of one POST in ms")
        ->check(CLI::Range(1L, 3600000L))
        ->capture_default_str();
    run->add_option("--log-level", a.log_level, "Show log lines of this level and above (0 progress .. 5 fatal)")
        ->capture_default_str();
    run->add_flag("--no-progress", a.no_progress, "No progress line, even when stderr is a terminal");
    run->add_flag("--summary", a.loop.summary, "Print one line per sender at the end: records, deliveries, calls");
    run->add_flag("--debug-blobs", a.debug_blobs, "Print each blob the plugin hands over (jx_debug_blob)");
    run->add_flag("--check", a.check, "Check the configuration and exit without running");
    run->footer(kRunFooter);
}

int usage_error(const std::string &error) {
    std::cerr << "jx-host: " << error << "\n";
    return kExitUsage;
}

// Works from cheap checks to lasting effects: texts of the configuration, then the plugin and its
// options, then the outputs, then the run. Mistakes in the configuration give exit code 2; a
// plugin that does not load or an output that does not open gives 1.
int run_command(RunArgs &a, const std::string &plugin_path) {
    std::string error;
    std::vector<jxh::SenderConfig> configs;
    if (!a.config.empty()) {
        if (!jxh::load_config(a.config, &configs, &error)) return usage_error(error);
    } else {
        // Reached with an explicit empty --sender, since leaving the option out keeps the default
        // id.
        if (a.sender.empty()) return usage_error("--sender: give a non-empty id");
        jxh::SenderConfig c;
        c.id = a.sender;
        for (const std::string &arg : a.options) {
            jxh::OptionValue v;
            if (!jxh::parse_option_arg(arg, &v, &error)) return usage_error(error);
            c.options.push_back(std::move(v));
        }
        configs.push_back(std::move(c));
    }
    // Fills in the missing outputs and checks only the form of each destination; nothing is opened
    // yet, and kind is not used further. A sender with a position in the config file has it put
    // before the error.
    for (jxh::SenderConfig &c : configs) {
        if (c.output.empty()) c.output = a.output;
        jxh::OutputKind kind;
        if (!jxh::output_kind(c.output, &kind, &error))
            return usage_error((c.where.empty() ? "" : c.where + ": ") + error);
    }

    jxh::Console console(a.log_level, !a.no_progress && isatty(STDERR_FILENO));
    jxh::debug_set_blobs(a.debug_blobs);
    // Loaded once: the instances of all senders are made from this one plugin.
    const jxh::Plugin *plugin = jxh::load_plugin(plugin_path, &error);
    if (!plugin) {
        console.say("jx-host: " + error);
        return kExitRuntime;
    }
    // Filled in the order of configs, because the outputs are matched to the senders by index
    // further down.
    std::vector<jxh::SenderRun> senders;
    for (const jxh::SenderConfig &c : configs) {
        jxh::SenderRun s;
        s.id = c.id;
        s.instance = std::make_unique<jxh::Instance>(*plugin, c.id);
        // Still a usage error although the plugin is already loaded: the option values can only be
        // judged against a plugin instance.
        if (!jxh::configure(*s.instance, c, &error)) return usage_error(error);
        senders.push_back(std::move(s));
    }
    // Must stay ahead of open_output(), which creates a missing file and cuts a partial last line
    // off an existing one; a check leaves the output files as they were.
    if (a.check) {
        console.say("jx-host: configuration is valid: " + std::to_string(senders.size()) + " sender(s)");
        return kExitDone;
    }
    // Senders are opened one by one, and the first failure ends the command before any sender has
    // run. Files opened for earlier senders may already have been created by then.
    for (size_t i = 0; i < senders.size(); i++) {
        std::unique_ptr<jxh::Output> out = jxh::open_output(configs[i].output, a.out, &error);
        if (!out) {
            console.say("jx-host: " + error);
            return kExitRuntime;
        }
        // The wrapper takes ownership of the real output and stands in its place, so the run loop
        // handles both alike.
        if (a.faults.any()) out = std::make_unique<jxh::FaultyOutput>(std::move(out), a.faults);
        senders[i].output = std::move(out);
    }
    // Comes after the set-up and before the first delivery, so that the run loop and the outputs
    // can notice a stop request.
    jxh::stop_signals_install();
    return jxh::run_senders(senders, a.loop, console);
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"Host stand-in for input plugins: loads a plugin the way the daemon does"};
    app.require_subcommand(1);

    // Worked out before parsing, so that a path on the command line simply overwrites it.
    std::string plugin_path = default_plugin_path(argv[0]);
    bool as_json = false;
    CLI::App *describe = app.add_subcommand("describe", "Print the plugin's descriptor");
    describe->add_option("plugin", plugin_path, "Plugin to load (default: the one built next to jx-host)");
    describe->add_flag("--json", as_json, "Print the descriptor as JSON");

    RunArgs run_args;
    CLI::App *run = app.add_subcommand("run", "Run senders: collect from the plugin and deliver what it hands over");
    add_run_options(run, run_args, plugin_path);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // app.exit() prints the help or the error text. It returns 0 for --help, while CLI11's
        // various error codes are all folded into 2 to match the documented exit codes.
        int code = app.exit(e);
        return code == 0 ? kExitDone : kExitUsage;
    }
    // Exactly one subcommand is required, so if it was not describe it was run.
    if (describe->parsed()) return describe_command(plugin_path, as_json);
    return run_command(run_args, plugin_path);
}
