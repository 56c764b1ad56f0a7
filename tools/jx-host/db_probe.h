// A look at a plugin's database from outside the plugin: the facts jx-host
// shows (newest record, each sender's progress, what is waiting) and the
// causes it names when a collection fails. Read-only unless a function says
// otherwise; never waits for a lock.
#ifndef JX_HOST_DB_PROBE_H
#define JX_HOST_DB_PROBE_H

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "plugin_profile.h"
#include "store/sqlite_raii.h"

namespace jx::host {

// The progress a sender has stored, as the plugin reads it: its first row.
struct StoredProgress {
    std::string sender;
    int64_t last_sent_id = 0;
    bool is_integer = true;  // false: the column holds some other value
};

class DbProbe {
  public:
    // Opens path read-only (or read-write); false with *error saying why.
    bool open(const std::string &path, std::string *error, bool writable = false);
    sqlite3 *db() const { return db_.get(); }
    const std::string &path() const { return path_; }

    // Why the source table cannot serve the plugin: missing, too few
    // columns, a column of another name where the plugin's SQL names one.
    // Empty when it fits.
    std::string table_problem(const PluginProfile &profile);
    // The newest id of the table; false with *error. *empty: no rows (then
    // *id is 0).
    bool newest_id(const std::string &table, int64_t *id, bool *empty, std::string *error);
    // Records with an id above after that the filter passes, when at most
    // max_rows records follow after (a bounded look); false with *error, or
    // with error empty when more follow.
    bool count_passing_after(const std::string &table, int64_t after, const NameFilter &filter, int64_t max_rows,
                             int64_t *n, std::string *error);
    // Records with an id above after that the filter passes, among the first
    // `bound` records above after. *all: fewer than `bound` were there, so
    // none was left out.
    bool count_passing_among(const std::string &table, int64_t after, const NameFilter &filter, int64_t bound,
                             int64_t *n, bool *all, std::string *error);
    // Which of the LIKE patterns (as the plugin's filter tests them) match
    // no name among the newest max_rows records of the table: a look bounded
    // in time whatever the table's size. *names: a few of the names seen,
    // sorted; *whole: the look took in every record.
    bool unmatched_patterns(const std::string &table, const std::vector<std::string> &patterns, int64_t max_rows,
                            std::vector<std::string> *unmatched, std::vector<std::string> *names, bool *whole,
                            std::string *error);
    // Records with an id above after whose column is NULL, among the first
    // `bound` records above after (a bounded look on a large table). *all:
    // fewer than `bound` were there, so none was left out.
    bool count_null_after(const std::string &table, const std::string &column, int64_t after, int64_t bound, int64_t *n,
                          bool *all, std::string *error);
    // Each sender once, in the table's order. *has_table: false when there is
    // no sent_id_table yet (then the list is empty and the call succeeds).
    bool senders(std::vector<StoredProgress> *out, bool *has_table, std::string *error);
    bool sender(const std::string &id, StoredProgress *out, bool *found, std::string *error);

  private:
    jx::store::Connection db_;
    std::string path_;
};

// The records a look at what waits reads at most, when it reads each record
// rather than counting ids.
constexpr int64_t kWaitingLookBound = 100000;

// Records whose name filter column is NULL are delivered by no name filter,
// plain or inverted (NOT LIKE on NULL is not true). How many of the records
// after `after` have none, among the first kWaitingLookBound: true with *n
// and *all (none left out); false when the profile knows no such column
// or the look fails.
bool unnamed_waiting(DbProbe &db, const PluginProfile &profile, int64_t after, int64_t *n, bool *all);
// "N records after ID have no name (NULL): ..." for the operator; empty
// when there are none.
std::string unnamed_waiting_text(int64_t n, bool all, int64_t after);

// An identifier quoted for SQL: double quotes, those inside doubled.
inline std::string sql_name(const std::string &name) {
    std::string out = "\"";
    for (char c : name) out += c == '"' ? std::string("\"\"") : std::string(1, c);
    return out + "\"";
}

// jx::store::prepare for a text built at run time.
inline jx::store::Stmt prepare(sqlite3 *db, const std::string &sql) { return jx::store::prepare(db, sql.c_str()); }

// Why a collection from the database at path fails, as far as a look from
// outside tells: the file, its folder, SQLite's view of it, the source
// table, sent_id_table and the sender's stored progress (when the profile
// knows what the plugin can read). Empty when nothing is found. test_write_lock: also try to take the write lock (BEGIN
// IMMEDIATE, then ROLLBACK: nothing is written), which opens the file for
// writing.
std::string diagnose_database(const std::string &path, const PluginProfile &profile, const std::string &sender,
                              bool test_write_lock);

}  // namespace jx::host

#endif
