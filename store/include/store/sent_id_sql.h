// The statements that read and store one sender's progress in
// sent_id_table, shared by the store helpers and the plugin. ?1 of the read
// and ?2 of the update is the sender id, ?1 of the update the delivered id.
#ifndef JX_STORE_SENT_ID_SQL_H
#define JX_STORE_SENT_ID_SQL_H

namespace jx::store {

constexpr char kSelectLastSentId[] = "SELECT last_sent_id FROM sent_id_table WHERE sender_id = ?1 LIMIT 1";
constexpr char kUpdateLastSentId[] = "UPDATE sent_id_table SET last_sent_id=?1 WHERE sender_id=?2";

}  // namespace jx::store

#endif
