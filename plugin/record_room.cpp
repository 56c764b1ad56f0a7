// The room a record takes in a blob, known before it is written: once a
// call or so, so it is compiled with the cold code, not with the writer.
#include <sqlite3.h>

#include "opcua_sql.h"
#include "record_blob.h"
#include "record_layout.h"

using namespace opcua_layout;

size_t opcua_record_room(bool has_name, size_t name_len, bool has_data, size_t data_len, bool nested) {
    return (nested ? attr_size(kTable, 0) : 0) + attr_size(kTimestamp, sizeof(uint64_t)) +
           attr_size(kBdate, sizeof(uint32_t)) + (has_name ? attr_size(kName, name_len) : 0) +
           (has_data ? attr_size(kData, data_len) : 0) + attr_size(kSize, sizeof(uint32_t));
}

size_t opcua_row_room(sqlite3_stmt *stmt, bool nested) {
    bool has_name = sqlite3_column_type(stmt, COL_NAME) != SQLITE_NULL;
    bool has_data = sqlite3_column_type(stmt, COL_DATA) != SQLITE_NULL;
    // The name's bytes and the data held bound what the record copies.
    size_t name_len = has_name ? static_cast<size_t>(sqlite3_column_bytes(stmt, COL_NAME)) + 1 : 0;
    size_t data_len = has_data ? static_cast<size_t>(sqlite3_column_bytes(stmt, COL_DATA)) : 0;
    return opcua_record_room(has_name, name_len, has_data, data_len, nested) + kHostDatesRoom;
}
