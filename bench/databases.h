// The benchmark's databases: written by opcua-sim, as the OPC UA client
// service would write them, and the per-sender progress that a case starts
// from. Only the tables' own layout is used (opcua_data, sent_id_table),
// never the plugin's statements, which are the plugin's to change.
#ifndef JX_BENCH_DATABASES_H
#define JX_BENCH_DATABASES_H

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../store/sqlite_raii.h"

namespace jx::bench {

using Db = jx::store::Connection;
using Stmt = jx::store::Stmt;

// Read-write, in SQLite's default threading mode, or with extra flags (the
// bare loop opens as the plugin does, SQLITE_OPEN_NOMUTEX); dies on failure.
Db open_db(const std::string &path, int extra_flags = 0);
void exec(sqlite3 *db, const std::string &sql);
Stmt prepare(sqlite3 *db, const char *sql);

// Value groups of the benchmark's records: "group-000" to "group-999",
// each record's picked at random (fixed seed), so that a pattern naming one
// matches 0.1% of the records.
constexpr int kValueGroups = 1000;
std::vector<std::string> value_group_names();

// `records` records of 64-byte payloads, one a second, in the given journal
// mode ("wal" or "delete"), by opcua-sim; replaces the file.
void make_database(const std::string &path, int64_t records, const char *journal);
// `records` records of `bytes`-byte payloads, as make_database writes them.
void make_database_of(const std::string &path, int64_t records, int64_t bytes, const char *journal);

// Makes `sender` the only one in sent_id_table, with every record after
// `last_sent_id` waiting, as after earlier deliveries, and empties the WAL
// into the database file. The plugin's commit scans that table, so a count
// taken with other senders' rows left over from earlier cases would depend
// on the order of the cases; the device has a handful of senders at most.
// A sender whose row is gone keeps its progress in memory, so instances
// still open go on as before.
void start_sender(const std::string &path, const std::string &sender, int64_t last_sent_id);
// The sender's stored last delivered id, -1 when it has none.
int64_t stored_progress(const std::string &path, const std::string &sender);

// The plugin's data query as it stands without a filter: the bare loop
// steps it to show what reading the records costs SQLite alone.
constexpr char kBareDataQuery[] =
    "SELECT *, length(data) AS len FROM opcua_data WHERE id >= ?1 ORDER BY id ASC LIMIT ?2";

}  // namespace jx::bench

#endif
