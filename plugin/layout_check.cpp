#include "layout_check.h"

#include "jx_plugin.h"
#include "opcua_priv.h"
#include "opcua_sql.h"

namespace {

// The name held in place, not pointed to: no relocation for the loader.
struct named_column {
    uint8_t position;
    char name[7];
};
// The columns that the queries name are read by position: a table of
// another layout would hand over one column as another.
constexpr named_column kNamedColumns[] = {
    {COL_ID, OPCUA_COLUMN_ID}, {COL_NAME, OPCUA_COLUMN_NAME}, {COL_DATA, OPCUA_COLUMN_DATA}};
// Columns 1 and 3 may have any names but each other's: the time at the
// size's position would go out as the size, and the size as the time.
constexpr named_column kSwappedColumns[] = {{COL_TIME, OPCUA_COLUMN_SIZE}, {COL_SIZE, OPCUA_COLUMN_TIME}};

bool named(sqlite3_stmt *stmt, const named_column &c) {
    const char *name = sqlite3_column_name(stmt, c.position);
    return name && sqlite3_stricmp(name, c.name) == 0;
}

// How often SQLite has prepared the data queries again by itself: each is
// prepared again at its own first step after a change, so the sum moves at
// the step of the one to check.
int reprepared(const opcua_priv *priv) {
    int n = sqlite3_stmt_status(priv->data_stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
    const filter_window &w = priv->session->window;
    if (!w.data_stmt) return n;
    return n + sqlite3_stmt_status(w.data_stmt, SQLITE_STMTSTATUS_REPREPARE, 0) +
           sqlite3_stmt_status(w.budget_stmt, SQLITE_STMTSTATUS_REPREPARE, 0);
}

}  // namespace

bool opcua_columns_as_read(sqlite3_stmt *data_stmt) {
    // The query adds len after the table's columns: in a table of fewer
    // columns it would be read as the data, and records handed over wrong.
    int columns = sqlite3_column_count(data_stmt) - 1;
    if (columns < COL_COUNT) {
        _log(JX_LOG_ERROR, "Table '%s' has %d columns; at least %d are needed\n", kOpcuaTable, columns,
             static_cast<int>(COL_COUNT));
        return false;
    }
    for (const named_column &c : kNamedColumns) {
        if (!named(data_stmt, c)) {
            _log(JX_LOG_ERROR,
                 "Table '%s' has no column %s at position %d; columns 0, 2 and 4 must be id, name and data\n",
                 kOpcuaTable, c.name, c.position);
            return false;
        }
    }
    for (const named_column &c : kSwappedColumns) {
        if (named(data_stmt, c)) {
            _log(JX_LOG_ERROR,
                 "Table '%s' has its column %s at position %d; columns 1 and 3 must be the time and the size\n",
                 kOpcuaTable, c.name, c.position);
            return false;
        }
    }
    return true;
}

void opcua_layout_start(opcua_priv *priv) {
    layout_check *l = &priv->session->layout;
    l->reprepared = reprepared(priv);
    l->holds = true;
}

bool opcua_layout_holds(opcua_priv *priv, sqlite3_stmt *stepped) {
    layout_check *l = &priv->session->layout;
    int now = reprepared(priv);
    if (now != l->reprepared || !l->holds) {
        l->reprepared = now;
        l->holds = opcua_columns_as_read(stepped);
    }
    return l->holds;
}
