#include "database_file.h"

#include <string.h>

#include "opcua_facts.h"
#include "opcua_priv.h"
#include "options.h"

namespace {

// The start of the database file's header as it is now on disk, read past
// SQLite's page cache; false when the file is shorter or cannot be read.
bool read_stable_header(sqlite3 *db, uint8_t out[OPCUA_STABLE_HEADER]) {
    sqlite3_file *file = nullptr;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || !file || !file->pMethods)
        return false;
    return file->pMethods->xRead(file, out, OPCUA_STABLE_HEADER, 0) == SQLITE_OK;
}

// Whether two header starts are of one database in place: the magic text,
// the page size, the reserved space and the payload fractions. The file
// format versions (bytes 18 and 19) are left out: a writer may turn a
// rollback-journal database into a WAL one between two calls.
bool same_database(const uint8_t *a, const uint8_t *b) {
    return memcmp(a, b, 18) == 0 && memcmp(a + 20, b + 20, 4) == 0;
}

}  // namespace

void opcua_file_learn(file_identity *file, sqlite3 *db) {
    static const char kMagic[] = "SQLite format 3";  // with its NUL, 16 bytes
    file->known = read_stable_header(db, file->header) && memcmp(file->header, kMagic, sizeof kMagic) == 0;
}

// The writing service may delete and recreate its database (on a restart,
// say). An open connection would go on reading the deleted file, and in WAL
// mode even commit progress into it, so a moved file closes the state and
// the set-up runs again on the new file, from that file's own
// sent_id_table. A file truncated or written over in place (its first bytes
// gone or changed) is no longer the database the connection's WAL and cache
// belong to: the same. Either way the connection closes without the
// checkpoint SQLite runs on close, which would write the old database's
// pages into the new file (or remove the new file's WAL beside the path).
void opcua_close_if_replaced(jx_instance *inst, opcua_priv *priv) {
    const char *path = opcua_text_option(inst, OPCUA_OPTION_DB);
    int moved = 0;
    if (sqlite3_file_control(priv->db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved) {
        _log(JX_LOG_ERROR, OPCUA_LINE_DB_HEAD "%s" OPCUA_LINE_DB_REPLACED_TAIL "\n", path);
    } else {
        const file_identity &file = priv->session->file;
        uint8_t now[OPCUA_STABLE_HEADER];
        if (!file.known || (read_stable_header(priv->db, now) && same_database(now, file.header))) return;
        _log(JX_LOG_ERROR, OPCUA_LINE_DB_HEAD "%s" OPCUA_LINE_DB_CHANGED_TAIL "\n", path);
    }
    sqlite3_db_config(priv->db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    opcua_close(priv, false);
}
