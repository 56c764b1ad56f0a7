/*
 * Looks into an SQLite database for the host: whether it can be used, what its source table holds,
 * and what progress is stored per sender. A DbProbe has to be opened before its queries run, since
 * they share that one connection. Queries over the source table take a row limit, and report
 * whether they saw all the rows or stopped at it. Failures come back as false with SQLite's
 * message in *error, while a missing progress table counts as a normal answer. diagnose_database
 * chains the checks from the file itself to the write lock and returns the first problem as text,
 * or "" when it finds none.
 */
#include "db_probe.h"

#include <sys/stat.h>
#include <unistd.h>

#include <strings.h>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <set>
#include <unordered_set>

#include "message_text.h"
#include "paths.h"
#include "store/sent_id_sql.h"

namespace jx::host {
namespace {

// The text is fetched before its length, because fetching may convert the value and the byte count
// refers to the converted form. A NULL becomes "", and a text with a zero byte inside keeps its
// full length.
std::string column_text(sqlite3_stmt *stmt, int col) {
    const auto *t = reinterpret_cast<const char *>(sqlite3_column_text(stmt, col));
    return t ? std::string(t, static_cast<size_t>(sqlite3_column_bytes(stmt, col))) : std::string();
}

// Expects the sender in column 0 and its id in column 1, the order both progress queries must
// select.
StoredProgress progress_row(sqlite3_stmt *stmt) {
    StoredProgress p;
    p.sender = column_text(stmt, 0);
    // The type is asked before the value is read as an integer: after a conversion SQLite no
    // longer defines it. A stored text '12abc' gives last_sent_id 12 with is_integer false, so
    // callers must look at both.
    int type = sqlite3_column_type(stmt, 1);
    // A NULL is read as 0 by the plugin.
    p.is_integer = type == SQLITE_INTEGER || type == SQLITE_NULL;
    p.last_sent_id = sqlite3_column_int64(stmt, 1);
    return p;
}

// The columns of a table, in order; empty for a missing table.
std::vector<std::string> columns_of(sqlite3 *db, const std::string &table) {
    std::vector<std::string> out;
    jx::store::Stmt s = prepare(db, "SELECT name FROM pragma_table_info(?1)");
    if (!s.get()) return out;
    sqlite3_bind_text(s.get(), 1, table.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(s.get()) == SQLITE_ROW) out.push_back(column_text(s.get(), 0));
    return out;
}

// "table", "view", ... or "" when there is no such object.
std::string object_type(sqlite3 *db, const std::string &name, std::string *error) {
    // SQLite matches object names without regard to ASCII case, so the lookup does too. *error is
    // written only on failure: callers that test it must pass it in empty, and "" with an empty
    // *error means there is no such object.
    jx::store::Stmt s = prepare(db, "SELECT type FROM sqlite_master WHERE name = ?1 COLLATE NOCASE");
    if (!s.get()) {
        *error = sqlite3_errmsg(db);
        return std::string();
    }
    sqlite3_bind_text(s.get(), 1, name.c_str(), -1, SQLITE_TRANSIENT);
    int rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) return column_text(s.get(), 0);
    if (rc != SQLITE_DONE) *error = sqlite3_errmsg(db);
    return std::string();
}

std::string file_problem(const std::string &path) {
    if (path.empty()) return "the path is empty";
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        // Saved at once, since the second stat below may overwrite errno. ENOENT alone does not
        // tell a missing file from a missing folder, which is why the folder is looked up as well.
        int err = errno;
        std::string dir = folder_of(path);
        struct stat dst {};
        if (err == ENOENT && stat(dir.c_str(), &dst) != 0) return "its folder " + in_quotes(dir) + " does not exist";
        if (err == ENOENT) return "the file does not exist";
        return std::strerror(err);
    }
    if (S_ISDIR(st.st_mode)) return "it is a folder, not a database file";
    if (!S_ISREG(st.st_mode)) return not_a_file(path);
    if (access(path.c_str(), R_OK) != 0) return std::string("it cannot be read: ") + std::strerror(errno);
    if (access(path.c_str(), W_OK) != 0)
        return std::string("it cannot be written (") + std::strerror(errno) + "): progress cannot be saved";
    std::string dir = folder_of(path);
    // Creating a file in a folder takes both write and search permission on it.
    if (access(dir.c_str(), W_OK | X_OK) != 0)
        return "its folder " + in_quotes(dir) + " cannot be written (" + std::strerror(errno) +
               "): SQLite cannot make its journal there, so progress cannot be saved";
    return "";
}

}  // namespace

bool DbProbe::open(const std::string &path, std::string *error, bool writable) {
    path_ = path;
    std::string odd = not_a_file(path);
    if (!odd.empty()) {
        *error = odd;
        return false;
    }
    sqlite3 *raw = nullptr;
    // Neither mode includes SQLITE_OPEN_CREATE, so a mistyped path fails here and leaves no new
    // empty database behind.
    int rc = sqlite3_open_v2(path.c_str(), &raw, writable ? SQLITE_OPEN_READWRITE : SQLITE_OPEN_READONLY, nullptr);
    // SQLite usually hands out a handle even when opening fails, and it must be closed too. It is
    // owned from here on, and its message is copied before the reset below closes it.
    db_.reset(raw);
    if (rc != SQLITE_OK) {
        *error = raw ? sqlite3_errmsg(raw) : "out of memory";
        db_.reset();
        return false;
    }
    // A look at the file is no reason to checkpoint its WAL on close: the
    // writer and the plugin do that, and a file truncated or replaced under
    // the run would get the old database's pages.
    sqlite3_db_config(raw, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    // As long as the plugin waits: a lock held for a moment (a connection
    // closing, a commit) is no reason to call the file locked.
    sqlite3_busy_timeout(raw, 1000);
    // Reading the schema is where SQLite finds out what the file is.
    jx::store::Stmt s = prepare(raw, "SELECT count(*) FROM sqlite_master");
    // With no statement to step, the code of the failed prepare is used, so both ways of failing
    // reach the same switch.
    rc = s.get() ? sqlite3_step(s.get()) : sqlite3_errcode(raw);
    if (rc == SQLITE_ROW) return true;
    switch (rc) {
    case SQLITE_NOTADB: *error = "it is not an SQLite database"; break;
    case SQLITE_BUSY:
    case SQLITE_LOCKED: *error = "it is locked by another process"; break;
    default: *error = sqlite3_errmsg(raw);
    }
    return false;
}

// Compares the table with the columns the profile names by position. Without a source table there
// is nothing to compare, and a view passes as well as a table.
std::string DbProbe::table_problem(const PluginProfile &profile) {
    if (profile.source_table.empty()) return "";
    const std::string table = in_quotes(profile.source_table);
    std::string error;
    std::string type = object_type(db(), profile.source_table, &error);
    if (!error.empty()) return error;
    if (type.empty()) return "it has no table " + table;
    std::vector<std::string> cols = columns_of(db(), profile.source_table);
    int needed = 0;
    // Positions count from 0: named columns at 0 and 4 need at least 5 columns. Checking this
    // first keeps the indexing in the loop below within cols.
    for (const auto &[pos, name] : profile.named_columns) needed = std::max(needed, pos + 1);
    if (static_cast<int>(cols.size()) < needed)
        return table + " has " + std::to_string(cols.size()) + " columns; the plugin reads " + std::to_string(needed);
    for (const auto &[pos, name] : profile.named_columns) {
        const std::string &got = cols[static_cast<size_t>(pos)];
        // Case is ignored, as SQLite does for column names.
        if (strcasecmp(got.c_str(), name.c_str()) != 0)
            return "column " + std::to_string(pos) + " of " + table + " is " + in_quotes(got) +
                   "; the plugin reads it as " + in_quotes(name);
    }
    return "";
}

bool DbProbe::newest_id(const std::string &table, int64_t *id, bool *empty, std::string *error) {
    jx::store::Stmt s = prepare(db(), "SELECT max(id) FROM " + sql_name(table));
    int rc = s.get() ? sqlite3_step(s.get()) : SQLITE_ERROR;
    // max() without GROUP BY yields one row even for an empty table, so anything but a row is a
    // failure. Emptiness shows as a NULL in that row, and *id is then 0.
    if (rc != SQLITE_ROW) {
        *error = sqlite3_errmsg(db());
        return false;
    }
    *empty = sqlite3_column_type(s.get(), 0) == SQLITE_NULL;
    *id = sqlite3_column_int64(s.get(), 0);
    return true;
}

// False has two meanings, told apart by *error: a message when the query failed, and an empty text
// when more than max_rows rows follow. One row extra is asked for to notice that: with max_rows 10
// the limit is 11, and only 10 rows or fewer count as all.
bool DbProbe::count_passing_after(const std::string &table, int64_t after, const NameFilter &filter, int64_t max_rows,
                                  int64_t *n, std::string *error) {
    bool all = false;
    if (!count_passing_among(table, after, filter, max_rows + 1, n, &all, error)) return false;
    error->clear();
    return all;
}

// The bound limits the rows read, not those that pass, so a filter that rejects nearly everything
// cannot make this walk the whole table. *all is true only when fewer than bound rows came back;
// exactly bound rows leave open whether more follow.
bool DbProbe::count_passing_among(const std::string &table, int64_t after, const NameFilter &filter, int64_t bound,
                                  int64_t *n, bool *all, std::string *error) {
    jx::store::Stmt s = prepare(db(), "SELECT name FROM " + sql_name(table) + " WHERE id > ?1 ORDER BY id LIMIT ?2");
    if (!s.get()) {
        *error = sqlite3_errmsg(db());
        return false;
    }
    sqlite3_bind_int64(s.get(), 1, after);
    sqlite3_bind_int64(s.get(), 2, bound);
    int64_t rows = 0, passing = 0;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        rows++;
        // A NULL name reaches the filter as a null pointer, which passes() has to accept.
        if (filter.passes(reinterpret_cast<const char *>(sqlite3_column_text(s.get(), 0)))) passing++;
    }
    if (rc != SQLITE_DONE) {
        *error = sqlite3_errmsg(db());
        return false;
    }
    *n = passing;
    *all = rows < bound;
    return true;
}

// Tests the patterns against the names in the newest max_rows rows. Unmatched patterns are
// appended to *unmatched, while *names is replaced by up to five sample names in sorted order. If
// *whole is false, older rows were not looked at and an unmatched pattern may still match there.
bool DbProbe::unmatched_patterns(const std::string &table, const std::vector<std::string> &patterns, int64_t max_rows,
                                 std::vector<std::string> *unmatched, std::vector<std::string> *names, bool *whole,
                                 std::string *error) {
    constexpr size_t kNamesShown = 5;
    // The newest rows by the id the plugin orders by: a backward walk of
    // the table's key.
    jx::store::Stmt s = prepare(db(), "SELECT name FROM " + sql_name(table) + " ORDER BY id DESC LIMIT ?1");
    if (!s.get()) {
        *error = sqlite3_errmsg(db());
        return false;
    }
    // The extra row is never examined. Its arrival ends the loop with SQLITE_ROW, which shows that
    // the table goes on; SQLITE_DONE means that it was read to its end.
    sqlite3_bind_int64(s.get(), 1, max_rows + 1);
    std::vector<bool> matched(patterns.size(), false);
    std::set<std::string> seen;
    constexpr size_t kTestedMax = 65536;
    std::unordered_set<std::string> tested;
    int64_t n = 0;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW && n < max_rows) {
        n++;
        const auto *name = reinterpret_cast<const char *>(sqlite3_column_text(s.get(), 0));
        // Rows without a name still count towards max_rows.
        if (!name) continue;
        // The smallest few names, for the message.
        if (seen.size() < kNamesShown || name < *seen.rbegin()) {
            seen.insert(name);
            if (seen.size() > kNamesShown) seen.erase(std::prev(seen.end()));
        }
        // A table holds few names many times over: each is matched once.
        if (tested.size() < kTestedMax && !tested.insert(name).second) continue;
        // sqlite3_strlike returns 0 for a match and follows LIKE: % and _ are wildcards and ASCII
        // case is ignored. The last argument, 0, means that there is no escape character.
        for (size_t i = 0; i < patterns.size(); i++)
            if (!matched[i]) matched[i] = sqlite3_strlike(patterns[i].c_str(), name, 0) == 0;
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        *error = sqlite3_errmsg(db());
        return false;
    }
    *whole = rc == SQLITE_DONE;
    for (size_t i = 0; i < patterns.size(); i++)
        if (!matched[i]) unmatched->push_back(patterns[i]);
    names->assign(seen.begin(), seen.end());
    return true;
}

// The limit sits in the inner query so that it cuts the rows before they are counted; on the outer
// one it would only limit the single result row. With no rows sum() is NULL, which coalesce turns
// into 0.
bool DbProbe::count_null_after(const std::string &table, const std::string &column, int64_t after, int64_t bound,
                               int64_t *n, bool *all, std::string *error) {
    // The column is qualified: SQLite takes an unknown name in double
    // quotes for a text, which is never NULL.
    jx::store::Stmt s =
        prepare(db(), "SELECT count(*), coalesce(sum(c IS NULL), 0) FROM (SELECT src." + sql_name(column) +
                          " AS c FROM " + sql_name(table) + " AS src WHERE id > ?1 ORDER BY id LIMIT ?2)");
    if (s.get()) {
        sqlite3_bind_int64(s.get(), 1, after);
        sqlite3_bind_int64(s.get(), 2, bound);
    }
    if (!s.get() || sqlite3_step(s.get()) != SQLITE_ROW) {
        *error = sqlite3_errmsg(db());
        return false;
    }
    *all = sqlite3_column_int64(s.get(), 0) < bound;
    *n = sqlite3_column_int64(s.get(), 1);
    return true;
}

// False when the profile has no filter column or source table, or when the query fails; *n and
// *all are then not to be used. The reason for a failure is not passed on.
bool unnamed_waiting(DbProbe &db, const PluginProfile &profile, int64_t after, int64_t *n, bool *all) {
    std::string error;
    return !profile.filter_column.empty() && !profile.source_table.empty() &&
           db.count_null_after(profile.source_table, profile.filter_column, after, kWaitingLookBound, n, all, &error);
}

// For n 1, all true and after 40 the text starts "1 record after id 40 has". With all false it is
// "at least 1 of the next" so many "records", hence the plural even for 1.
std::string unnamed_waiting_text(int64_t n, bool all, int64_t after) {
    if (n == 0) return "";
    std::string count =
        all ? std::to_string(n) : "at least " + std::to_string(n) + " of the next " + std::to_string(kWaitingLookBound);
    const bool one = n == 1 && all;
    return count + (one ? " record" : " records") + " after id " + std::to_string(after) + (one ? " has" : " have") +
           " no name (NULL): a name filter, plain or inverted, delivers none of them";
}

// A database without the progress table is a success with *has_table false and nothing added to
// *out. *error must be empty on entry, because it is what tells a failed lookup from a missing
// table.
bool DbProbe::senders(std::vector<StoredProgress> *out, bool *has_table, std::string *error) {
    std::string type = object_type(db(), jx::store::kSentIdTable, error);
    if (!error->empty()) return false;
    *has_table = !type.empty();
    if (!*has_table) return true;
    jx::store::Stmt s = prepare(db(), jx::store::kSelectSenders);
    if (!s.get()) {
        *error = sqlite3_errmsg(db());
        return false;
    }
    std::set<std::string> seen;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        StoredProgress p = progress_row(s.get());
        // If a sender has several rows, the first one the query returns is kept. The set takes its
        // own copy of the name before p is moved from.
        if (seen.insert(p.sender).second) out->push_back(std::move(p));
    }
    if (rc != SQLITE_DONE) {
        *error = sqlite3_errmsg(db());
        return false;
    }
    return true;
}

// True means that the question was answered, not that the sender exists: *found tells that, and
// *out is written only when it is true. As in senders, *error must come in empty.
bool DbProbe::sender(const std::string &id, StoredProgress *out, bool *found, std::string *error) {
    *found = false;
    std::string type = object_type(db(), jx::store::kSentIdTable, error);
    if (!error->empty()) return false;
    if (type.empty()) return true;
    jx::store::Stmt s = prepare(db(), jx::store::kSelectSender);
    if (!s.get()) {
        *error = sqlite3_errmsg(db());
        return false;
    }
    sqlite3_bind_text(s.get(), 1, id.c_str(), static_cast<int>(id.size()), SQLITE_TRANSIENT);
    int rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) {
        *out = progress_row(s.get());
        *found = true;
    } else if (rc != SQLITE_DONE) {
        *error = sqlite3_errmsg(db());
        return false;
    }
    return true;
}

// Each step relies on the ones before it: the file has to be usable before it is opened, and the
// schema readable before tables and columns are compared.
std::string diagnose_database(const std::string &path, const PluginProfile &profile, const std::string &sender,
                              bool test_write_lock) {
    std::string problem = file_problem(path);
    if (!problem.empty()) return problem;
    DbProbe probe;
    std::string error;
    if (!probe.open(path, &error)) return error;
    problem = probe.table_problem(profile);
    if (!problem.empty()) return problem;
    std::string type = object_type(probe.db(), jx::store::kSentIdTable, &error);
    if (!type.empty() && type != "table") return "'sent_id_table' is a " + type + ", not a table";
    // A missing progress table is no problem here; its columns and the stored id are checked only
    // when it exists.
    if (!type.empty()) {
        std::vector<std::string> cols = columns_of(probe.db(), jx::store::kSentIdTable);
        for (const char *needed : {"sender_id", "last_sent_id"}) {
            bool has = false;
            for (const std::string &c : cols) has = has || strcasecmp(c.c_str(), needed) == 0;
            if (!has) return std::string("'sent_id_table' has no column '") + needed + "'";
        }
        StoredProgress p;
        bool found = false;
        const int64_t max = profile.max_progress_id;
        // A max_progress_id of 0 or less turns the range check off, and a sender with no stored
        // row passes. With a maximum of 100, ids 0 and 100 are accepted, while -1, 101 and a value
        // stored as text are reported.
        if (max > 0 && probe.sender(sender, &p, &found, &error) && found &&
            (!p.is_integer || p.last_sent_id < 0 || p.last_sent_id > max))
            return "the stored progress of this sender is not an id from 0 to " + std::to_string(max);
    }
    if (test_write_lock) {
        // A second connection is needed because the first was opened read-only and cannot take a
        // write lock.
        DbProbe rw;
        if (!rw.open(path, &error, true)) return error;
        // Replaces the one-second wait set by open, so that a lock held right now is reported at
        // once.
        sqlite3_busy_timeout(rw.db(), 0);
        // BEGIN IMMEDIATE asks for the write lock without changing any data, and ROLLBACK gives it
        // back straight away.
        int rc = sqlite3_exec(rw.db(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_exec(rw.db(), "ROLLBACK", nullptr, nullptr, nullptr);
        if (rc == SQLITE_BUSY) return "another process holds its write lock";
        if (rc != SQLITE_OK) return sqlite3_errmsg(rw.db());
    }
    return "";
}

}  // namespace jx::host
