/*
 * Host interface of the data-forwarding daemon, as seen by an input plugin.
 *
 * The host loads a plugin with dlopen; the plugin's constructor hands its
 * descriptor to jx_register_plugin. The host then keeps one jx_instance per
 * configured sender and calls the descriptor's callbacks on its own thread:
 * format once the options are filled in, routine whenever it wants data,
 * status after each delivery, teardown last. The host functions declared at
 * the end are provided by the host process and resolved when the plugin is
 * loaded.
 *
 * What a routine call hands over (jx_plugin_set_data, at most one blob a
 * call), by the type its blob_buf_init gave the root:
 *   BLOBMSG_TYPE_ARRAY  one unnamed table per record (blobmsg_open_table
 *                       with a null name), each holding the record's named
 *                       attributes, as the descriptor's attribute table says;
 *   BLOBMSG_TYPE_TABLE  exactly one record: its named attributes directly in
 *                       the root.
 * The host reads the members of any root but an array by their names: an
 * unnamed member there is left out, so an array opened inside a table (or
 * inside a root of type 0) delivers an empty record. A blob with no member
 * delivers nothing yet counts as delivered, and the status callback then
 * moves the plugin's progress: when a call has nothing, hand over nothing
 * and return JX_ROUTINE_NOTHING. jx-host warns, once per sender, about each
 * of these and about a result that contradicts what the call handed over.
 *
 * Fields named reserved, zero, host_words and the unnamed callbacks
 * (callback2, callback5, callback7, callback8) are the host's: leave them
 * zero or null; no host calls or reads them on the plugin's behalf.
 *
 * Usable from C (C99 on) and C++, free of -Wpedantic warnings in both.
 */
#ifndef JX_PLUGIN_H
#define JX_PLUGIN_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#ifdef __cplusplus
extern "C" {
#endif

struct blob_attr;
struct blob_buf;
struct jx_instance;

/* One attribute that the plugin's records carry; a table of these ends with
 * an all-zero record. type is a blobmsg type code. */
struct jx_attr {
    const char *name;
    const char *description;
    uint32_t type;
    uint32_t reserved[2];
};

/* One choice of a select option; a table of these ends with an all-zero
 * record. */
struct jx_choice {
    const char *value;
    const char *label;
    uint32_t number;
};

/* The value of an option: which member is meant follows from the option's
 * type. The static descriptor holds the default here. */
union jx_value {
    int64_t integer;
    bool boolean;
    const char *text;
    struct blob_attr *list; /* a filter list: a plain container of blobmsg values */
};

/* Option type codes. */
enum jx_option_type {
    JX_OPTION_INTEGER = 0,
    JX_OPTION_BOOLEAN = 3,
    JX_OPTION_TEXT = 4,
    JX_OPTION_LIST = 5,
    JX_OPTION_SELECT = 7,
};

struct jx_option {
    const char *name;
    uint32_t type;         /* enum jx_option_type */
    uint32_t element_type; /* list options: blobmsg type of the elements */
    uint32_t number;       /* host-defined (opcua_db carries 8); jx-host does not read it */
    uint64_t reserved1;
    int64_t min; /* integer options: bounds, inclusive */
    int64_t max;
    union jx_value value;
    uint64_t reserved2;
    uint32_t count;                  /* list options: number of elements in value.list */
    const struct jx_choice *choices; /* select options */
    const char *description;
    uint32_t zero;
};

/* A boolean option is set when the first byte of its value is non-zero: the
 * host writes one byte, which may hold any value. */
static inline bool jx_boolean_option_set(const struct jx_option *option) {
    unsigned char byte;
    memcpy(&byte, &option->value, 1);
    return byte != 0;
}

/* The option block: a host area, the number of options, then the records.
 * The host copies it for each instance and fills in the values there. A
 * plugin declares its own with JX_OPTION_BLOCK below, not with this type. */
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic" /* a flexible array member, in C++ */
#endif
struct jx_option_block {
    uint8_t reserved[72]; /* the host's; zero in the descriptor */
    uint32_t count;       /* number of records in options */
    uint32_t zero;
    struct jx_option options[];
};
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

/* The type of a plugin's option block with room for N records, laid out as
 * struct jx_option_block, so that the block can be initialised statically:
 *
 *   enum { MY_OPTION_DB, MY_OPTION_BATCH, MY_OPTION__MAX };
 *   static JX_OPTION_BLOCK(MY_OPTION__MAX) my_options = {
 *       .count = MY_OPTION__MAX,
 *       .options = {[MY_OPTION_DB] = {.name = "my_db", .type = JX_OPTION_TEXT, ...}, ...}};
 *   ... .options = JX_OPTION_BLOCK_HEAD(my_options), ...   in the descriptor
 *
 * count must equal N. Each use names a type of its own. */
#define JX_OPTION_BLOCK(N)           \
    struct {                         \
        uint8_t reserved[72];        \
        uint32_t count;              \
        uint32_t zero;               \
        struct jx_option options[N]; \
    }

/* The descriptor's pointer to a block declared with JX_OPTION_BLOCK. */
#ifdef __cplusplus
#define JX_OPTION_BLOCK_HEAD(block) (reinterpret_cast<struct jx_option_block *>(&(block)))
#else
#define JX_OPTION_BLOCK_HEAD(block) ((struct jx_option_block *)(void *)&(block))
#endif

/* The two layouts agree (an array of negative size otherwise). */
typedef JX_OPTION_BLOCK(1) jx_option_block_of_one;
typedef char
    jx_option_block_layout_check[offsetof(jx_option_block_of_one, count) == offsetof(struct jx_option_block, count) &&
                                         offsetof(jx_option_block_of_one, options) ==
                                             offsetof(struct jx_option_block, options)
                                     ? 1
                                     : -1];

/* Host-defined record handed back to _log_with_count. */
struct jx_counter {
    uint32_t calls;
    uint32_t reserved[3];
};

/* The host's per-sender record, passed to every callback. */
struct jx_instance {
    const char *sender_id;
    struct jx_option_block *options; /* the instance's own copy, values filled in */
    struct jx_counter counter;
    void *priv; /* zeroed area of the descriptor's priv_size, valid until teardown returns */
};

/* The descriptor: static, registered once from the plugin's constructor. */
struct jx_plugin {
    void *host_words[2]; /* the host's; null */
    const char *version;
    const char *name;
    const char *description;
    uint32_t number1;                     /* host-defined numbers: set 1 and 16, as the OPC UA plugin */
    uint32_t number2;                     /* does; jx-host does not read them */
    int (*routine)(struct jx_instance *); /* enum jx_routine_result */
    void *callback2;
    /* Once the options are filled in, before the first routine call: 0, or
     * any other value when the instance cannot run (jx-host then runs
     * nothing and exits 1). */
    int (*format)(struct jx_instance *);
    int (*teardown)(struct jx_instance *); /* last; returns 0 */
    void *callback5;
    /* After each delivery of a blob: 0 delivered, any other value not
     * delivered (hand the same records over again). */
    void (*status)(struct jx_instance *, int);
    void *callback7;
    void *callback8;
    const struct jx_attr *attrs;     /* what each record carries */
    struct jx_option_block *options; /* JX_OPTION_BLOCK_HEAD(your block) */
    uint32_t priv_size;
};

/* Results of the routine callback. A call hands over at most one blob; a
 * failure is reported by logging at JX_LOG_ERROR and returning
 * JX_ROUTINE_NOTHING without handing anything over. */
enum jx_routine_result {
    JX_ROUTINE_DONE = 0,    /* a blob handed over, no more records waiting */
    JX_ROUTINE_NOTHING = 1, /* nothing handed over: nothing new, or a failure */
    JX_ROUTINE_MORE = 2,    /* a blob handed over, more records waiting: call again now */
};

/* Levels of _log. */
enum jx_log_level {
    JX_LOG_PROGRESS = 0, /* progress of a collection or a delivery */
    JX_LOG_NOTICE = 1,   /* something made or repaired, such as a cache file */
    JX_LOG_ERROR = 4,    /* a failure, reported by the call's result too */
    JX_LOG_FATAL = 5,    /* the process ends with exit(1) right after */
};

/* Functions the host provides. */
int jx_register_plugin(struct jx_plugin *plugin);
int jx_plugin_set_data(struct jx_instance *instance, struct blob_attr *head);
int jx_blobmsg_add_date(struct blob_buf *buf, int64_t time, const char *name);
int jx_blobmsg_add_iso_8601_date(struct blob_buf *buf, int64_t time, const char *name);
void jx_debug_blob(const char *function, int line, struct blob_attr *head);
void _log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
int _log_with_count(struct jx_counter *counter, int level, int count, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

#ifdef __cplusplus
}
#endif

#endif /* JX_PLUGIN_H */
