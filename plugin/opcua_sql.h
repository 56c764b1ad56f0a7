// Every SQL text of the OPC UA plugin. Values reach SQLite as bound
// parameters; the sender id, where a text needs it, only through SQLite's own
// %Q quoting.
#ifndef JX_PLUGIN_OPCUA_SQL_H
#define JX_PLUGIN_OPCUA_SQL_H

#include "opcua_facts.h"

// The table the OPC UA client service fills; the data query reads its
// columns by position (opcua_column).
inline constexpr char kOpcuaTable[] = OPCUA_TABLE;

// jx_build_query formats: table, connective, filter fragment. ?1 the id
// the read goes on after, ?2 the last id of a filtered read's window (in
// its fragments below; without it a read goes to the table's end: a bound
// would hide the ids that cannot be carried, which are reported), ?3 the
// row limit, ?4... filter patterns.
// The records: at most opcua_segments rows, one in table mode.
inline constexpr char kDataQueryFormat[] =
    "SELECT *, length(data) AS len FROM %s WHERE id > ?1 %s%s ORDER BY id ASC LIMIT ?3";
// The rows for the sender that wait after a read, without their data: how
// many (the answer is decided on up to opcua_segments + 1) and the room the
// next one takes in a blob.
inline constexpr char kWaitingQueryFormat[] =
    "SELECT id, length(CAST(name AS BLOB)), length(data) FROM %s WHERE id > ?1 %s%s ORDER BY id ASC LIMIT ?3";

// The name filter as SQL functions of the connection (name_match.h): the
// filtered queries test their rows with the first, the reads with the
// second, which counts their rows against the budget.
#define OPCUA_NAME_PASSES "opcua_name_passes(" OPCUA_COLUMN_NAME ")"
#define OPCUA_NAME_PASSES_COUNTED "opcua_read_passes(" OPCUA_COLUMN_NAME ")"
// The fragments of a filtered read within a window, for the formats above.
inline constexpr char kWindowDataFilter[] = "id <= ?2 AND " OPCUA_NAME_PASSES_COUNTED;
inline constexpr char kWindowWaitingFilter[] = "id <= ?2 AND " OPCUA_NAME_PASSES;
// The data query's where no two rows share an id: the read's budget ends
// it (its rows are counted), so that the window's end is tested only on the
// rows the filter passes, SQLite's test of a row's id on every row costing
// about a fifth of the row. SQLite tests the terms in their order: the
// filter comes first, so that every row examined counts. The row the budget
// stopped at comes out wherever it is: it tells how far the read got.
inline constexpr char kBudgetWindowFilter[] = OPCUA_NAME_PASSES_COUNTED " AND (+id <= ?2 OR opcua_read_spent())";

// The newest id: on the rowid, one step to the end of the table. Stepped
// first, it holds the call's read transaction.
inline constexpr char kNewestIdQuery[] = "SELECT max(id) FROM " OPCUA_TABLE;

// The lowest id: NULLs sort first, then numbers. Reads start above the
// last delivered id, so a row at NULL, 0 or below is never read; set-up
// looks for one, on the rowid a step to the table's start.
// Column 0 tells whether that id is NULL or below 1 (SQLite compares: the
// plugin does no floating-point arithmetic), column 1 is the id as SQL.
inline constexpr char kLowestIdQuery[] =
    "SELECT id IS NULL OR id < 1, quote(id) FROM " OPCUA_TABLE " ORDER BY id LIMIT 1";
// Read in that transaction: the schema cookie (a table dropped and made
// again, any schema change, moves it). A plain PRAGMA statement: its table
// form prepares a statement on every step.
inline constexpr char kSchemaCookieQuery[] = "PRAGMA schema_version";
// The connection's page cache, in KiB: a call reads its pages once, in id
// order, and when another connection has committed SQLite empties the
// cache, at a cost that grows with what it holds.
inline constexpr char kCacheSizeQuery[] = "PRAGMA cache_size = -128";
// The pages of the database, in its file and its WAL: 0 before its writer
// made it.
inline constexpr char kPageCountQuery[] = "PRAGMA page_count";
// The table's AUTOINCREMENT counter; there is no sqlite_sequence while no
// table of the file has one.
inline constexpr char kCounterQuery[] = "SELECT seq FROM sqlite_sequence WHERE name = '" OPCUA_TABLE "'";
// 1 when the table's primary key is its id alone: no two rows then share an
// id (a NULL id, which a legacy primary key allows more than once, is never
// read).
inline constexpr char kIdsUniqueQuery[] = "SELECT count(*) = 1 AND max(name = '" OPCUA_COLUMN_ID
                                          "' COLLATE NOCASE) FROM pragma_table_info('" OPCUA_TABLE "') WHERE pk > 0";
// The id of the row that ends a window of ?2 rows after ?1.
inline constexpr char kWindowEndQuery[] =
    "SELECT id FROM " OPCUA_TABLE " WHERE id > ?1 ORDER BY id ASC LIMIT 1 OFFSET ?2";
// The table's columns as they are now, by position (prepared, never
// stepped).
inline constexpr char kColumnsQuery[] = "SELECT * FROM " OPCUA_TABLE;
// sqlite3_mprintf format: the names of columns 1 to 4 (%w). What tells one
// row at an id from another, without reading its data; by position, so
// that a renamed column leaves every row's mark as it was.
inline constexpr char kMarkQueryFormat[] =
    "SELECT \"%w\", CAST(\"%w\" AS BLOB), \"%w\", length(\"%w\") FROM " OPCUA_TABLE " WHERE id = ?1";

// sqlite3_mprintf format; both %Q are the sender id.
inline constexpr char kCreateSentIdRowFormat[] =
    "CREATE TABLE IF NOT EXISTS sent_id_table(id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "sender_id VARCHAR(64), last_sent_id INT);"
    "INSERT INTO sent_id_table(sender_id, last_sent_id) SELECT %Q, 0 "
    "WHERE NOT EXISTS(SELECT 1 FROM sent_id_table WHERE sender_id = %Q);";

// Reading and storing the sender's progress: store/sent_id_sql.h (the
// update prepared once, bound per delivery).

// The column the name filter tests, and the number of its first placeholder.
inline constexpr char kFilterColumn[] = OPCUA_COLUMN_NAME;
constexpr unsigned kFilterFirstParam = 4;

#endif
