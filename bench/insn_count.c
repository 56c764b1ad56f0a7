/* A qemu TCG plugin that counts the guest instructions a program executes
 * and writes the total to a file when the program ends:
 *   qemu-mipsel -plugin libjx_insn_count.so,out=FILE PROGRAM ARGS...
 * Each instruction adds one as it executes (an inline add, no callback), so
 * the count is exact and the same on every run of the same program. */
#include <stdio.h>
#include <string.h>

#include <qemu-plugin.h>

QEMU_PLUGIN_EXPORT int qemu_plugin_version = QEMU_PLUGIN_VERSION;

/* One counter: the programs measured run a single thread. */
static uint64_t executed;
static const char *out_path;

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb) {
    (void)id;
    size_t n = qemu_plugin_tb_n_insns(tb);
    for (size_t i = 0; i < n; i++)
        qemu_plugin_register_vcpu_insn_exec_inline(qemu_plugin_tb_get_insn(tb, i), QEMU_PLUGIN_INLINE_ADD_U64,
                                                   &executed, 1);
}

static void on_exit(qemu_plugin_id_t id, void *unused) {
    (void)id;
    (void)unused;
    FILE *out = fopen(out_path, "w");
    if (!out) {
        perror(out_path);
        return;
    }
    fprintf(out, "%llu\n", (unsigned long long)executed);
    fclose(out);
}

QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc, char **argv) {
    for (int i = 0; i < argc; i++)
        if (strncmp(argv[i], "out=", 4) == 0) out_path = argv[i] + 4;
    if (!out_path || !*out_path) {
        fprintf(stderr, "jx_insn_count: give the output file as out=FILE\n");
        return 1;
    }
    if (info->system_emulation) {
        fprintf(stderr, "jx_insn_count: counts one user-mode program only\n");
        return 1;
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
    qemu_plugin_register_atexit_cb(id, on_exit, NULL);
    return 0;
}
