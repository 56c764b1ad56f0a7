#include "senders_command.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <optional>
#include <set>

#include <nlohmann/json.hpp>

#include "console.h"
#include "db_probe.h"
#include "exit_codes.h"
#include "message_text.h"
#include "paths.h"
#include "plugin_profile.h"
#include "sender_lock.h"
#include "store/sent_id_sql.h"

namespace jx::host {

// What waits for a sender, as the progress line shows it: the newest id
// minus its progress. Counting the rows would read the whole table of a
// sender far behind; ids left out by the writer and records the sender's
// filter passes over count too. -1 when the records' table is not known.
int64_t waiting_after(const std::string &table, int64_t newest, bool empty, const StoredProgress &p) {
    if (table.empty()) return -1;
    // Progress that is not a number counts as 0, so everything up to the newest id waits: 120 with
    // the newest id at 120, against 20 for a sender at 100.
    int64_t last = p.is_integer ? p.last_sent_id : 0;
    // Progress at or past the newest id gives 0, never a negative number, since callers read
    // anything below 0 as not known.
    return empty || newest <= last ? 0 : newest - last;
}

namespace {

// Returns the code it was given, so a caller can report and leave in one statement. In change()
// the message is built and printed before the rollback guard runs, so SQLite's error text still
// belongs to the call that failed.
int fail(int code, const std::string &text) {
    print_error("jx-host: " + text);
    return code;
}

// A --set: the progress to store, and whether its id is the newest
// record's (SENDER=newest), known once the database is read.
struct Setting {
    StoredProgress progress;
    // While this is true, progress.last_sent_id is only a 0 that change() overwrites once it has
    // read the newest id.
    bool newest = false;
};

// The records' table: the one given, else the OPC UA plugin's when the
// database has it; empty when not known (then what waits is not known).
bool records_table(DbProbe &db, const std::string &given, std::string *table, std::string *error) {
    const std::string &candidate = given.empty() ? opcua_profile().source_table : given;
    jx::store::Stmt st = prepare(db.db(), "SELECT 1 FROM sqlite_master WHERE type IN ('table', 'view') AND name = ?1");
    if (!st.get()) {
        *error = sqlite3_errmsg(db.db());
        return false;
    }
    sqlite3_bind_text(st.get(), 1, candidate.c_str(), -1, SQLITE_TRANSIENT);
    const bool found = sqlite3_step(st.get()) == SQLITE_ROW;
    // Only a table the user named must exist. When the default one is absent the call still
    // succeeds with an empty name, and callers then treat the waiting figures as unknown.
    if (!found && !given.empty()) {
        *error = "it has no table " + in_quotes(given) + " (--table)";
        return false;
    }
    *table = found ? candidate : "";
    return true;
}

// The last id the plugin can read on, for the OPC UA plugin's table; 0
// (no bound known) for any other.
int64_t last_readable_id(const std::string &table) {
    return table == opcua_profile().source_table ? opcua_profile().max_progress_id : 0;
}

// Splits SENDER=ID and checks its form only; whether the id fits the records is decided in
// change(), inside the transaction.
bool parse_setting(const std::string &text, Setting *out, std::string *error) {
    // The last '=' separates the two, so a sender id may itself hold one: "a=b=12" sets sender
    // "a=b" to 12.
    size_t eq = text.rfind('=');
    int64_t id = -1;
    const char *first = text.data() + (eq == std::string::npos ? 0 : eq + 1);
    const char *last = text.data() + text.size();
    // For "newest" this parse fails and id stays -1, which does no harm because the newest flag
    // skips the number checks below. For a number, end must reach last, so "12x" is refused, and a
    // value too large for 64 bits is refused through ec.
    auto [end, ec] = std::from_chars(first, last, id);
    const bool newest = eq != std::string::npos && eq > 0 && text.compare(eq + 1, std::string::npos, "newest") == 0;
    if (!newest &&
        (eq == std::string::npos || eq == 0 || first == last || ec != std::errc() || end != last || id < 0)) {
        *error = "--set " + in_quotes(text) + ": expected SENDER=ID, ID a whole number or newest";
        return false;
    }
    out->progress = {text.substr(0, eq), newest ? 0 : id, true};
    out->newest = newest;
    return true;
}

// last_sent_id as the answers show it; none for a sender without a row.
std::string progress_text(const std::optional<StoredProgress> &p) {
    if (!p) return "none";
    return p->is_integer ? std::to_string(p->last_sent_id) : "(not a number)";
}

// A json value made without arguments is null, so an unknown figure is told apart from a real 0.
nlohmann::ordered_json or_null(bool known, int64_t v) {
    return known ? nlohmann::ordered_json(v) : nlohmann::ordered_json();
}

int list(DbProbe &db, const std::string &table, bool as_json) {
    std::string error;
    int64_t newest = 0;
    bool empty = true, has_table = false;
    std::vector<StoredProgress> senders;
    if ((!table.empty() && !db.newest_id(table, &newest, &empty, &error)) || !db.senders(&senders, &has_table, &error))
        return fail(kExitRuntime, in_quotes(db.path()) + ": " + error);
    const int64_t last_id = last_readable_id(table);
    const bool opcua = table == opcua_profile().source_table;
    if (as_json) {
        nlohmann::ordered_json out;
        out["database"] = db.path();
        out["table"] = table.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(table);
        out["newest_id"] = or_null(!empty, newest);
        if (last_id) out["ids_left"] = last_id - (empty ? 0 : newest);
        out["senders"] = nlohmann::ordered_json::array();
        for (const StoredProgress &p : senders) {
            nlohmann::ordered_json s;
            s["sender"] = p.sender;
            s["last_sent_id"] = or_null(p.is_integer, p.last_sent_id);
            const int64_t waiting = waiting_after(table, newest, empty, p);
            s["waiting"] = or_null(waiting >= 0, waiting);
            int64_t unnamed = 0;
            bool all = false;
            if (opcua && unnamed_waiting(db, opcua_profile(), p.is_integer ? p.last_sent_id : 0, &unnamed, &all)) {
                s["waiting_without_name"] = unnamed;
                s["waiting_without_name_complete"] = all;
            }
            out["senders"].push_back(std::move(s));
        }
        std::cout << out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
        return kExitDone;
    }
    // Sender ids whole, however long: they are what --set and --delete take.
    std::printf("%-24s %14s %10s\n", "sender", "last_sent_id", "waiting");
    for (const StoredProgress &p : senders) {
        const int64_t waiting = waiting_after(table, newest, empty, p);
        std::printf("%-24s %14s %10s\n", shown(p.sender, std::string::npos).c_str(), progress_text(p).c_str(),
                    waiting >= 0 ? std::to_string(waiting).c_str() : "?");
    }
    for (const StoredProgress &p : senders) {
        int64_t unnamed = 0;
        bool all = false;
        const int64_t after = p.is_integer ? p.last_sent_id : 0;
        if (opcua && unnamed_waiting(db, opcua_profile(), after, &unnamed, &all) && unnamed > 0)
            std::printf("sender %s: %s\n", in_quotes(p.sender).c_str(),
                        unnamed_waiting_text(unnamed, all, after).c_str());
    }
    if (!has_table) std::printf("(no sent_id_table yet: no sender has run on this database)\n");
    if (table.empty()) {
        std::printf("waiting: not known (no table opcua_data; give the records' table with --table)\n");
        return kExitDone;
    }
    if (!senders.empty())
        std::printf(
            "waiting: the newest id less last_sent_id, records of any name (with --config FILE: what each sender's "
            "filter passes)\n");
    std::printf("newest id in %s: %s", table.c_str(),
                empty ? "none (the table is empty)" : std::to_string(newest).c_str());
    if (last_id)
        std::printf("; %lld ids left before %lld", static_cast<long long>(last_id - (empty ? 0 : newest)),
                    static_cast<long long>(last_id));
    std::printf("\n");
    return kExitDone;
}

// What one setting or removal did, for the answer: the sender's row before
// (none: it had no row) and after (none: removed).
struct Change {
    std::string sender;
    std::optional<StoredProgress> before, after;
};

// Called after the commit, so each change listed here is stored. Changes appear in the order they
// were made, and a sender set twice appears twice.
void print_changes(const SendersArgs &a, const std::vector<Change> &changes, bool created) {
    if (!a.json) {
        if (created) std::printf("jx-host: %s: sent_id_table created\n", in_quotes(a.db).c_str());
        for (const Change &c : changes) {
            const std::string what = c.after
                                         ? "last_sent_id " + progress_text(c.before) + " -> " + progress_text(c.after)
                                         : "row removed (last_sent_id " + progress_text(c.before) + ")";
            std::printf("jx-host: sender '%s': %s\n", shown(c.sender, std::string::npos).c_str(), what.c_str());
        }
        return;
    }
    nlohmann::ordered_json out;
    out["database"] = a.db;
    out["created_table"] = created;
    out["changes"] = nlohmann::ordered_json::array();
    for (const Change &c : changes) {
        nlohmann::ordered_json j;
        j["sender"] = c.sender;
        // Three cases: null for a sender that had no row, the number, or the text "(not a number)"
        // for a row whose progress is none.
        j["before"] = !c.before              ? nlohmann::ordered_json()
                      : c.before->is_integer ? nlohmann::ordered_json(c.before->last_sent_id)
                                             : nlohmann::ordered_json(progress_text(c.before));
        j["after"] = c.after ? nlohmann::ordered_json(c.after->last_sent_id) : nlohmann::ordered_json();
        j["removed"] = !c.after;
        out["changes"].push_back(std::move(j));
    }
    std::cout << out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
}

// Binds the id as parameter 1 and the sender as parameter 2, so the SQL passed in must number them
// that way. The sender is bound with its length, which keeps an id with a zero byte whole. On
// false the caller reads the reason from the connection.
bool run_statement(sqlite3 *db, const char *sql, const std::string &sender, int64_t id) {
    jx::store::Stmt st = prepare(db, sql);
    if (!st.get()) return false;
    sqlite3_bind_int64(st.get(), 1, id);
    sqlite3_bind_text(st.get(), 2, sender.data(), static_cast<int>(sender.size()), SQLITE_TRANSIENT);
    return sqlite3_step(st.get()) == SQLITE_DONE;
}

// Sets and removes senders' progress in one transaction, refusing ids past
// the newest record and senders that a run holds; makes sent_id_table when
// a setting needs it.
int change(const SendersArgs &a) {
    std::vector<Setting> settings;
    std::string error;
    // All settings are parsed before any lock or database is touched, so a mistyped one changes
    // nothing.
    for (const std::string &text : a.set) {
        Setting s;
        if (!parse_setting(text, &s, &error)) return fail(kExitUsage, error);
        settings.push_back(std::move(s));
    }
    std::vector<std::string> held;
    held.reserve(settings.size() + a.remove.size());
    for (const Setting &s : settings) held.push_back(s.progress.sender);
    held.insert(held.end(), a.remove.begin(), a.remove.end());
    // Declared before the database and the rollback guard, and so released after them: the locks
    // are still held while a failed change is undone and the connection closes.
    std::vector<std::unique_ptr<SenderLock>> locks;
    std::set<std::string> locked;  // a sender named twice is locked once
    for (const std::string &sender : held) {
        // flock treats a second open of the same file as another holder, even within one process,
        // so locking a repeated sender again would report this very run as busy.
        if (!locked.insert(sender).second) continue;
        std::unique_ptr<SenderLock> lock;
        SenderLock::Result r = SenderLock::take(a.db, sender, &lock, &error);
        if (r == SenderLock::Result::busy) return fail(kExitUsage, about_sender(sender) + error);
        if (r == SenderLock::Result::failed) return fail(kExitRuntime, about_sender(sender) + error);
        locks.push_back(std::move(lock));
    }
    DbProbe db;
    if (!db.open(a.db, &error, true)) return fail(kExitRuntime, in_quotes(a.db) + ": " + error);
    sqlite3_busy_timeout(db.db(), 1000);
    // IMMEDIATE takes the write lock at once, waiting up to the second set above. No other writer
    // can then add records or move progress between the reads below and the updates that rely on
    // them.
    if (sqlite3_exec(db.db(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail(kExitRuntime, in_quotes(a.db) + ": " + sqlite3_errmsg(db.db()));
    // Undoes the transaction on every early return. It is declared after db, so it runs while the
    // connection is still open.
    struct Rollback {
        sqlite3 *db;
        bool done = false;
        ~Rollback() {
            if (!done) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    } rollback{db.db()};
    std::string table;
    if (!records_table(db, a.table, &table, &error))
        return fail(a.table.empty() ? kExitRuntime : kExitUsage, in_quotes(a.db) + ": " + error);
    int64_t newest = 0;
    bool empty = true, has_table = false;
    std::vector<StoredProgress> known;
    if ((!table.empty() && !db.newest_id(table, &newest, &empty, &error)) || !db.senders(&known, &has_table, &error))
        return fail(kExitRuntime, in_quotes(a.db) + ": " + error);
    // Removals alone never create the table. The creation is part of the transaction, so a later
    // refusal takes the new table away again.
    const bool create = !has_table && !settings.empty();
    if (!has_table && !a.remove.empty())
        return fail(kExitUsage, in_quotes(a.db) + " has no sent_id_table: there is no sender to remove");
    if (create && sqlite3_exec(db.db(), jx::store::kCreateSentIdTable, nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail(kExitRuntime, in_quotes(a.db) + ": " + sqlite3_errmsg(db.db()));
    const int64_t last_id = last_readable_id(table);
    std::vector<Change> changes;
    for (Setting &s : settings) {
        StoredProgress &to = s.progress;
        if (s.newest && table.empty())
            return fail(kExitUsage, about_sender(to.sender) + "newest needs the records' table; give it with --table");
        if (s.newest) to.last_sent_id = empty ? 0 : newest;
        // The newest id itself is allowed: with 120, 120 passes and 121 is refused. An empty table
        // allows only 0. When no table is known the newest id sets no bound.
        if ((!table.empty() && to.last_sent_id > (empty ? 0 : newest)) || (last_id && to.last_sent_id > last_id))
            return fail(kExitUsage, about_sender(to.sender) + std::to_string(to.last_sent_id) +
                                        " is past the newest record (" + (empty ? "none" : std::to_string(newest)) +
                                        ")");
        auto row =
            std::find_if(known.begin(), known.end(), [&](const StoredProgress &p) { return p.sender == to.sender; });
        const bool found = row != known.end();
        // Every row of the sender, as the plugin's own update does; a
        // sender without a row gets one.
        if (!run_statement(db.db(), found ? jx::store::kUpdateLastSentId : jx::store::kInsertSentId, to.sender,
                           to.last_sent_id))
            return fail(kExitRuntime, in_quotes(a.db) + ": " + sqlite3_errmsg(db.db()));
        Change c{to.sender, std::nullopt, to};
        if (found) {
            // Copied before the row is overwritten. With a stored 3, setting 5 and then 9 reports
            // 3 -> 5 and 5 -> 9.
            c.before = *row;
            // A later setting of the same sender finds what this one stored.
            *row = to;
        } else {
            // Keeps the list in step with the database, so a later setting updates this row
            // instead of inserting a second, and a removal can find it.
            known.push_back(to);
        }
        changes.push_back(std::move(c));
    }
    // Removals run after all settings, so a sender both set and removed ends without a row. One
    // named twice for removal is not found the second time, which fails the command and rolls
    // everything back.
    for (const std::string &sender : a.remove) {
        auto row =
            std::find_if(known.begin(), known.end(), [&](const StoredProgress &p) { return p.sender == sender; });
        if (row == known.end()) return fail(kExitUsage, "sender " + in_quotes(sender) + " has no row in sent_id_table");
        if (!run_statement(db.db(), jx::store::kDeleteSender, sender, 0))
            return fail(kExitRuntime, in_quotes(a.db) + ": " + sqlite3_errmsg(db.db()));
        Change c{sender, *row, std::nullopt};
        // Erased only after Change has copied the row, as erasing makes the iterator invalid.
        known.erase(row);
        changes.push_back(std::move(c));
    }
    if (sqlite3_exec(db.db(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail(kExitRuntime, in_quotes(a.db) + ": " + sqlite3_errmsg(db.db()));
    // Set only after a successful COMMIT; when that fails the guard still rolls back.
    rollback.done = true;
    print_changes(a, changes, create);
    return kExitDone;
}

// SQLite's check of every page: "ok", or one line per problem (SQLite stops
// at 100). Exit 1 when it finds any.
int quick_check(DbProbe &db) {
    jx::store::Stmt s = prepare(db.db(), "PRAGMA quick_check");
    if (!s.get()) return fail(kExitRuntime, in_quotes(db.path()) + ": " + sqlite3_errmsg(db.db()));
    // Starts false, so a check that returns no row at all does not count as passed.
    bool ok = false;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(s.get(), 0));
        std::string line = text ? text : "";
        ok = line == "ok";
        std::printf("jx-host: %s: quick_check: %s\n", in_quotes(db.path()).c_str(), shown(line, 200).c_str());
    }
    // The loop also ends when a step fails, for instance on a page that cannot be read; only
    // SQLITE_DONE means that the check ran to its end.
    if (rc != SQLITE_DONE) return fail(kExitRuntime, in_quotes(db.path()) + ": " + sqlite3_errmsg(db.db()));
    return ok ? kExitDone : kExitRuntime;
}

}  // namespace

int senders_command(const SendersArgs &a) {
    if (!a.config.empty()) return config_senders_command(a);
    if (a.db.empty()) return fail(kExitUsage, "senders: give --db FILE, or --config FILE for a config file's senders");
    std::string odd = not_a_file(a.db);
    if (!odd.empty()) return fail(kExitUsage, in_quotes(a.db) + ": " + odd);
    if (!a.set.empty() || !a.remove.empty()) return change(a);
    DbProbe db;
    std::string error, table;
    if (!db.open(a.db, &error)) {
        std::string problem = diagnose_database(a.db, PluginProfile{}, "", false);
        return fail(kExitRuntime, in_quotes(a.db) + ": " + (problem.empty() ? error : problem));
    }
    if (!records_table(db, a.table, &table, &error))
        return fail(a.table.empty() ? kExitRuntime : kExitUsage, in_quotes(a.db) + ": " + error);
    return a.quick_check ? quick_check(db) : list(db, table, a.json);
}

}  // namespace jx::host
