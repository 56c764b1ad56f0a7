/*
 * Takes the senders of one config file through set-up and a look into each one's database, and
 * prints them as a table or as JSON. config_senders_command drives it: the config is loaded first,
 * then the plugin and its profile, and set_up_sender runs on a sender before look reads its path,
 * filter and profile. Each look yields one Waiting, which both printers use. A bad config or
 * plugin ends the command before anything is listed, while an unreadable database only marks its
 * own entry and the exit code.
 */
#include <cstdio>
#include <iostream>

#include <nlohmann/json.hpp>

#include "console.h"
#include "db_probe.h"
#include "exit_codes.h"
#include "message_text.h"
#include "run_command.h"
#include "senders_command.h"

namespace jx::host {
namespace {

// What waits for one sender of the config file. waiting -1: not known
// (the database cannot be read: problem says why).
struct Waiting {
    std::string sender, database;
    // False without a row, and also when the stored progress is not an integer; last_sent_id is
    // then 0 and is printed as "none" or null.
    bool has_progress = false;
    int64_t last_sent_id = 0;
    int64_t waiting = -1;
    bool filtered = false;  // waiting counts the records its filter passes
    bool complete = true;   // false: more records follow than were looked at
    std::string problem;
};

// Gathers one sender's numbers; a failure does not throw or stop the caller but is left in
// problem, with waiting still -1.
Waiting look(Sender &s) {
    Waiting w{s.id, s.db_path};
    w.filtered = s.filter.on;
    DbProbe db;
    StoredProgress p;
    bool found = false, empty = true;
    int64_t newest = 0;
    // An alias, so that whatever message a probe call writes is already in the result when it is
    // returned.
    std::string &error = w.problem;
    if (!db.open(s.db_path, &error) || !db.newest_id(s.profile.source_table, &newest, &empty, &error) ||
        !db.sender(s.id, &p, &found, &error)) {
        // The caller tells failure by a non-empty problem, so a probe that failed without a
        // message still needs some text.
        if (error.empty()) error = "it cannot be read";
        return w;
    }
    w.has_progress = found && p.is_integer;
    w.last_sent_id = w.has_progress ? p.last_sent_id : 0;
    if (!w.filtered) {
        w.waiting = waiting_after(s.profile.source_table, newest, empty, p);
        return w;
    }
    // Starts after last_sent_id, hence after id 0 for a sender without progress. A failed count
    // may have touched waiting, so it is put back to -1.
    if (!db.count_passing_among(s.profile.source_table, w.last_sent_id, s.filter, kWaitingLookBound, &w.waiting,
                                &w.complete, &error))
        w.waiting = -1;
    return w;
}

// A count cut short by the bound gets a plus sign: 500 with complete false reads "500+", at least
// 500.
std::string waiting_text(const Waiting &w) {
    if (w.waiting < 0) return "?";
    return std::to_string(w.waiting) + (w.complete ? "" : "+");
}

std::string counted_as(const Waiting &w) {
    if (!w.filtered) return "newest id less last_sent_id";
    return w.complete ? "records its filter passes"
                      : "records its filter passes among the next " + std::to_string(kWaitingLookBound);
}

void print_table(const std::vector<Waiting> &all) {
    std::printf("%-24s %-24s %14s %10s  %s\n", "sender", "database", "last_sent_id", "waiting", "counted as");
    // The c_str() pointers come from temporaries, which live until the printf call has ended.
    for (const Waiting &w : all)
        std::printf("%-24s %-24s %14s %10s  %s\n", shown(w.sender, std::string::npos).c_str(),
                    shown(w.database, std::string::npos).c_str(),
                    w.has_progress ? std::to_string(w.last_sent_id).c_str() : "none", waiting_text(w).c_str(),
                    counted_as(w).c_str());
}

void print_json(const std::vector<Waiting> &all) {
    using Json = nlohmann::ordered_json;
    Json out;
    // Set explicitly so that a config without senders gives an empty array rather than null.
    out["senders"] = Json::array();
    for (const Waiting &w : all) {
        Json j;
        j["sender"] = w.sender;
        j["database"] = w.database;
        j["last_sent_id"] = w.has_progress ? Json(w.last_sent_id) : Json();
        j["waiting"] = w.waiting >= 0 ? Json(w.waiting) : Json();
        j["waiting_counts"] = w.filtered ? "filter" : "ids";
        j["waiting_complete"] = w.complete;
        out["senders"].push_back(std::move(j));
    }
    // Names and paths may hold bytes that are not UTF-8; dump would throw on them by default, so
    // they are replaced.
    std::cout << out.dump(2, ' ', false, Json::error_handler_t::replace) << "\n";
}

}  // namespace

int config_senders_command(const SendersArgs &a) {
    std::string error;
    std::vector<Sender> senders;
    if (!load_config(a.config, &senders, &error)) {
        print_error("jx-host: " + error);
        return kExitUsage;
    }
    const Plugin *plugin = load_plugin_for_command(a.plugin, &error);
    if (!plugin) {
        print_error("jx-host: " + error);
        return kExitUsage;
    }
    const PluginProfile profile = profile_of(*plugin->desc);
    if (profile.source_table.empty()) {
        print_error("jx-host: senders --config: the plugin " + in_quotes(plugin->desc->name ? plugin->desc->name : "") +
                    " has no records' table that jx-host knows");
        return kExitUsage;
    }
    std::vector<Waiting> all;
    int rc = kExitDone;
    for (Sender &s : senders) {
        if (!set_up_sender(s, *plugin, profile, &error)) {
            print_error("jx-host: " + error);
            return kExitUsage;
        }
        all.push_back(look(s));
        // The loop goes on, so one bad database does not hide the other senders.
        if (!all.back().problem.empty()) rc = kExitRuntime;
    }
    if (a.json)
        print_json(all);
    else
        print_table(all);
    // Problems come after the listing, which keeps the table or the JSON document in one piece.
    for (const Waiting &w : all)
        if (!w.problem.empty())
            print_error("jx-host: " + about_sender(w.sender) + "database " + in_quotes(w.database) + ": " + w.problem);
    return rc;
}

}  // namespace jx::host
