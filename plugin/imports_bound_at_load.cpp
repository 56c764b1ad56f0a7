// The device build's functions from other libraries, each named once by its
// address. ld gives a MIPS shared object a lazy-binding stub, 16 bytes of
// code, for every function that it only calls; musl's loader binds every
// symbol at load and never runs them. A function whose address the code
// also takes gets no stub, its GOT entry bound at load (as glibc then does
// too): about 1.1 KB of stubs against 4 bytes of code for each address.
// The device test fails on a stub (tests/device/check_shipped_plugin.sh):
// a function the plugin starts to call from elsewhere goes in the list.
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sqlite3.h>

#include "jx_blobmsg.h"
#include "jx_plugin.h"

namespace {

// Each address into a register, which the compiler must then load from the
// GOT; no code is called.
#define OPCUA_TAKE(function) __asm__ volatile("" : : "r"(&function))

__attribute__((constructor)) void take_the_addresses() {
    // The C library.
    OPCUA_TAKE(__errno_location);
    OPCUA_TAKE(asprintf);
    OPCUA_TAKE(exit);
    OPCUA_TAKE(fclose);
    OPCUA_TAKE(fflush);
    OPCUA_TAKE(fopen);
    OPCUA_TAKE(fread);
    OPCUA_TAKE(free);
    OPCUA_TAKE(fseek);
    OPCUA_TAKE(fwrite);
    OPCUA_TAKE(isxdigit);
    OPCUA_TAKE(memcmp);
    OPCUA_TAKE(memcpy);
    OPCUA_TAKE(memset);
    OPCUA_TAKE(realloc);
    OPCUA_TAKE(strerror);
    OPCUA_TAKE(strlen);
    OPCUA_TAKE(strtoull);
    // The host.
    OPCUA_TAKE(_log);
    OPCUA_TAKE(_log_with_count);
    OPCUA_TAKE(jx_blobmsg_add_date);
    OPCUA_TAKE(jx_blobmsg_add_iso_8601_date);
    OPCUA_TAKE(jx_debug_blob);
    OPCUA_TAKE(jx_plugin_set_data);
    OPCUA_TAKE(jx_register_plugin);
    // libubox (our own blob layer's are the plugin's own: no stub either way).
    OPCUA_TAKE(blob_buf_free);
    OPCUA_TAKE(blob_buf_grow);
    OPCUA_TAKE(blob_buf_init);
    OPCUA_TAKE(blobmsg_check_attr_len);
    // SQLite.
    OPCUA_TAKE(sqlite3_bind_int);
    OPCUA_TAKE(sqlite3_bind_int64);
    OPCUA_TAKE(sqlite3_bind_text);
    OPCUA_TAKE(sqlite3_bind_value);
    OPCUA_TAKE(sqlite3_busy_timeout);
    OPCUA_TAKE(sqlite3_changes);
    OPCUA_TAKE(sqlite3_close);
    OPCUA_TAKE(sqlite3_column_blob);
    OPCUA_TAKE(sqlite3_column_bytes);
    OPCUA_TAKE(sqlite3_column_count);
    OPCUA_TAKE(sqlite3_column_int);
    OPCUA_TAKE(sqlite3_column_int64);
    OPCUA_TAKE(sqlite3_column_name);
    OPCUA_TAKE(sqlite3_column_text);
    OPCUA_TAKE(sqlite3_column_type);
    OPCUA_TAKE(sqlite3_create_function_v2);
    OPCUA_TAKE(sqlite3_db_config);
    OPCUA_TAKE(sqlite3_db_readonly);
    OPCUA_TAKE(sqlite3_errmsg);
    OPCUA_TAKE(sqlite3_exec);
    OPCUA_TAKE(sqlite3_file_control);
    OPCUA_TAKE(sqlite3_finalize);
    OPCUA_TAKE(sqlite3_free);
    OPCUA_TAKE(sqlite3_malloc);
    OPCUA_TAKE(sqlite3_mprintf);
    OPCUA_TAKE(sqlite3_open_v2);
    OPCUA_TAKE(sqlite3_prepare_v2);
    OPCUA_TAKE(sqlite3_reset);
    OPCUA_TAKE(sqlite3_result_error);
    OPCUA_TAKE(sqlite3_result_int);
    OPCUA_TAKE(sqlite3_step);
    OPCUA_TAKE(sqlite3_stricmp);
    OPCUA_TAKE(sqlite3_stmt_busy);
    OPCUA_TAKE(sqlite3_stmt_status);
    OPCUA_TAKE(sqlite3_str_append);
    OPCUA_TAKE(sqlite3_str_appendf);
    OPCUA_TAKE(sqlite3_str_errcode);
    OPCUA_TAKE(sqlite3_str_finish);
    OPCUA_TAKE(sqlite3_str_new);
    OPCUA_TAKE(sqlite3_user_data);
    OPCUA_TAKE(sqlite3_value_blob);
    OPCUA_TAKE(sqlite3_value_bytes);
    OPCUA_TAKE(sqlite3_value_type);
}

#undef OPCUA_TAKE

}  // namespace
