/* opcua_data as the OPC UA client service makes it, for C and C++ tests. */
#ifndef JX_TESTS_SUPPORT_OPCUA_SCHEMA_H
#define JX_TESTS_SUPPORT_OPCUA_SCHEMA_H

#define JX_TEST_OPCUA_SCHEMA                                                                 \
    "CREATE TABLE opcua_data(id INTEGER PRIMARY KEY AUTOINCREMENT, time INTEGER, name TEXT," \
    " size INTEGER, data BLOB);"

#ifdef __cplusplus
namespace jx::test {
constexpr char kOpcuaSchema[] = JX_TEST_OPCUA_SCHEMA;
}  // namespace jx::test
#endif

#endif
