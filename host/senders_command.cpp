/*
 * Lists the stored progress of a database's senders or sets it to given ids. senders_command()
 * checks the path first, then goes to set() if there are settings and otherwise opens the database
 * for list(). set() works in stages: it parses every setting, locks the senders, opens a
 * transaction, checks each id against the newest record and writes it, so a refusal at any stage
 * leaves the stored progress as it was. The results are exit codes, with kExitUsage for a request
 * that is refused and kExitRuntime for an operation that failed.
 */
#include "senders_command.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <memory>
#include <set>

#include <nlohmann/json.hpp>

#include "console.h"
#include "db_probe.h"
#include "message_text.h"
#include "paths.h"
#include "plugin_profile.h"
#include "run_loop.h"
#include "sender_lock.h"

namespace jx::host {
namespace {

// Prints and hands the code back, so that a caller can report and leave in one statement.
int fail(int code, const std::string &text) {
    print_error("jx-host: " + text);
    return code;
}

struct Setting {
    std::string sender;
    int64_t id = 0;
};

bool parse_setting(const std::string &text, Setting *out, std::string *error) {
    // The last '=' splits, because a sender's name may contain one: "a=b=7" sets sender "a=b" to
    // 7.
    size_t eq = text.rfind('=');
    int64_t id = -1;
    // Without a '=' the range starts at the beginning, which keeps the pointers valid until the
    // check below refuses the text.
    const char *first = text.data() + (eq == std::string::npos ? 0 : eq + 1);
    const char *last = text.data() + text.size();
    auto [end, ec] = std::from_chars(first, last, id);
    // The whole rest must be a number: "a=12x" fails on end, "a=" on the empty range, a number too
    // large for 64 bits on ec, and "a=-5" on the sign.
    if (eq == std::string::npos || eq == 0 || first == last || ec != std::errc() || end != last || id < 0) {
        *error = "--set " + in_quotes(text) + ": expected SENDER=ID, ID a whole number";
        return false;
    }
    out->sender = text.substr(0, eq);
    out->id = id;
    return true;
}

// What waits for a sender: the records after its progress.
int64_t waiting_after(DbProbe &db, const std::string &table, const StoredProgress &p) {
    int64_t n = 0;
    std::string error;
    // Progress that is not a number counts from id 0. A count that fails gives -1, which the
    // listing shows as it is.
    return db.count_after(table, p.is_integer ? p.last_sent_id : 0, &n, &error) ? n : -1;
}

int list(DbProbe &db, const std::string &table, bool as_json) {
    std::string error;
    int64_t newest = 0;
    bool empty = false, has_table = false;
    std::vector<StoredProgress> senders;
    if (!db.newest_id(table, &newest, &empty, &error) || !db.senders(&senders, &has_table, &error))
        return fail(kExitRuntime, in_quotes(db.path()) + ": " + error);
    if (as_json) {
        nlohmann::ordered_json out;
        out["database"] = db.path();
        // An empty table gives null, which a reader can tell apart from an id of 0.
        out["newest_id"] = empty ? nlohmann::ordered_json() : nlohmann::ordered_json(newest);
        out["senders"] = nlohmann::ordered_json::array();
        for (const StoredProgress &p : senders) {
            nlohmann::ordered_json s;
            s["sender"] = p.sender;
            s["last_sent_id"] = p.is_integer ? nlohmann::ordered_json(p.last_sent_id) : nlohmann::ordered_json();
            s["waiting"] = waiting_after(db, table, p);
            int64_t unnamed = 0;
            bool all = false;
            // When this count is not available both keys are left out, so a missing key does not
            // mean zero.
            if (unnamed_waiting(db, opcua_profile(), p.is_integer ? p.last_sent_id : 0, &unnamed, &all)) {
                s["waiting_without_name"] = unnamed;
                s["waiting_without_name_complete"] = all;
            }
            out["senders"].push_back(std::move(s));
        }
        // Sender names come from the database and may not be valid UTF-8. The default handler
        // would throw on them; this one puts a replacement character in their place.
        std::cout << out.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
        return kExitDone;
    }
    std::printf("%-24s %14s %10s\n", "sender", "last_sent_id", "waiting");
    for (const StoredProgress &p : senders)
        std::printf("%-24s %14s %10lld\n", shown(p.sender, 40).c_str(),
                    p.is_integer ? std::to_string(p.last_sent_id).c_str() : "(not a number)",
                    static_cast<long long>(waiting_after(db, table, p)));
    // A second pass, so that these notes follow the table and do not break up its rows.
    for (const StoredProgress &p : senders) {
        int64_t unnamed = 0;
        bool all = false;
        const int64_t after = p.is_integer ? p.last_sent_id : 0;
        if (unnamed_waiting(db, opcua_profile(), after, &unnamed, &all) && unnamed > 0)
            std::printf("sender %s: %s\n", in_quotes(p.sender).c_str(),
                        unnamed_waiting_text(unnamed, all, after).c_str());
    }
    // A missing table is a normal state for a listing, while set() refuses it.
    if (!has_table) std::printf("(no sent_id_table yet: no sender has run on this database)\n");
    std::printf("newest id in %s: %s\n", table.c_str(),
                empty ? "none (the table is empty)" : std::to_string(newest).c_str());
    return kExitDone;
}

// Sets each sender's progress in one transaction, refusing ids past the
// newest record and senders that a run holds.
int set(const SendersArgs &a, const std::string &table) {
    // Every setting is parsed before a lock is taken or the database is opened, so one bad
    // argument stops the command early.
    std::vector<Setting> settings;
    std::string error;
    for (const std::string &text : a.set) {
        Setting s;
        if (!parse_setting(text, &s, &error)) return fail(kExitUsage, error);
        settings.push_back(std::move(s));
    }
    // Declared before the database and the rollback guard, so the locks are released last, after
    // the transaction has ended and the connection is closed.
    std::vector<std::unique_ptr<SenderLock>> locks;
    std::set<std::string> locked;  // a sender set twice is locked once
    for (const Setting &s : settings) {
        if (!locked.insert(s.sender).second) continue;
        std::unique_ptr<SenderLock> lock;
        SenderLock::Result r = SenderLock::take(a.db, s.sender, &lock, &error);
        // A busy sender is a request to refuse; a lock that could not be taken for another reason
        // is a runtime failure.
        if (r == SenderLock::Result::busy) return fail(kExitUsage, "sender " + in_quotes(s.sender) + ": " + error);
        if (r == SenderLock::Result::failed) return fail(kExitRuntime, "sender " + in_quotes(s.sender) + ": " + error);
        locks.push_back(std::move(lock));
    }
    DbProbe db;
    if (!db.open(a.db, &error, true)) return fail(kExitRuntime, in_quotes(a.db) + ": " + error);
    // Lets SQLite wait up to a second for another connection's lock instead of failing at once.
    sqlite3_busy_timeout(db.db(), 1000);
    // IMMEDIATE takes the write lock now, so the newest id and the rows read below cannot be
    // changed by another connection before the commit.
    if (sqlite3_exec(db.db(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail(kExitRuntime, in_quotes(a.db) + ": " + sqlite3_errmsg(db.db()));
    // Undoes the transaction on each return before the commit. It is declared after the database
    // so that its destructor runs while the connection is still open.
    struct Rollback {
        sqlite3 *db;
        bool done = false;
        ~Rollback() {
            if (!done) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    } rollback{db.db()};
    int64_t newest = 0;
    bool empty = false, has_table = false;
    std::vector<StoredProgress> known;
    if (!db.newest_id(table, &newest, &empty, &error) || !db.senders(&known, &has_table, &error))
        return fail(kExitRuntime, in_quotes(a.db) + ": " + error);
    if (!has_table)
        return fail(kExitUsage,
                    in_quotes(a.db) + " has no sent_id_table yet: run a sender once, then set its progress");
    std::vector<std::string> lines;
    for (const Setting &s : settings) {
        // With a newest id of 500, 500 is accepted and leaves nothing waiting, while 501 is
        // refused. An empty table accepts only 0. The profile's own upper limit holds as well.
        if (s.id > (empty ? 0 : newest) || s.id > opcua_profile().max_progress_id)
            return fail(kExitUsage, "sender " + in_quotes(s.sender) + ": " + std::to_string(s.id) +
                                        " is past the newest record (" + (empty ? "none" : std::to_string(newest)) +
                                        ")");
        auto row =
            std::find_if(known.begin(), known.end(), [&](const StoredProgress &p) { return p.sender == s.sender; });
        bool found = row != known.end();
        // Every row of the sender, as the plugin's own update does; a
        // sender without a row gets one.
        jx::store::Stmt st =
            prepare(db.db(), found ? "UPDATE sent_id_table SET last_sent_id = ?1 WHERE sender_id = ?2"
                                   : "INSERT INTO sent_id_table(sender_id, last_sent_id) VALUES (?2, ?1)");
        // The numbered parameters let both statements share these binds: ?1 is the id and ?2 the
        // sender, also in the INSERT, which uses them in reverse order. If the statement could not
        // be prepared, binding is skipped and the next check reports it.
        if (st.get()) {
            sqlite3_bind_int64(st.get(), 1, s.id);
            sqlite3_bind_text(st.get(), 2, s.sender.data(), static_cast<int>(s.sender.size()), SQLITE_TRANSIENT);
        }
        if (!st.get() || sqlite3_step(st.get()) != SQLITE_DONE)
            return fail(kExitRuntime, in_quotes(a.db) + ": " + sqlite3_errmsg(db.db()));
        // Taken before the row in known is overwritten. Setting a sender that stands at 3 to 5 and
        // then to 9 reports "3 -> 5" and "5 -> 9".
        std::string before = !found ? "none" : row->is_integer ? std::to_string(row->last_sent_id) : "(not a number)";
        // A later setting of the same sender finds what this one stored.
        if (found)
            *row = {s.sender, s.id, true};
        else
            known.push_back({s.sender, s.id, true});
        // Kept back until the commit has succeeded, so that no change is announced and then rolled
        // back.
        lines.push_back("jx-host: sender " + in_quotes(s.sender) + ": last_sent_id " + before + " -> " +
                        std::to_string(s.id));
    }
    if (sqlite3_exec(db.db(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        return fail(kExitRuntime, in_quotes(a.db) + ": " + sqlite3_errmsg(db.db()));
    // Set only after a successful commit; a failed one still goes through the rollback.
    rollback.done = true;
    for (const std::string &line : lines) std::printf("%s\n", line.c_str());
    return kExitDone;
}

}  // namespace

int senders_command(const SendersArgs &a) {
    const std::string &table = opcua_profile().source_table;
    // A non-empty answer describes what is wrong with the path, and the command ends before SQLite
    // is asked to open it.
    std::string odd = not_a_file(a.db);
    if (!odd.empty()) return fail(kExitUsage, in_quotes(a.db) + ": " + odd);
    if (!a.set.empty()) return set(a, table);
    DbProbe db;
    std::string error;
    if (!db.open(a.db, &error)) {
        // Looks for a more telling reason than the error from opening, which is used when the
        // diagnosis finds nothing.
        std::string problem = diagnose_database(a.db, opcua_profile(), "", false);
        return fail(kExitRuntime, in_quotes(a.db) + ": " + (problem.empty() ? error : problem));
    }
    return list(db, table, a.json);
}

}  // namespace jx::host
