// jx-host: loads an input plugin the way the daemon does and drives it.
//   jx-host describe [PLUGIN]     name, version, attributes and options
#include <cstdio>
#include <iostream>
#include <string>

#include <CLI/CLI.hpp>

#include "jx_host.h"

namespace {

// The plugin built next to this tool.
std::string default_plugin_path(const char *argv0) {
    std::string self = argv0;
    size_t slash = self.rfind('/');
    std::string dir = slash == std::string::npos ? "." : self.substr(0, slash);
    // The tool lives in host/ of the build tree, the plugin at its top.
    return dir + "/../jx_input_opcua.so";
}

void print_describe(const nlohmann::ordered_json &d) {
    std::cout << d["name"].get<std::string>() << " " << d["version"].get<std::string>() << "\n"
              << "  " << d["description"].get<std::string>() << "\n\nAttributes:\n";
    for (const auto &a : d["attributes"]) {
        std::printf("  %-14s %-7s %s\n", a["name"].get<std::string>().c_str(),
                    a["type"].get<std::string>().c_str(), a["description"].get<std::string>().c_str());
    }
    std::cout << "\nOptions:\n";
    for (const auto &o : d["options"]) {
        std::cout << "  " << o["name"].get<std::string>() << " (" << o["type"].get<std::string>();
        if (o.contains("element_type")) std::cout << " of " << o["element_type"].get<std::string>();
        std::cout << ")\n    " << o["description"].get<std::string>() << "\n    default: " << o["default"].dump();
        if (o.contains("min")) std::cout << ", bounds: " << o["min"].dump() << ".." << o["max"].dump();
        if (o.contains("choices")) {
            std::cout << ", choices:";
            for (const auto &c : o["choices"])
                std::cout << " " << c["value"].get<std::string>() << " (" << c["label"].get<std::string>()
                          << ", " << c["number"].dump() << ")";
        }
        std::cout << "\n";
    }
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{"Host stand-in for input plugins: loads a plugin the way the daemon does"};
    app.require_subcommand(1);

    std::string plugin_path = default_plugin_path(argv[0]);
    bool as_json = false;
    CLI::App *describe = app.add_subcommand("describe", "Print the plugin's descriptor");
    describe->add_option("plugin", plugin_path, "Plugin to load (default: the one built next to jx-host)");
    describe->add_flag("--json", as_json, "Print the descriptor as JSON");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }

    jxh::log_set_stderr_level(0);
    std::string error;
    const jxh::Plugin *plugin = jxh::load_plugin(plugin_path, &error);
    if (!plugin) {
        std::cerr << "jx-host: " << error << "\n";
        return 1;
    }
    if (describe->parsed()) {
        nlohmann::ordered_json d = jxh::describe(*plugin->desc);
        if (as_json)
            std::cout << d.dump(2) << "\n";
        else
            print_describe(d);
    }
    return 0;
}
