// Pieces every test program of the plugin shares.
#ifndef JX_TESTS_SUPPORT_H
#define JX_TESTS_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "jx_host.h"

namespace jxtest {

// The plugin built with the tests, loaded the way the host loads it.
inline const jxh::Plugin &plugin_under_test() {
    std::string error;
    const jxh::Plugin *p = jxh::load_plugin(JX_PLUGIN_PATH, &error);
    if (!p) {
        // Nothing of the program can run without it.
        std::fprintf(stderr, "cannot load the plugin under test: %s\n", error.c_str());
        std::abort();
    }
    return *p;
}

// The lines logged since the last call, each as "<level> text".
inline std::vector<std::string> log_texts() {
    std::vector<std::string> out;
    for (const jxh::LogLine &l : jxh::log_take()) out.push_back(std::to_string(l.level) + " " + l.text);
    return out;
}

}  // namespace jxtest

#endif
