/* opcua_data as the OPC UA client service makes it, and sent_id_table as the
 * plugin makes it, for C and C++ tests. */
#ifndef JX_TESTS_SUPPORT_OPCUA_SCHEMA_H
#define JX_TESTS_SUPPORT_OPCUA_SCHEMA_H

#define JX_TEST_OPCUA_SCHEMA                                                                 \
    "CREATE TABLE opcua_data(id INTEGER PRIMARY KEY AUTOINCREMENT, time INTEGER, name TEXT," \
    " size INTEGER, data BLOB);"

/* The same without AUTOINCREMENT: no counter, so ids may be handed out again. */
#define JX_TEST_PLAIN_IDS_SCHEMA \
    "CREATE TABLE opcua_data(id INTEGER PRIMARY KEY, time INTEGER, name TEXT, size INTEGER, data BLOB);"

#define JX_TEST_SENT_ID_SCHEMA \
    "CREATE TABLE sent_id_table(id INTEGER PRIMARY KEY AUTOINCREMENT, sender_id VARCHAR(64), last_sent_id INT);"

#ifdef __cplusplus
namespace jx::test {
constexpr char kOpcuaSchema[] = JX_TEST_OPCUA_SCHEMA;
constexpr char kPlainIdsSchema[] = JX_TEST_PLAIN_IDS_SCHEMA;
constexpr char kSentIdSchema[] = JX_TEST_SENT_ID_SCHEMA;
}  // namespace jx::test
#endif

#endif
