// Every SQL text of the OPC UA plugin. Values reach SQLite as bound
// parameters; the sender id, where a text needs it, only through SQLite's own
// %Q quoting.
#ifndef JX_PLUGIN_OPCUA_SQL_H
#define JX_PLUGIN_OPCUA_SQL_H

// The table the OPC UA client service fills, and the positions of its
// columns: the data query reads them by position.
constexpr char kOpcuaTable[] = "opcua_data";
enum opcua_column { COL_ID, COL_TIME, COL_NAME, COL_SIZE, COL_DATA, COL_COUNT };

// jx_build_query format: table, connective, filter fragment.
// ?1 record id, ?2 row limit, ?3... filter patterns. The limit is one more
// than opcua_segments: a row beyond what fits tells that more are waiting,
// and the rows of a long backlog cost no more than those of a short one.
constexpr char kDataQueryFormat[] =
    "SELECT *, length(data) AS len FROM %s WHERE id >= ?1 %s%s ORDER BY id ASC LIMIT ?2";

// The newest id: on the rowid, one step to the end of the table.
constexpr char kNewestIdQuery[] = "SELECT max(id) FROM opcua_data";

// sqlite3_mprintf format; both %Q are the sender id.
constexpr char kCreateSentIdRowFormat[] =
    "CREATE TABLE IF NOT EXISTS sent_id_table(id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "sender_id VARCHAR(64), last_sent_id INT);"
    "INSERT INTO sent_id_table(sender_id, last_sent_id) SELECT %Q, 0 "
    "WHERE NOT EXISTS(SELECT 1 FROM sent_id_table WHERE sender_id = %Q);";

// Reading and storing the sender's progress: jx::store::kSelectLastSentId
// and jx::store::kUpdateLastSentId (the update prepared once, bound per
// delivery).

// The column the name filter tests, and the number of its first placeholder.
constexpr char kFilterColumn[] = "name";
constexpr unsigned kFilterFirstParam = 3;

#endif
