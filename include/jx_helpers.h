/*
 * Helpers that jx_input_opcua.so exports for the host's input plugins.
 *
 * All of them run on the host's thread and keep no state between calls.
 * Messages go through the host's _log. Unless a contract says otherwise, a
 * status result is 0 for success and 1 for failure.
 *
 * Usable from C and C++.
 */
#ifndef JX_HELPERS_H
#define JX_HELPERS_H

#include <stdint.h>

#include <sqlite3.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Marks what the library exports; everything else stays hidden. */
#ifndef JX_API
#define JX_API __attribute__((visibility("default")))
#endif

struct blob_attr;
struct blob_buf;
struct jx_option_block;

/* ---- Database opening ---------------------------------------------------- */

/* Opens path (not null) with the SQLite open flags exactly as given and a
 * 1000 ms busy timeout. Refuses (null) a database SQLite could open only for
 * reading unless flags is exactly SQLITE_OPEN_READONLY. Null on failure, with
 * one level-4 message and nothing left open; the caller closes the handle
 * with sqlite3_close. */
JX_API sqlite3 *jx_open_db(const char *path, int flags);

/* ---- Sent-ID table ------------------------------------------------------- */

/* The sent-ID helpers take an open connection and a non-null sender id,
 * which is bound, never pasted into SQL: any text is safe. Each failure is
 * logged at level 4 and changes no row. */

/* Creates sent_id_table if missing and the sender's row (last_sent_id 0) if
 * missing; an existing row is left as it is. */
JX_API int jx_init_sent_id_table(sqlite3 *db, const char *sender_id);

/* Sets last_sent_id of every row of the sender. A sender without a row is
 * not an error (nothing changes, result 0). */
JX_API int jx_update_sent_id_table(sqlite3 *db, const char *sender_id, int64_t last_sent_id);

/* Reads the sender's last_sent_id into *last_sent_id (NULL reads as 0).
 * On failure, a missing row included, *last_sent_id is left unchanged. */
JX_API int jx_get_sent_id_table(sqlite3 *db, const char *sender_id, int64_t *last_sent_id);

/* ---- Database identity --------------------------------------------------- */

/* The database id: the first group (up to 8 hex digits) of the UUID in
 * metadata.fingerprint, 1..0xFFFFFFFF; 0 when there is none (no metadata
 * table or no row: nothing logged) or it is invalid (logged at level 4).
 * Untrusted fingerprints are safe. */
JX_API uint64_t jx_get_db_id(sqlite3 *db);

/* ---- ID cache file (16 bytes: database id, last sent id, big-endian) ----- */

/* The ID cache helpers take a non-null path and log every failure (level 4;
 * creating or resetting a file is a level-1 notice). A write counts only once
 * it has been flushed to the file. Bytes after the first 16 are ignored. */

/* Creates a missing cache file with db_id and 0, resets one that holds
 * another database id to db_id and 0 in place, leaves a matching one
 * untouched. A file that cannot be read (under 16 bytes) fails, unrepaired. */
JX_API int jx_init_id_cache(const char *path, uint64_t db_id);

/* Reads both values; on failure both variables are left unchanged. */
JX_API int jx_read_id_cache(const char *path, uint64_t *db_id, int64_t *last_sent_id);

/* Creates or truncates the file and writes both values; a failed write can
 * leave the file empty or partial. */
JX_API int jx_write_id_cache(const char *path, uint64_t db_id, int64_t last_sent_id);

/* Replaces the last sent id (bytes 8..15, sign-extended) of an existing file;
 * never creates one. */
JX_API int jx_update_id_cache(const char *path, int32_t last_sent_id);

/* ---- Query assembly and row counting ------------------------------------- */

/* format holds three %s: table, connective ("AND " when fragment is not
 * null), fragment; table and fragment go in unchanged (no quoting). Result
 * freed by the caller with free(); null when formatting fails, with nothing
 * logged. The fragment stays the caller's. */
JX_API char *jx_build_query(const char *table, const char *format, const char *fragment);

/* Binds id to ?1, steps once and resets: the count in column 0, 0 when there
 * is no row or the step fails, -1 when the bind fails (logged at level 4; the
 * statement is then not stepped). Other bindings stay. */
JX_API int32_t jx_count_rows(sqlite3_stmt *stmt, int32_t id);

/* ---- Filter clauses ------------------------------------------------------ */

/* "( col LIKE ?first OR col LIKE ?first+1 ...)"; operator index 0 joins
 * with OR, 1 with AND; invert writes NOT LIKE. column is written unchanged:
 * never pass untrusted text. Null for count 0, an operator index of 2 or
 * more, or no memory; nothing logged. Freed with sqlite3_free. */
JX_API char *jx_prepare_query_ext(uint32_t count, uint32_t op_index, int invert, const char *column, uint32_t first);

/* Binds the children of list (null: none) whose type is wanted_type, a
 * string or INT64/32/16 type, to ?first, ?first+1, ...; any other wanted type
 * logs "Wrong filter type" per child. The list may be untrusted: a child that
 * fails blobmsg_check_attr is not bound but keeps its number. Failures are
 * logged at level 4 only. */
JX_API void jx_bind_query_ext(struct blob_attr *list, sqlite3_stmt *stmt, int32_t first, int wanted_type);

/* One test per child (any type) of the holder's root list, from
 * first_format and later_format with ?3, ?4, ..., then ")". With
 * option_pos >= 0 the formats get the NOT-word ("NOT" or "") of that boolean
 * option first. Freed with sqlite3_free; null on no memory, a null holder or
 * root, or an option position not below the block's count. */
JX_API char *prepare_query(struct blob_buf *holder, const char *first_format, const char *later_format,
                           int32_t option_pos, struct jx_option_block *options);

/* Binds every child of the holder's root list, each by its own type, to ?3,
 * ?4, ...; a null holder or root binds nothing. The list may be untrusted, as
 * for jx_bind_query_ext. Failures are logged at level 4 only. */
JX_API void filters_to_query(struct blob_buf *holder, sqlite3_stmt *stmt);

#ifdef __cplusplus
}
#endif

#endif /* JX_HELPERS_H */
