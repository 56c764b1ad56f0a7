/* A plugin that needs a library of its own, linked without an rpath: the
 * loader finds that library only where it is told to look. */
#include "jx_plugin.h"

int jx_test_dependency_value(void);

static int needs_routine(struct jx_instance *inst) {
    (void)inst;
    (void)jx_test_dependency_value();
    return JX_ROUTINE_NOTHING;
}

static JX_OPTION_BLOCK(1) needs_options = {{0}, 0, 0, {{0}}};

static struct jx_plugin needs_plugin = {
    .version = "1.0",
    .name = "needs",
    .description = "A plugin with a dependency of its own",
    .number1 = 1,
    .number2 = 16,
    .routine = needs_routine,
    .options = JX_OPTION_BLOCK_HEAD(needs_options),
    .priv_size = 8,
};

__attribute__((constructor)) static void register_needs(void) { jx_register_plugin(&needs_plugin); }
