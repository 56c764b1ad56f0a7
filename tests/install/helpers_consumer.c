/*
 * A program built against the installed files with pkg-config alone: the
 * helpers from jx_input_opcua.so, the host functions they call from
 * libjx_host.so, the blob layer from jx_ubox (or the system libubox).
 * Prints the query it built and what it counted.
 */
#include <stdio.h>
#include <stdlib.h>

#include <libubox/blobmsg.h>

#include <jx_helpers.h>

int main(void) {
    struct blob_buf list = {0};
    sqlite3_stmt *stmt = NULL;
    char *fragment = NULL;
    char *sql = NULL;
    int64_t last = -1;
    int32_t count = -1;
    int ok;

    sqlite3 *db = jx_open_db(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ok = db && sqlite3_exec(db,
                            "CREATE TABLE events(id INTEGER PRIMARY KEY, source TEXT);"
                            "INSERT INTO events(source) VALUES ('net0'), ('disk'), ('NET1'), ('wifi');",
                            NULL, NULL, NULL) == SQLITE_OK;
    ok = ok && jx_init_sent_id_table(db, "consumer") == 0 && jx_get_sent_id_table(db, "consumer", &last) == 0;

    /* A filter list: a plain container of strings, as the host makes one. */
    ok = ok && blob_buf_init(&list, 0) == 0 && blobmsg_add_string(&list, NULL, "net%") == 0 &&
         blobmsg_add_string(&list, NULL, "wifi") == 0;
    ok = ok && (fragment = jx_prepare_query_ext(2, 0, 0, "source", 3)) != NULL;
    ok = ok && (sql = jx_build_query("events", "SELECT COUNT(*) FROM %s WHERE id > ?1 %s%s", fragment)) != NULL;
    ok = ok && sqlite3_prepare_v2(db, sql, -1, &stmt, NULL) == SQLITE_OK;
    if (ok) {
        jx_bind_query_ext(list.head, stmt, 3, BLOBMSG_TYPE_STRING);
        count = jx_count_rows(stmt, (int32_t)last);
    }
    printf("%s\nlast_sent_id %lld, counted %d\n", sql ? sql : "(no query)", (long long)last, count);

    sqlite3_finalize(stmt);
    free(sql);
    sqlite3_free(fragment);
    blob_buf_free(&list);
    sqlite3_close(db);
    return ok ? 0 : 1;
}
