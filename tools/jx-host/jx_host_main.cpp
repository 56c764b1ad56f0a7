// jx-host: loads an input plugin the way the daemon does and drives it.
//   jx-host describe [PLUGIN]     name, version, attributes and options
//   jx-host run [OPTIONS]         runs senders, delivering to stdout, a file or HTTP
//   jx-host senders --db FILE     each sender's progress; --set SENDER=ID sets one
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "cli_checks.h"
#include "console.h"
#include "exit_codes.h"
#include "jx_host.h"
#include "paths.h"
#include "run_command.h"
#include "senders_command.h"

namespace {

using jx::host::kExitDone;
using jx::host::kExitUsage;

// The plugin built next to this tool (the tool lives in host/ of the build
// tree, the plugin at its top), else the installed one (JX_INSTALLED_PLUGIN:
// absolute, or relative to the tool's folder).
std::string default_plugin_path(const char *argv0) {
    // readlink gives a length and writes no ending NUL, so the string is built from n. When it
    // fails (-1) or gives 0, argv[0] stands in for the path.
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string path = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(argv0);
    std::string dir = jx::host::folder_of(path);
    std::string built = dir + "/../jx_input_opcua.so";
    // F_OK asks only whether the file exists; one that exists but cannot be loaded is still
    // chosen, and the command that loads it reports the failure.
    if (access(built.c_str(), F_OK) == 0) return built;
    const char *installed = JX_INSTALLED_PLUGIN;
    // With the tool in /usr/bin, "../lib/x.so" becomes /usr/bin/../lib/x.so, while a path that
    // starts with '/' is taken as it stands. Nothing is tested here, so a missing file shows only
    // when the plugin is loaded.
    return installed[0] == '/' ? installed : dir + "/" + installed;
}

// Prints the JSON that describe() built as text. d is const, and operator[] on a const JSON object
// must not be given an absent key: name, version, description, attributes and options have to be
// there, and keys that an option may lack are asked for with contains() first.
void print_describe(const nlohmann::ordered_json &d) {
    std::cout << d["name"].get<std::string>() << " " << d["version"].get<std::string>() << "\n"
              << "  " << d["description"].get<std::string>() << "\n\nAttributes:\n";
    for (const auto &a : d["attributes"]) {
        // Mixing printf with std::cout keeps its order as long as the two streams stay
        // synchronized, the default. The widths 14 and 7 only pad: a longer name shifts its row
        // and is not cut.
        std::printf("  %-14s %-7s %s\n", a["name"].get<std::string>().c_str(), a["type"].get<std::string>().c_str(),
                    a["description"].get<std::string>().c_str());
    }
    std::cout << "\nOptions:\n";
    for (const auto &o : d["options"]) {
        std::cout << "  " << o["name"].get<std::string>() << " (" << o["type"].get<std::string>();
        if (o.contains("element_type")) std::cout << " of " << o["element_type"].get<std::string>();
        // dump() writes the default as JSON, so a string keeps its quotes and an empty list shows
        // as []; that way an empty string can still be seen.
        std::cout << ")\n    " << o["description"].get<std::string>() << "\n    default: " << o["default"].dump();
        // min alone is asked for, and max is then read without a test: an option has to carry both
        // bounds or neither.
        if (o.contains("min")) std::cout << ", bounds: " << o["min"].dump() << ".." << o["max"].dump();
        if (o.contains("choices")) {
            std::cout << ", choices:";
            // Each choice needs a value, a label and a number; value and label must be strings, or
            // get throws, while dump() takes whatever number holds.
            for (const auto &c : o["choices"])
                std::cout << " " << c["value"].get<std::string>() << " (" << c["label"].get<std::string>() << ", "
                          << c["number"].dump() << ")";
        }
        std::cout << "\n";
    }
}

// Loads the plugin only to read its descriptor; no sender runs. A plugin that does not load counts
// as a usage error (2), not as a runtime failure (1).
int describe_command(const std::string &plugin_path, bool as_json) {
    // Set ahead of the load, so that lines logged while the plugin loads already come under this
    // level. Progress is level 0, the lowest that --log-level names.
    jx::host::log_set_stderr_level(JX_LOG_PROGRESS);
    std::string error;
    const jx::host::Plugin *plugin = jx::host::load_plugin_for_command(plugin_path, &error);
    if (!plugin) {
        jx::host::print_error("jx-host: " + error);
        return kExitUsage;
    }
    // Both forms of output come from this one object, so a field added to describe() shows up with
    // --json at once, but in the text form only when print_describe prints it too.
    nlohmann::ordered_json d = jx::host::describe(*plugin->desc);
    if (as_json)
        std::cout << d.dump(2) << "\n";
    else
        print_describe(d);
    return kExitDone;
}

// A raw string: line breaks and blanks appear in the help as they stand here, and a closing
// parenthesis followed by a double quote would end it early. It repeats facts that code elsewhere
// decides, so the two must be changed together; 130 and 143, for one, are kExitSignalBase (128)
// plus 2 for SIGINT and plus 15 for SIGTERM.
const char kRunFooter[] = R"(A value that starts with '-' is written --sender=-x; "--sender --check" is an
error, not a sender named --check.

Output: one JSON line per delivered blob: an array of records, or one object
per record with -o opcua_object=true; binary attributes (data, bdate) as base64.
A file is appended to and fsync'ed before a delivery counts; HTTP POSTs each
line as application/json and counts a 2xx answer as delivered.

Filter: -o opcua_filter=name -o opcua_filter_name=temp%,flow delivers the
records whose name matches one of the patterns (opcua_filter_invert=true: none
of them). Patterns are SQL LIKE patterns: % matches any text, _ one character,
and letters match case-insensitively for ASCII only. In "temp%, flow" the
blanks beside the comma are dropped; a pattern that still starts or ends with a
blank, or holds * or ?, is warned about. --check also names each pattern that
matches no name among the newest records.

MQTT: mqtt://[USER@]HOST[:PORT]/TOPIC[?PARAMS], mqtts:// over TLS; {sender} in
the topic and in client_id is the sender's id. PARAMS, joined by &:
  qos=0|1|2          default 1: a delivery counts on PUBACK (2: PUBCOMP)
  protocol=5|3.1.1   default: MQTT 5, and 3.1.1 once when the broker refuses 5
  keepalive=SECONDS  a ping after that long idle, 5 to 65535, 0 none (default 60)
  client_id=ID       default: none, the broker assigns one
The password never goes in the URL: --mqtt-password-file or JX_MQTT_PASSWORD.

Config file (--config): {"senders": [{"id": "a", "output": "a.jsonl",
  "options": {"opcua_db": "x.db", "opcua_filter": "name",
              "opcua_filter_name": ["temp%", "flow"], "opcua_segments": 100}}]}
Relative paths in it (output files, opcua_db) are taken from the file's folder.

Drain mode (default) stops when a call hands over nothing; --follow polls every
--interval ms until SIGINT or SIGTERM (a poll that finds nothing waits at least
10 ms). A call that hands over nothing and logs an error (level 4 or more) is a
failed collection: it ends a drain, a follow run tries again at the next poll.
The OPC UA plugin's table reset and replaced database are events, counted in
the summary: they fail nothing. A read that stops at an error (a damaged page)
after some records hands those over and is counted as an interrupted read; the
next call meets the error first and fails. One run per sender and database: a second one
is refused.

Exit codes: 0 done (a follow run stopped by SIGINT or SIGTERM too), 1 runtime
failure (a failed collection in a drain, a follow run in which a sender never
collected, a run that ends while saving progress fails, a drain that keeps
failing to deliver, an output that closes), 2 usage or configuration error
(nothing has been read; --check: a check failed), 130 / 143 a drain stopped by
SIGINT / SIGTERM.)";

// Ties each option to a field of a or to plugin_path by reference: parsing writes straight into
// them, so both must live until the parse is over. An option not given leaves its field alone,
// which makes the values set before this call the defaults; capture_default_str reads them at the
// moment it is called.
void add_run_options(CLI::App *run, jx::host::RunArgs &a, std::string &plugin_path) {
    run->add_option("--plugin", plugin_path, "plugin to load (default: the one built next to jx-host)")
        ->option_text(" FILE");
    // The pointers to this option and to -o are kept for --config below, which excludes both. Only
    // an option given on the command line counts there, so the default sender id does not clash
    // with --config.
    auto *sender = run->add_option("--sender", a.sender, "sender id: names the sender's progress in sent_id_table")
                       ->option_text(" ID")
                       ->capture_default_str();
    // An option that fills a list would otherwise take each word that follows it. With
    // allow_extra_args(false) one -o takes one value, so "-o a=1 b=2" leaves b=2 over as an
    // unexpected word instead of a second option.
    auto *option =
        run->add_option(
               "-o,--option", a.options,
               "plugin option; repeat it; a list option also takes a,b,c (the blanks beside commas are dropped)")
            ->allow_extra_args(false)
            ->option_text(" NAME=VALUE");
    run->add_option("--config", a.config, "JSON file of several senders, in place of --sender and -o (see below)")
        ->option_text(" FILE")
        ->excludes(sender)
        ->excludes(option);
    run->add_option("--output", a.output,
                    "where deliveries go: - (stdout), a file, an http:// URL or "
                    "mqtt://[USER@]HOST[:PORT]/TOPIC[?PARAMS] (see MQTT below)")
        ->option_text(" WHERE")
        ->capture_default_str();
    run->add_flag("--follow", a.loop.follow, "keep polling until SIGINT or SIGTERM instead of draining");
    // The range includes both ends; 86400000 ms is one day. The empty description keeps the
    // range's own text out of the help, where the option's text already gives the bounds.
    run->add_option("--interval", a.loop.interval_ms,
                    "poll interval, 0 to 86400000; in a drain the pause after a failure")
        ->option_text(" MS")
        ->check(CLI::Range(int64_t{0}, int64_t{86400000}).description(""))
        ->capture_default_str();
    run->add_option("--max-records", a.loop.max_records,
                    "a sender stops after the delivery that reaches N records (0: no bound)")
        ->option_text(" N")
        ->check(jx::host::whole_number());
    run->add_option("--max-calls", a.loop.max_calls, "a sender stops after N routine calls (0: no bound)")
        ->option_text(" N")
        ->check(jx::host::whole_number());
    run->add_option("--max-failures", a.loop.max_failures,
                    "a drain gives up after N failed deliveries in a row (0: never)")
        ->option_text(" N")
        ->check(jx::host::whole_number())
        ->capture_default_str();
    // FaultyOutput counts attempts, not records: with 3, attempts 3, 6 and 9 fail, retries
    // included, and with 1 each attempt fails. The count is tested before the probability, so an
    // attempt that fails here draws no random number.
    run->add_option("--fail-every", a.faults.fail_every, "simulate a failure of every Nth delivery attempt")
        ->option_text(" N")
        ->check(jx::host::whole_number());
    // The draw lies in [0, 1) and fails the attempt when it is below P. So 1 fails each attempt
    // that reaches the draw, and 0 skips the draw altogether.
    run->add_option("--fail-probability", a.faults.probability, "simulate failed deliveries with probability P, 0 to 1")
        ->option_text(" P")
        ->check(CLI::Range(0.0, 1.0).description(""));
    // The same seed and the same order of attempts give the same failures again. Without
    // --fail-probability no number is drawn, and the seed changes nothing.
    run->add_option("--seed", a.faults.seed, "seed of --fail-probability")
        ->option_text(" N")
        ->check(jx::host::whole_number())
        ->capture_default_str();
    // At least 1, so 0 cannot be used to ask for no timeout; the upper bound is one hour.
    run->add_option("--http-timeout", a.out.http_timeout_ms, "HTTP output: timeout of one POST, 1 to 3600000")
        ->option_text(" MS")
        ->check(CLI::Range(1L, 3600000L).description(""))
        ->capture_default_str();
    // In MqttClient the time is counted anew for each wait: connecting has its own deadline, and
    // so has the acknowledgement of a message.
    run->add_option("--mqtt-timeout", a.out.mqtt_timeout_ms,
                    "MQTT output: timeout of connecting and of the broker's acknowledgement, 1 to 3600000")
        ->option_text(" MS")
        ->check(CLI::Range(1L, 3600000L).description(""))
        ->capture_default_str();
    run->add_option("--mqtt-ca", a.out.mqtt_ca, "MQTT over TLS (mqtts://): CA file (default: the system's)")
        ->option_text(" FILE");
    // The library takes a certificate and a key together or neither of them; one alone makes the
    // set-up of the client fail before it connects.
    run->add_option("--mqtt-cert", a.out.mqtt_cert, "MQTT over TLS: client certificate file (with --mqtt-key)")
        ->option_text(" FILE");
    run->add_option("--mqtt-key", a.out.mqtt_key, "MQTT over TLS: client key file (with --mqtt-cert)")
        ->option_text(" FILE");
    // Takes the name of a file, not the password: the arguments of a running process can be read
    // in the process list.
    run->add_option("--mqtt-password-file", a.out.mqtt_password_file,
                    "MQTT output: file whose first line is the password of the URL's user (default: "
                    "$JX_MQTT_PASSWORD)")
        ->option_text(" FILE");
    // transform, unlike check, may replace the text before it is converted, which is how a name
    // can end up as the number that a.log_level holds.
    run->add_option("--log-level", a.log_level,
                    "show plugin log lines of this level and above: 0 progress, 1 notice, 4 error, 5 fatal "
                    "(a number or a name)")
        ->option_text(" LEVEL")
        ->transform(jx::host::log_level_value())
        ->capture_default_str();
    run->add_flag("--no-progress", a.no_progress,
                  "no progress line, even when stderr is a terminal (none either when TERM is unset or dumb)");
    run->add_flag("--summary", a.loop.summary,
                  "print one line per sender at the end: records, deliveries, calls, failures, events");
    run->add_option("--summary-json", a.summary_json,
                    "at the end, write the run's summary as JSON (- for stdout): how it ended (exit_code, "
                    "exit_reason, signal) and each sender's counts")
        ->option_text(" FILE");
    run->add_flag("--debug-blobs", a.debug_blobs, "print each blob the plugin hands over (jx_debug_blob)");
    // The pointer is kept for --connect, which needs it: --connect without --check is refused by
    // the parser, so a normal run never gets that flag.
    auto *check = run->add_flag("--check", a.check,
                                "check the configuration, outputs and databases (read-only) and exit without running");
    run->add_flag("--connect", a.out.mqtt_connect, "with --check: connect to each MQTT broker once")->needs(check);
    run->footer(kRunFooter);
}

// "jx-host help [COMMAND]": the tool's help, or a command's.
int help_command(const CLI::App &app, const std::string &topic) {
    // Without a topic the tool's own help is asked for; that is a success, as is the help of a
    // command that exists.
    if (topic.empty()) {
        std::cout << app.help();
        return kExitDone;
    }
    // The filter that accepts everything matters: without a filter the call returns only the
    // subcommands already parsed, and nothing has been parsed when main comes here.
    for (const CLI::App *c : app.get_subcommands([](const CLI::App *) { return true; })) {
        if (c->get_name() == topic && topic != "help") {
            std::cout << c->help();
            return kExitDone;
        }
    }
    // A topic that matched no command ends as a usage error (2), so a script can tell it from help
    // that was printed.
    jx::host::print_error("jx-host: help: " + jx::host::unknown_word(app, {topic}));
    return kExitUsage;
}

}  // namespace

// Declares all commands and options first, then handles what has to be seen in the raw words (no
// command, help, a flag in the place of a value), then parses and hands over to one command. Each
// path returns an exit code of exit_codes.h or, for help and version, the one CLI11 gives.
int main(int argc, char **argv) {
    CLI::App app{"Host stand-in for input plugins: loads a plugin the way the daemon does", "jx-host"};
    app.formatter(std::make_shared<jx::host::OperatorsFormatter>());
    // Demands exactly one command; the last return of main counts on it.
    app.require_subcommand(1);
    // The text is joined when compiling, so JX_VERSION has to be a string literal.
    app.set_version_flag("-V,--version", "jx-host " JX_VERSION, "print the version and exit");
    app.set_help_flag("-h,--help", "print this help and exit");

    // Set before the options are tied to it, so it holds the default when none is given. The
    // argument of describe and --plugin of run write to this same string; they cannot clash, as
    // one command is parsed.
    std::string plugin_path = default_plugin_path(argv[0]);
    bool as_json = false;
    CLI::App *describe = app.add_subcommand("describe", "Print the plugin's descriptor");
    describe->add_option("plugin", plugin_path, "plugin to load (default: the one built next to jx-host)")
        ->option_text(" FILE");
    describe->add_flag("--json", as_json, "print the descriptor as JSON");

    jx::host::RunArgs run_args;
    CLI::App *run = app.add_subcommand("run", "Run senders: collect from the plugin and deliver what it hands over");
    add_run_options(run, run_args, plugin_path);

    // Like run_args, filled by the parser through references, so it is declared in main and
    // outlives the parse.
    jx::host::SendersArgs senders_args;
    CLI::App *senders = app.add_subcommand("senders", "Show each sender's progress in a database, or set one's");
    // Not marked as required, because --config can take its place; the pointer lets --config
    // refuse the two together.
    CLI::Option *db =
        senders->add_option("--db", senders_args.db, "the database (opened read-only unless --set is given)")
            ->option_text(" FILE");
    CLI::Option *json = senders->add_flag("--json", senders_args.json, "print the senders as JSON");
    // One SENDER=ID for each --set; the flag is repeated for more. The parser lets --set and
    // --delete be given in the same call, but neither together with --config or --quick-check.
    CLI::Option *set =
        senders
            ->add_option("--set", senders_args.set,
                         "set a sender's progress (sent_id_table is made when missing): ID at most the newest "
                         "record's id, or newest (a new sender then skips the backlog); 0 delivers all again")
            ->allow_extra_args(false)
            ->option_text(" SENDER=ID");
    CLI::Option *remove =
        senders
            ->add_option("--delete", senders_args.remove,
                         "remove a sender's row from sent_id_table (its next run starts from the first record)")
            ->allow_extra_args(false)
            ->option_text(" SENDER");
    senders
        ->add_option("--table", senders_args.table,
                     "the table of the plugin's records, for what waits (default: opcua_data when there)")
        ->option_text(" NAME");
    // Takes the place of the listing, so options that shape the listing or write to the table are
    // refused beside it. An exclusion works in both directions, whichever option comes first on
    // the command line.
    senders
        ->add_flag("--quick-check", senders_args.quick_check,
                   "instead of the listing, read every page of the database with SQLite's PRAGMA quick_check "
                   "(SQLite keeps no page checksums); as slow as reading the whole file")
        ->excludes(json)
        ->excludes(set)
        ->excludes(remove);
    // Declared after the options it excludes: "--table" and "--quick-check" are looked up by name,
    // and CLI11 throws when no such option exists yet. --json is not in the list, so the senders
    // of a config file can be printed as JSON too.
    CLI::Option *config =
        senders
            ->add_option("--config", senders_args.config,
                         "in place of --db: the senders of a config file, each in its own database, and what waits "
                         "for each: for a sender with a name filter the records its filter passes (counted among the "
                         "next 100000 after its progress)")
            ->option_text(" FILE")
            ->excludes(db)
            ->excludes(set)
            ->excludes(remove)
            ->excludes("--table")
            ->excludes("--quick-check");
    // Has no default of its own: the string stays empty when the option is not given, and main
    // then fills in plugin_path.
    senders->add_option("--plugin", senders_args.plugin, "with --config: the plugin that reads its options")
        ->option_text(" FILE")
        ->needs(config);
    // Waiting is a difference of ids, not a count: a newest id of 120 and a last_sent_id of 100
    // give 20, even when only 5 records lie between them.
    senders->footer(
        "Each sender: its last delivered id (last_sent_id) and what waits after it (waiting: the newest id "
        "minus last_sent_id, as the progress line counts it, gaps and records of any name included; no rows "
        "are counted; not known without the records' table); then the newest id and, for opcua_data, the "
        "ids left before 2147483646, the last the OPC UA plugin reads on from. Any database with "
        "sent_id_table will do.");

    std::string help_topic;
    // main answers help with at most one topic before parsing. The command is still declared, so
    // that the tool's help lists it and the parser knows the word when more words follow.
    app.add_subcommand("help", "Print this help, or a command's: help COMMAND")
        ->add_option("command", help_topic, "the command")
        ->option_text(" COMMAND");

    std::vector<std::string> args(argv + 1, argv + argc);
    // Handled before the parser, whose own complaint about a missing subcommand would not name the
    // commands to choose from.
    if (args.empty()) {
        jx::host::print_error("jx-host: give a command: describe, run, senders or help (jx-host help tells more)");
        return kExitUsage;
    }
    // Before the parser: once "help" is parsed, the tool's help would be
    // the help of "help".
    if (args[0] == "help" && args.size() <= 2) return help_command(app, args.size() == 2 ? args[1] : "");
    // Needs the raw words: once parsed, "--sender --check" could already have made --check the
    // sender's id, with no trace that a flag was meant.
    std::string flag_error = jx::host::flag_taken_as_value(app, args);
    if (!flag_error.empty()) {
        jx::host::print_error("jx-host: " + flag_error);
        return kExitUsage;
    }
    try {
        // CLI11 reports requests for help and version by throwing too, and their types derive from
        // ParseError. Their handlers must therefore stand before that of ParseError, or --help
        // would end as a usage error.
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        // exit() prints the help asked for and returns 0.
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        // An unknown word gets a message of its own; when none is found, the text of CLI11 is put
        // on one line. The exit code is fixed at 2, as CLI11's own codes start at 100 and are not
        // among the documented ones.
        std::string unknown = jx::host::unknown_word(app, args);
        jx::host::print_error(unknown.empty() ? jx::host::one_line("jx-host", e)
                                              : "jx-host: " + unknown + " (see --help)");
        return kExitUsage;
    }
    if (describe->parsed()) return describe_command(plugin_path, as_json);
    if (senders->parsed()) {
        // plugin_path still holds the default here, since only describe and run write to it and
        // neither was parsed.
        if (senders_args.plugin.empty()) senders_args.plugin = plugin_path;
        return jx::host::senders_command(senders_args);
    }
    // Needs no test: the parser demands one command, describe and senders have returned above, and
    // help was answered before parsing.
    return jx::host::run_command(run_args, plugin_path);
}
