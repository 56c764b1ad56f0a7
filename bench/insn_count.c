/* A qemu TCG plugin that counts the guest instructions a program executes
 * and writes the total to a file when the program ends:
 *   qemu-mipsel -plugin libjx_insn_count.so,out=FILE PROGRAM ARGS...
 * Each instruction adds one as it executes (an inline add, no callback), so
 * the count is exact and the same on every run of the same program. A
 * program marks a point by write(-1, buf, 13), which fails and does nothing
 * else: the count at each mark follows the total, a line each. */
#include <stdio.h>
#include <string.h>

#include <qemu-plugin.h>

QEMU_PLUGIN_EXPORT int qemu_plugin_version = QEMU_PLUGIN_VERSION;

/* One counter: the programs measured run a single thread. */
static uint64_t executed;
static const char *out_path;
enum { kMaxMarks = 4096 };
static uint64_t marks[kMaxMarks];
static size_t n_marks;
enum { kWrite = 4004 }; /* o32 */

static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb) {
    (void)id;
    size_t n = qemu_plugin_tb_n_insns(tb);
    for (size_t i = 0; i < n; i++)
        qemu_plugin_register_vcpu_insn_exec_inline(qemu_plugin_tb_get_insn(tb, i), QEMU_PLUGIN_INLINE_ADD_U64,
                                                   &executed, 1);
}

static void on_syscall(qemu_plugin_id_t id, unsigned int vcpu, int64_t num, uint64_t a1, uint64_t a2, uint64_t a3,
                       uint64_t a4, uint64_t a5, uint64_t a6, uint64_t a7, uint64_t a8) {
    (void)id, (void)vcpu, (void)a2, (void)a4, (void)a5, (void)a6, (void)a7, (void)a8;
    if (num == kWrite && (uint32_t)a1 == 0xffffffffu && a3 == 13 && n_marks < kMaxMarks) marks[n_marks++] = executed;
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
    for (size_t i = 0; i < n_marks; i++) fprintf(out, "%llu\n", (unsigned long long)marks[i]);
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
    qemu_plugin_register_vcpu_syscall_cb(id, on_syscall);
    qemu_plugin_register_atexit_cb(id, on_exit, NULL);
    return 0;
}
