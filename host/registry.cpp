// Loading plugins and reading their descriptors.
#include <dlfcn.h>

#include <map>
#include <memory>

#include "elf_needed.h"
#include "jx_host.h"

namespace jx::host {
namespace {

// The descriptors are not owned: they lie in the plugins' libraries. The Plugin objects are owned
// here, and nothing in this code erases one, so the pointers that load_plugin hands out stay
// valid.
struct Registry {
    std::vector<jx_plugin *> registered;  // every descriptor, in the order registered
    std::map<std::string, std::unique_ptr<Plugin>> loaded;
};

// Built on first use, because plugins linked into the program register from their constructors
// before main, perhaps before a global of this file would be ready.
Registry &registry() {
    static Registry r;
    return r;
}

// The descriptor that the library behind handle registered. Loading one
// plugin can register several: a plugin that links jx_input_opcua.so for
// its helpers loads it first, and its constructor registers the OPC UA
// plugin. A descriptor belongs to the library that holds it.
jx_plugin *descriptor_of(void *handle) {
    const std::vector<jx_plugin *> &all = registry().registered;
    // Newest first, since a library that was just loaded registers after the ones it depends on.
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
        Dl_info info{};
        if (!dladdr(*it, &info) || !info.dli_fname) continue;
        // RTLD_NOLOAD returns a handle only for a library that is already in the process. The same
        // library gives the same handle however its path is spelled, so comparing handles is
        // reliable where comparing paths is not.
        void *owner = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
        if (!owner) continue;
        // The lookup raised the library's reference count, so it is given back at once. The handle
        // value is still good for the comparison.
        dlclose(owner);
        if (owner == handle) return *it;
    }
    return nullptr;
}

const char *type_name(uint32_t type) {
    switch (type) {
    case JX_OPTION_INTEGER: return "integer";
    case JX_OPTION_BOOLEAN: return "boolean";
    case JX_OPTION_TEXT: return "text";
    case JX_OPTION_LIST: return "list";
    case JX_OPTION_SELECT: return "select";
    default: return "unknown";
    }
}

const char *blobmsg_type_name(uint32_t type) {
    // The position in the table is the type number: 3 gives "string", and 9 or more gives
    // "unknown".
    static const char *const names[] = {"unspec", "array", "table", "string", "int64",
                                        "int32",  "int16", "bool",  "double"};
    return type < sizeof names / sizeof names[0] ? names[type] : "unknown";
}

}  // namespace

int registration_count() { return static_cast<int>(registry().registered.size()); }

// The registry owns the result. The cache key is the path as written, so a second call with the
// same text returns the same Plugin without another dlopen. A failed load stores nothing, and a
// later call tries again.
const Plugin *load_plugin(const std::string &path, std::string *error) {
    Registry &r = registry();
    auto found = r.loaded.find(path);
    if (found != r.loaded.end()) return found->second.get();

    // RTLD_NOW makes an unresolved symbol fail here instead of in the middle of a run. RTLD_LOCAL
    // keeps the plugin's symbols from resolving those of libraries loaded later.
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // Copied at once: reading the message clears it, and a later dl call can replace it.
        const std::string why = dlerror();
        if (error) *error = "cannot load plugin: " + why + missing_library_hint(path, why);
        return nullptr;
    }
    // A plugin already in the process (linked into a test program)
    // registered before main; its dlopen runs no constructor.
    jx_plugin *desc = descriptor_of(handle);
    // Also reached when a library it depends on did register, because that descriptor belongs to
    // another handle.
    if (!desc) {
        if (error) *error = "plugin " + path + " did not register itself";
        dlclose(handle);
        return nullptr;
    }
    auto plugin = std::make_unique<Plugin>();
    plugin->path = path;
    // The handle is kept open because desc points into the library's memory.
    plugin->handle = handle;
    plugin->desc = desc;
    return (r.loaded[path] = std::move(plugin)).get();
}

// The result points into the plugin's own table. Names must match exactly, entries without a name
// are passed over, and the first of two equal names wins.
const jx_option *find_option(const jx_plugin &plugin, const std::string &name) {
    if (!plugin.options) return nullptr;
    for (uint32_t i = 0; i < plugin.options->count; i++) {
        const jx_option &o = plugin.options->options[i];
        if (o.name && name == o.name) return &o;
    }
    return nullptr;
}

std::string option_accepts(const jx_option &o) {
    switch (o.type) {
    case JX_OPTION_INTEGER:
        // Both bounds at 0 mean that no range was declared. One bound other than 0 is enough: 0
        // and 10 give "from 0 to 10".
        if (o.min != 0 || o.max != 0)
            return "an integer from " + std::to_string(o.min) + " to " + std::to_string(o.max);
        return "an integer";
    case JX_OPTION_BOOLEAN: return "a boolean (true/false, 1/0, yes/no, on/off)";
    case JX_OPTION_TEXT: return "a text";
    case JX_OPTION_LIST:
        return std::string("a list of ") + blobmsg_type_name(o.element_type) +
               " values (repeat the option or separate values with commas)";
    case JX_OPTION_SELECT: {
        std::string s = "one of:";
        // The choices have no count; an entry without a value ends them, and a null list gives no
        // choices.
        for (const jx_choice *c = o.choices; c && c->value; c++) s += std::string(" ") + c->value;
        return s;
    }
    default: return "nothing (unknown option type " + std::to_string(o.type) + ")";
    }
}

// Null strings in the descriptor become empty ones, since a JSON string cannot be built from a
// null pointer. The ordered JSON type keeps the keys in the order in which they are set here.
nlohmann::ordered_json describe(const jx_plugin &p) {
    nlohmann::ordered_json d;
    d["name"] = p.name ? p.name : "";
    d["version"] = p.version ? p.version : "";
    d["description"] = p.description ? p.description : "";
    d["private_size"] = p.priv_size;
    d["attributes"] = nlohmann::ordered_json::array();
    // Attributes end at the first entry without a name, whereas options are counted.
    for (const jx_attr *a = p.attrs; a && a->name; a++) {
        d["attributes"].push_back({{"name", a->name},
                                   {"type", blobmsg_type_name(a->type)},
                                   {"description", a->description ? a->description : ""}});
    }
    d["options"] = nlohmann::ordered_json::array();
    for (uint32_t i = 0; p.options && i < p.options->count; i++) {
        const jx_option &o = p.options->options[i];
        nlohmann::ordered_json j;
        j["name"] = o.name ? o.name : "";
        j["type"] = type_name(o.type);
        switch (o.type) {
        case JX_OPTION_INTEGER:
            j["default"] = o.value.integer;
            if (o.min != 0 || o.max != 0) {
                j["min"] = o.min;
                j["max"] = o.max;
            }
            break;
        case JX_OPTION_BOOLEAN: j["default"] = jx_boolean_option_set(&o); break;
        case JX_OPTION_TEXT: j["default"] = o.value.text ? o.value.text : ""; break;
        case JX_OPTION_LIST:
            j["element_type"] = blobmsg_type_name(o.element_type);
            j["default"] = nlohmann::ordered_json::array();
            break;
        case JX_OPTION_SELECT: {
            // The default is stored as a number, so it is matched against each choice's number and
            // shown as that choice's value. It stays null if no choice has the number; if several
            // do, the last one is shown.
            j["default"] = nullptr;
            nlohmann::ordered_json choices = nlohmann::ordered_json::array();
            for (const jx_choice *c = o.choices; c && c->value; c++) {
                choices.push_back({{"value", c->value}, {"label", c->label ? c->label : ""}, {"number", c->number}});
                if (o.value.integer == static_cast<int64_t>(c->number)) j["default"] = c->value;
            }
            j["choices"] = choices;
            break;
        }
        default: break;
        }
        j["description"] = o.description ? o.description : "";
        d["options"].push_back(j);
    }
    return d;
}

}  // namespace jx::host

// Called from a plugin's constructor, before main or inside the dlopen of load_plugin. Only the
// pointer is kept, so the descriptor must outlive the call. It has C linkage so that plugins
// written in C can find it by name.
extern "C" int jx_register_plugin(struct jx_plugin *plugin) {
    jx::host::Registry &r = jx::host::registry();
    r.registered.push_back(plugin);
    return 0;
}
