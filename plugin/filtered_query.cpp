#include "filtered_query.h"

#include <stdlib.h>

#include <memory>

#include "jx_helpers.h"
#include "jx_plugin.h"
#include "opcua_sql.h"
#include "store/db_error.h"

namespace {

// Query texts from jx_build_query (asprintf).
struct c_free {
    void operator()(void *p) const { free(p); }
};
using c_text = std::unique_ptr<char, c_free>;

}  // namespace

bool opcua_prepare_filtered(sqlite3 *db, const char *format, const char *filter, sqlite3_stmt **out) {
    c_text sql(jx_build_query(kOpcuaTable, format, filter));
    if (!sql) return false;
    if (sqlite3_prepare_v2(db, sql.get(), -1, out, nullptr) == SQLITE_OK) return true;
    jx::store::log_db_error(db, "Error preparing statement: %s\n");
    return false;
}
