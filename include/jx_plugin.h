/*
 * Host interface of the data-forwarding daemon, as seen by an input plugin.
 *
 * The host loads a plugin with dlopen; the plugin's constructor hands its
 * descriptor to jx_register_plugin. The host then keeps one jx_instance per
 * configured sender and calls the descriptor's callbacks on its own thread.
 * The host functions declared at the end are provided by the host process
 * and resolved when the plugin is loaded.
 *
 * Usable from C and C++.
 */
#ifndef JX_PLUGIN_H
#define JX_PLUGIN_H

#include <stdbool.h>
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
    uint32_t number;       /* host-defined */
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

/* The option block: a host area, the number of options, then the records. */
struct jx_option_block {
    uint8_t reserved[72];
    uint32_t count;
    uint32_t zero;
    struct jx_option options[];
};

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
    void *priv; /* zeroed area of the descriptor's priv_size */
};

struct jx_plugin {
    void *host_words[2];
    const char *version;
    const char *name;
    const char *description;
    uint32_t number1;
    uint32_t number2;
    int (*routine)(struct jx_instance *); /* enum jx_routine_result */
    void *callback2;
    int (*format)(struct jx_instance *);   /* once options are known, before routine */
    int (*teardown)(struct jx_instance *); /* last */
    void *callback5;
    void (*status)(struct jx_instance *, int); /* after each delivery; 0 = delivered */
    void *callback7;
    void *callback8;
    const struct jx_attr *attrs;
    struct jx_option_block *options;
    uint32_t priv_size;
};

/* Results of the routine callback. */
enum jx_routine_result {
    JX_ROUTINE_DONE = 0,    /* a blob handed over, no more records waiting */
    JX_ROUTINE_NOTHING = 1, /* nothing handed over: nothing new, or a failure */
    JX_ROUTINE_MORE = 2,    /* a blob handed over, more records waiting */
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
