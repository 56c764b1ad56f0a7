/*
 * Turns the parsed arguments of a run into configured senders with open outputs, and hands them to
 * the check or to the run loop. run_command goes from cheap to costly: arguments and destinations
 * first, then the plugin, the senders' instances, the locks and last the outputs, so that a
 * mistake ends the run before anything is created. set_up_sender builds an instance and reads the
 * database path and name filter back from it; the filter helpers work on that configured instance.
 * Errors found on the way end the command with an exit code.
 */
#include "run_command.h"

#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "console.h"
#include "exit_codes.h"
#include "message_text.h"
#include "mqtt_url.h"
#include "paths.h"
#include "run_check.h"
#include "run_summary.h"
#include "sender_lock.h"
#include "stop_signal.h"

namespace jx::host {
namespace {

// console is null for errors found before the Console exists; those are printed directly.
int usage_error(Console *console, const std::string &error) {
    if (console)
        console->error("jx-host: " + error);
    else
        print_error("jx-host: " + error);
    return kExitUsage;
}

const jx_option *instance_option(Instance &instance, const std::string &name) {
    return find_option(instance.raw()->options, name);
}

// stdout goes to the terminal that stderr shows the progress line on.
bool stdout_shares_terminal() {
    struct stat out {
    }, err{};
    // st_rdev is the number of the terminal device itself. st_dev would be that of the file system
    // holding the device node, which different terminals share.
    return isatty(STDOUT_FILENO) && isatty(STDERR_FILENO) && fstat(STDOUT_FILENO, &out) == 0 &&
           fstat(STDERR_FILENO, &err) == 0 && out.st_rdev == err.st_rdev;
}

// The summary's place: stdout unless a sender delivers there, else a file
// in a folder that exists.
bool usable_summary_path(const std::string &path, const std::vector<Sender> &senders, std::string *error) {
    // No path means no summary was asked for, which is fine.
    if (path.empty()) return true;
    if (path == "-") {
        for (const Sender &s : senders)
            if (s.output == "-") {
                *error =
                    "--summary-json -: stdout carries the deliveries of sender " + in_quotes(s.id) + "; give a file";
                return false;
            }
        return true;
    }
    // not_a_file is also empty for a path that does not exist, so a new file passes here and only
    // its folder is looked up: "out.json" needs ".", "/tmp/out.json" needs "/tmp".
    std::string odd = not_a_file(path);
    struct stat st {};
    if (odd.empty() && stat(folder_of(path).c_str(), &st) != 0) odd = "its folder does not exist";
    if (odd.empty()) return true;
    *error = "--summary-json " + in_quotes(path) + ": " + odd;
    return false;
}

}  // namespace

// Adds a hint to a failed load when the path has no slash, because the dynamic loader then
// searches its library path: "plugin.so" in the working folder is not found, "./plugin.so" is.
const Plugin *load_plugin_for_command(const std::string &path, std::string *error) {
    const Plugin *plugin = load_plugin(path, error);
    if (!plugin && path.find('/') == std::string::npos)
        *error += "; a path without '/' is searched for in the library path, not in the working folder: write ./" +
                  shown(path);
    return plugin;
}

namespace {

// The filter's select option is at the choice that turns it on.
bool filter_chosen(const jx_option &filter, const PluginProfile &profile) {
    // The profile knows the choice by its text while the option stores a number, so the
    // descriptor's list of choices, ended by a null value, translates between them. A choice
    // missing from the list leaves the filter off.
    bool on = false;
    for (const jx_choice *c = filter.choices; c && c->value; c++)
        if (profile.filter_choice == c->value) on = filter.value.integer == static_cast<int64_t>(c->number);
    return on;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Why a LIKE pattern most likely matches other names than meant: a blank
// left at an end, or a wildcard of shell or glob habits, which LIKE takes
// as the character itself. Empty when nothing stands out.
std::string pattern_doubt(const std::string &p) {
    // Only the first doubt is reported, with blanks before wildcards: " Pump*" is reported for its
    // leading blank alone.
    if (!p.empty() && is_blank(p.front())) return "starts with a blank, so it matches only names that do too";
    if (!p.empty() && is_blank(p.back())) return "ends with a blank, so it matches only names that do too";
    size_t wild = p.find_first_of("*?");
    if (wild != std::string::npos)
        return std::string("holds '") + p[wild] +
               "', which LIKE matches only as itself: write % for any text and _ for one character";
    return "";
}

}  // namespace

// Fills in the sender from its options. On false the sender is left half set up and must not be
// used.
bool set_up_sender(Sender &s, const Plugin &plugin, const PluginProfile &profile, std::string *error) {
    resolve_config_paths(s, profile);
    s.profile = profile;
    s.instance = std::make_unique<Instance>(plugin, s.id);
    if (!configure(*s.instance, s, error)) return false;
    const jx_option *db = profile.db_option.empty() ? nullptr : instance_option(*s.instance, profile.db_option);
    // Read back from the instance rather than from the given options, so that a default path of
    // the plugin counts too. Empty means the sender has no database, and run_command then takes no
    // lock for it.
    s.db_path = db && db->value.text ? db->value.text : "";
    s.filter = name_filter(*s.instance, profile);
    return true;
}

// When the filter is off the result has no patterns either, which filter_warnings and the check
// rely on to skip the pattern tests.
NameFilter name_filter(Instance &instance, const PluginProfile &profile) {
    NameFilter f;
    if (!name_filter_on(instance, profile)) return f;
    f.on = true;
    f.patterns = instance.list(profile.filter_list);
    const jx_option *invert =
        profile.filter_invert.empty() ? nullptr : instance_option(instance, profile.filter_invert);
    f.invert = invert && jx_boolean_option_set(invert);
    return f;
}

// On takes both the turned-on choice and at least one pattern. The choice with an empty list
// counts as off, because the plugin then delivers every record.
bool name_filter_on(Instance &instance, const PluginProfile &profile) {
    if (profile.filter_option.empty()) return false;
    const jx_option *filter = instance_option(instance, profile.filter_option);
    const jx_option *list = instance_option(instance, profile.filter_list);
    return filter && list && list->count > 0 && filter_chosen(*filter, profile);
}

// The first two warnings exclude each other: patterns without the choice, or the choice without
// patterns. Pattern doubts are raised only for a filter that is in effect.
std::vector<std::string> filter_warnings(Instance &instance, const PluginProfile &profile) {
    std::vector<std::string> out;
    if (profile.filter_option.empty()) return out;
    const jx_option *filter = instance_option(instance, profile.filter_option);
    const jx_option *list = instance_option(instance, profile.filter_list);
    if (!filter || !list) return out;
    const bool on = filter_chosen(*filter, profile);
    const std::string setting = profile.filter_option + "=" + profile.filter_choice;
    if (!on && list->count > 0)
        out.push_back(profile.filter_list + " has no effect without " + setting + ": every record is delivered");
    if (on && list->count == 0)
        out.push_back(setting + " without patterns in " + profile.filter_list + " delivers every record");
    for (const std::string &p : name_filter(instance, profile).patterns) {
        std::string doubt = pattern_doubt(p);
        if (!doubt.empty()) out.push_back(profile.filter_list + " pattern " + in_quotes(p) + " " + doubt);
    }
    return out;
}

int run_command(const RunArgs &a, const std::string &plugin_path) {
    std::string error;
    std::vector<Sender> senders;
    // With a config file the senders come from it alone, and the sender and options of the
    // arguments are not read; otherwise they describe a single sender.
    if (!a.config.empty()) {
        if (!load_config(a.config, &senders, &error)) return usage_error(nullptr, error);
    } else {
        if (a.sender.empty()) return usage_error(nullptr, "--sender: give a non-empty id");
        Sender c;
        c.id = a.sender;
        for (const std::string &arg : a.options) {
            OptionValue v;
            if (!parse_option_arg(arg, &v, &error)) return usage_error(nullptr, error);
            c.options.push_back(std::move(v));
        }
        senders.push_back(std::move(c));
    }
    for (Sender &c : senders) {
        // The common output is only a fallback for senders without their own. The URL is completed
        // for the sender before it is tested, so that the test sees what will be opened.
        if (c.output.empty()) c.output = a.output;
        c.output = mqtt_url_for_sender(c.output, c.id);
        if (!usable_output(c.output, a.out, &error))
            return usage_error(nullptr, (c.where.empty() ? "" : c.where + ": ") + error);
    }
    // Comes after the loop above, since a summary on stdout clashes only with outputs that are
    // filled in by now.
    if (!usable_summary_path(a.summary_json, senders, &error)) return usage_error(nullptr, error);

    // The check draws no progress line, and neither does a run whose stderr is not a terminal with
    // cursor control.
    const bool progress = !a.no_progress && !a.check && isatty(STDERR_FILENO) && terminal_has_cursor_control();
    Console console(a.log_level, progress, stderr_is_journal());
    debug_set_blobs(a.debug_blobs);
    const Plugin *plugin = load_plugin_for_command(plugin_path, &error);
    if (!plugin) return usage_error(&console, error);
    const PluginProfile profile = profile_of(*plugin->desc);
    std::vector<std::string> destinations;
    destinations.reserve(senders.size());
    for (const Sender &s : senders) destinations.push_back(s.output);
    if (std::string w = unused_password_warning(destinations, a.out); !w.empty())
        console.warn("jx-host: warning: " + w);

    for (Sender &s : senders) {
        if (!set_up_sender(s, *plugin, profile, &error)) return usage_error(&console, error);
        if (!profile.db_option.empty() && instance_option(*s.instance, profile.db_option)) {
            // Remembers that the path is the plugin's default and not one the user gave.
            s.db_default = given_option(s, profile.db_option) == nullptr;
            // SQLite would wait for ever on a FIFO; a folder never becomes a database.
            std::string odd = not_a_file(s.db_path);
            // In a check the run does not end here: check_senders diagnoses the path per sender,
            // so that the other senders are still looked at.
            if (!odd.empty() && !a.check)
                return usage_error(&console, about_sender(s.id) + "database " + in_quotes(s.db_path) + ": " + odd);
        }
        for (const std::string &w : filter_warnings(*s.instance, profile))
            console.warn("jx-host: sender " + in_quotes(s.id) + ": warning: " + w);
    }
    // Returns before locks are taken and outputs opened, so the check creates no output file and
    // is not turned away by a run that holds a sender's lock.
    if (a.check) return check_senders(*plugin, senders, a.out, console);

    // Declared at function level so that the locks stay held until the run has ended and its
    // summary is written.
    std::vector<std::unique_ptr<SenderLock>> locks;
    for (const Sender &s : senders) {
        if (s.db_path.empty()) continue;
        std::unique_ptr<SenderLock> lock;
        // A busy lock ends the command, because two runs of one sender would share its stored
        // progress. A lock that cannot be made is only a warning, and the run goes on without it.
        switch (SenderLock::take(s.db_path, s.id, &lock, &error)) {
        case SenderLock::Result::taken: locks.push_back(std::move(lock)); break;
        case SenderLock::Result::busy: return usage_error(&console, about_sender(s.id) + error);
        case SenderLock::Result::failed:
            console.warn("jx-host: sender " + in_quotes(s.id) + ": warning: " + error +
                         "; running without the one-run-per-sender guard");
            break;
        }
    }
    const bool shared_terminal = progress && stdout_shares_terminal();
    bool files = false;
    // A copy, because the batch option is known only from the plugin's profile and the arguments
    // are const.
    OutputSettings out_settings = a.out;
    out_settings.batch_option = profile.batch_option;
    for (Sender &s : senders) {
        bool busy = false;
        std::unique_ptr<Output> out = open_output(s.output, out_settings, &error, &busy);
        if (!out) {
            // A file locked by another process is reported as a usage error; other failures to
            // open end with the runtime code.
            if (busy) return usage_error(&console, error);
            console.error("jx-host: " + error);
            return kExitRuntime;
        }
        OutputKind kind;
        files = files || (output_kind(s.output, &kind, &error) && kind == OutputKind::file);
        // The wrapper takes over the real output, so the loop delivers through it without knowing.
        if (a.faults.any()) out = std::make_unique<FaultyOutput>(std::move(out), a.faults);
        s.opened = std::move(out);
        s.output_name = s.output == "-" ? "stdout" : s.output;
        s.output_on_terminal = shared_terminal && s.output == "-";
    }
    stop_signals_install();
    // Only file outputs have a path to follow, so the reopen signal is handled only when there is
    // one.
    if (files) reopen_signal_install();
    if (a.summary_json.empty()) return run_senders(senders, a.loop, console);
    std::vector<SenderCounts> counts;
    int rc = run_senders(senders, a.loop, console, &counts);
    // The summary is made whatever the run returned, and records that code together with the stop
    // signal.
    const std::string text = summary_json(senders, counts, RunEnding{rc, stop_signal_number(), a.loop.follow});
    if (!write_summary(a.summary_json, text, &error)) {
        console.error("jx-host: --summary-json " + in_quotes(a.summary_json) + ": cannot write it: " + error);
        // A summary that cannot be written turns a successful run into a runtime error, but does
        // not replace the code of a run that had already failed.
        if (rc == kExitDone) rc = kExitRuntime;
    }
    return rc;
}

}  // namespace jx::host
