/* An author's descriptor, written once for C and C++: the host interface
 * header and its option-block declaration must compile without a warning
 * under -Wpedantic in both (tests/examples/CMakeLists.txt compiles it with
 * each language and standard). */
#include "jx_plugin.h"

enum { CHECK_OPTION_DB, CHECK_OPTION_BATCH, CHECK_OPTION__MAX };

static JX_OPTION_BLOCK(CHECK_OPTION__MAX) check_options = {
    {0},
    CHECK_OPTION__MAX,
    0,
    {
        {"check_db", JX_OPTION_TEXT, 0, 0, 0, 0, 0, {0}, 0, 0, NULL, "Database path", 0},
        {"check_batch", JX_OPTION_INTEGER, 0, 0, 0, 1, 100, {10}, 0, 0, NULL, "Records per delivery", 0},
    },
};

static const struct jx_attr check_attrs[] = {
    {"n", "Record number", 5, {0, 0}},
    {NULL, NULL, 0, {0, 0}},
};

static int check_routine(struct jx_instance *inst) {
    (void)inst;
    return JX_ROUTINE_NOTHING;
}

struct jx_plugin check_plugin = {
    {NULL, NULL},
    "1.0",
    "check",
    "header check",
    1,
    16,
    check_routine,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    NULL,
    check_attrs,
    JX_OPTION_BLOCK_HEAD(check_options),
    8,
};

int check_option_count(void);
int check_option_count(void) {
    return (int)check_plugin.options->count + (jx_boolean_option_set(&check_options.options[0]) ? 1 : 0);
}
