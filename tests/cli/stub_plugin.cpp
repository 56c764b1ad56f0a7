// A plugin for jx-host's own tests: it hands over numbered records from
// memory, two a call, and fails on request, so that the tool's handling of
// failures shows without breaking a database.
//   stub_records       records there are (each {"n": N}, N from 1)
//   stub_failed_calls  the first N calls log an error and hand over nothing
//   stub_failed_saves  saving fails for the first N deliveries: an error line for the
//                      first failure and every third, a notice when it works again
//   stub_warning       a call that hands over also logs an error line
//   stub_shape         records (default), or a plugin's mistake: untyped-root (an array opened
//                      inside a root of type 0), table-of-tables, array-of-numbers, empty (an
//                      empty blob in place of each two records), more-with-nothing (result 2,
//                      nothing handed over), nothing-after-data (result 1 after handing over)
#include <stddef.h>
#include <stdint.h>

extern "C" {
#include <libubox/blobmsg.h>
}

#include "jx_plugin.h"

namespace {

enum { RECORDS, FAILED_CALLS, FAILED_SAVES, WARNING, SHAPE, OPTION_COUNT };

enum Shape : uint32_t {
    SHAPE_RECORDS,
    SHAPE_UNTYPED_ROOT,
    SHAPE_TABLE_OF_TABLES,
    SHAPE_ARRAY_OF_NUMBERS,
    SHAPE_EMPTY,
    SHAPE_MORE_WITH_NOTHING,
    SHAPE_NOTHING_AFTER_DATA,
};

const jx_choice stub_shapes[] = {
    {"records", "Records", SHAPE_RECORDS},
    {"untyped-root", "An array inside a root of type 0", SHAPE_UNTYPED_ROOT},
    {"table-of-tables", "Unnamed tables in a table root", SHAPE_TABLE_OF_TABLES},
    {"array-of-numbers", "Numbers in an array root", SHAPE_ARRAY_OF_NUMBERS},
    {"empty", "An empty blob", SHAPE_EMPTY},
    {"more-with-nothing", "Result 2 with nothing handed over", SHAPE_MORE_WITH_NOTHING},
    {"nothing-after-data", "Result 1 after handing over", SHAPE_NOTHING_AFTER_DATA},
    {nullptr, nullptr, 0},
};

JX_OPTION_BLOCK(OPTION_COUNT)
stub_options = {
    .reserved = {},
    .count = OPTION_COUNT,
    .zero = 0,
    .options =
        {
            {.name = "stub_records",
             .type = JX_OPTION_INTEGER,
             .min = 0,
             .max = 1000000,
             .value = {.integer = 5},
             .description = "Records there are"},
            {.name = "stub_failed_calls",
             .type = JX_OPTION_INTEGER,
             .min = 0,
             .max = 1000000,
             .description = "Calls that fail first"},
            {.name = "stub_failed_saves",
             .type = JX_OPTION_INTEGER,
             .min = 0,
             .max = 1000000,
             .description = "Progress saves that fail first"},
            {.name = "stub_warning", .type = JX_OPTION_BOOLEAN, .description = "An error line with every delivery"},
            {.name = "stub_shape",
             .type = JX_OPTION_SELECT,
             .value = {.integer = SHAPE_RECORDS},
             .choices = stub_shapes,
             .description = "What a call hands over"},
        },
};

struct stub_priv {
    int64_t next, pending, calls, saves;
};

int64_t option(const jx_instance *inst, int which) { return inst->options->options[which].value.integer; }

int stub_routine(jx_instance *inst) {
    auto *p = static_cast<stub_priv *>(inst->priv);
    if (++p->calls <= option(inst, FAILED_CALLS)) {
        _log(JX_LOG_ERROR, "stub: call %lld fails\n", static_cast<long long>(p->calls));
        return JX_ROUTINE_NOTHING;
    }
    int64_t records = option(inst, RECORDS);
    const auto shape = static_cast<Shape>(option(inst, SHAPE));
    if (shape == SHAPE_MORE_WITH_NOTHING) return JX_ROUTINE_MORE;
    if (p->next >= records) return JX_ROUTINE_NOTHING;
    blob_buf buf{};
    blob_buf_init(&buf, shape == SHAPE_UNTYPED_ROOT      ? 0
                        : shape == SHAPE_TABLE_OF_TABLES ? BLOBMSG_TYPE_TABLE
                                                         : BLOBMSG_TYPE_ARRAY);
    void *inner = shape == SHAPE_UNTYPED_ROOT ? blobmsg_open_array(&buf, nullptr) : nullptr;
    int64_t n = p->next;
    for (; n < records && n < p->next + 2; n++) {
        if (shape == SHAPE_EMPTY) continue;
        if (shape == SHAPE_ARRAY_OF_NUMBERS) {
            blobmsg_add_u32(&buf, nullptr, static_cast<uint32_t>(n + 1));
            continue;
        }
        void *table = blobmsg_open_table(&buf, nullptr);
        blobmsg_add_u32(&buf, "n", static_cast<uint32_t>(n + 1));
        blobmsg_close_table(&buf, table);
    }
    if (inner) blobmsg_close_array(&buf, inner);
    if (jx_boolean_option_set(&inst->options->options[WARNING]))
        _log(JX_LOG_ERROR, "stub: a warning with a delivery\n");
    jx_plugin_set_data(inst, buf.head);
    blob_buf_free(&buf);
    p->pending = n;
    if (shape == SHAPE_NOTHING_AFTER_DATA) return JX_ROUTINE_NOTHING;
    return n < records ? JX_ROUTINE_MORE : JX_ROUTINE_DONE;
}

void stub_status(jx_instance *inst, int status) {
    auto *p = static_cast<stub_priv *>(inst->priv);
    if (status != 0) return;
    p->next = p->pending;
    int64_t failing = option(inst, FAILED_SAVES);
    ++p->saves;
    if (p->saves <= failing && p->saves % 3 == 1)
        _log(JX_LOG_ERROR, "stub: saving progress %lld fails\n", static_cast<long long>(p->next));
    else if (p->saves == failing + 1 && failing > 0)
        _log(JX_LOG_NOTICE, "stub: saving works again after %lld failures\n", static_cast<long long>(failing));
}

int stub_format(jx_instance *) { return 0; }
int stub_teardown(jx_instance *) { return 0; }

const jx_attr stub_attr[] = {{"n", "Record number", 5, {0, 0}}, {nullptr, nullptr, 0, {0, 0}}};

jx_plugin stub_plugin = {
    {nullptr, nullptr},
    "1.0",
    "stub",
    "jx-host test plugin",
    1,
    16,
    stub_routine,
    nullptr,
    stub_format,
    stub_teardown,
    nullptr,
    stub_status,
    nullptr,
    nullptr,
    stub_attr,
    JX_OPTION_BLOCK_HEAD(stub_options),
    sizeof(stub_priv),
};

__attribute__((constructor)) void init_stub() { jx_register_plugin(&stub_plugin); }

}  // namespace
