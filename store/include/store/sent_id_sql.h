// The statements on sent_id_table, for the store helpers, the plugin, and
// the tools and benchmarks that read or set a sender's progress: every read
// and update of the table is one of these. ?1 is the sender id, except in
// the statements that store a progress, where ?1 is the delivered id and ?2
// the sender id.
#ifndef JX_STORE_SENT_ID_SQL_H
#define JX_STORE_SENT_ID_SQL_H

namespace jx::store {

inline constexpr char kSentIdTable[] = "sent_id_table";

// The table as the store helpers make it.
inline constexpr char kCreateSentIdTable[] =
    "CREATE TABLE IF NOT EXISTS sent_id_table(id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "sender_id TEXT,last_sent_id INTEGER);";

// One sender's progress.
inline constexpr char kSelectLastSentId[] = "SELECT last_sent_id FROM sent_id_table WHERE sender_id = ?1 LIMIT 1";
// Every row of the sender.
inline constexpr char kUpdateLastSentId[] = "UPDATE sent_id_table SET last_sent_id=?1 WHERE sender_id=?2";
// A row at progress 0 for the sender, unless it has one: the table has no
// uniqueness constraint, so inserting only when absent is what keeps a
// sender to one row.
inline constexpr char kInsertSenderIfAbsent[] =
    "INSERT INTO sent_id_table(sender_id, last_sent_id) SELECT ?1, 0 "
    "WHERE NOT EXISTS(SELECT 1 FROM sent_id_table WHERE sender_id = ?1)";
// A row for a sender that has none, at a given progress.
inline constexpr char kInsertSentId[] = "INSERT INTO sent_id_table(sender_id, last_sent_id) VALUES(?2, ?1)";

// Every sender and its progress, in the order they were added.
inline constexpr char kSelectSenders[] = "SELECT sender_id, last_sent_id FROM sent_id_table ORDER BY rowid";
// One sender and its progress.
inline constexpr char kSelectSender[] =
    "SELECT sender_id, last_sent_id FROM sent_id_table WHERE sender_id = ?1 LIMIT 1";
// The sender's rows, whole.
inline constexpr char kSelectSenderRows[] = "SELECT * FROM sent_id_table WHERE sender_id = ?1";
// The sender's rows; ?2 is the sender id, as in the statements that store a
// progress, so that one binding serves them all.
inline constexpr char kDeleteSender[] = "DELETE FROM sent_id_table WHERE sender_id = ?2";
// No sender at all.
inline constexpr char kDeleteSenders[] = "DELETE FROM sent_id_table";

}  // namespace jx::store

#endif
