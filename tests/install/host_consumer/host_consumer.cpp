// Runs one sender of a plugin through the installed host stand-in library,
// the way a plugin author's own test does.
//   host_consumer PLUGIN DATABASE: for each call its result and the blob it
//   handed over as a JSON line, then the plugin's log lines.
#include <cstdio>
#include <string>

#include <jx_host.h>

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    std::string error;
    const jx::host::Plugin *plugin = jx::host::load_plugin(argv[1], &error);
    if (!plugin) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    jx::host::log_set_stderr_level(jx::host::kLogQuiet);
    {
        jx::host::Instance sender(*plugin, "consumer");
        if (!sender.set("opcua_db", argv[2], &error) || !sender.set("opcua_segments", "10", &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        sender.format();
        int result = JX_ROUTINE_MORE;
        while (result == JX_ROUTINE_MORE) {
            sender.delivered.clear();
            result = sender.routine();
            std::printf("routine %d\n", result);
            for (const auto &blob : sender.delivered)
                std::printf("%s\n",
                            jx::host::blob_to_json(reinterpret_cast<const blob_attr *>(blob.data())).dump().c_str());
            if (!sender.delivered.empty()) sender.status(0);
        }
        sender.teardown();
    }
    for (const jx::host::LogLine &line : jx::host::log_take()) std::printf("log %d %s", line.level, line.text.c_str());
    return 0;
}
