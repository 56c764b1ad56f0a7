// The plugins under test, loaded the way the host loads them.
#ifndef JX_TESTS_SUPPORT_PLUGIN_UNDER_TEST_H
#define JX_TESTS_SUPPORT_PLUGIN_UNDER_TEST_H

#include <cstdio>
#include <cstdlib>
#include <string>

#include "jx_host.h"

namespace jx::test {

// Nothing of a test program can run without its plugin: one that cannot be
// loaded ends the program.
inline const jx::host::Plugin &load_plugin_or_exit(const char *path) {
    std::string error;
    const jx::host::Plugin *p = jx::host::load_plugin(path, &error);
    if (!p) {
        std::fprintf(stderr, "cannot load the plugin under test: %s\n", error.c_str());
        std::abort();
    }
    return *p;
}

// jx_input_opcua.so as built with the tests.
inline const jx::host::Plugin &plugin_under_test() { return load_plugin_or_exit(JX_PLUGIN_PATH); }

}  // namespace jx::test

#endif
