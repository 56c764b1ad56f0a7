/*
 * Reads sender settings from a JSON file or from NAME=VALUE arguments and applies them to plugin
 * instances. load_config() checks the outer shape and hands each array element to
 * sender_from_json(), which hands each option to option_from_json(). Option values stay text or
 * lists of text here; whether they suit the option is decided when configure() passes them to the
 * instance. Each step stops at the first problem, and the message gains the option, the sender and
 * the path as it travels up.
 */
#include "run_config.h"

#include <fstream>
#include <set>
#include <sstream>

namespace jxh {
namespace {

using json = nlohmann::ordered_json;

// Returns false in each case, so that a caller can report and leave in one statement. error must
// not be null.
bool fail(std::string *error, std::string text) {
    *error = std::move(text);
    return false;
}

// An option value from the config file; false for values no option takes.
bool option_from_json(const std::string &name, const json &v, OptionValue *out, std::string *error) {
    out->name = name;
    switch (v.type()) {
    case json::value_t::string: out->text = v.get<std::string>(); return true;
    case json::value_t::boolean: out->text = v.get<bool>() ? "true" : "false"; return true;
    // Numbers are turned back into text, so 42 and "42" in the file reach the plugin alike.
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: out->text = v.dump(); return true;
    case json::value_t::array:
        // Set before the elements are read, so an empty array is still passed on as a list and not
        // as an empty text.
        out->is_list = true;
        for (const json &element : v) {
            if (!element.is_string())
                return fail(error, "option '" + name + "': list elements must be strings, not " + element.dump());
            out->list.push_back(element.get<std::string>());
        }
        return true;
    // Reached by null and by nested objects.
    default: return fail(error, "option '" + name + "': " + v.dump() + " is not a value");
    }
}

bool sender_from_json(const json &j, size_t index, SenderConfig *out, std::string *error) {
    // The label starts with the position and gains the id once that key is read, as in "senders[2]
    // ('a')". Keys are visited in file order, so an error in a key ahead of "id" shows the
    // position alone.
    out->where = "senders[" + std::to_string(index) + "]";
    if (!j.is_object()) return fail(error, out->where + ": must be an object");
    for (const auto &[key, value] : j.items()) {
        if (key == "id") {
            if (!value.is_string() || value.get<std::string>().empty())
                return fail(error, out->where + ": \"id\" must be a non-empty string");
            out->id = value.get<std::string>();
            out->where += " ('" + out->id + "')";
        } else if (key == "output") {
            if (!value.is_string()) return fail(error, out->where + ": \"output\" must be a string");
            out->output = value.get<std::string>();
        } else if (key == "options") {
            if (!value.is_object()) return fail(error, out->where + ": \"options\" must be an object");
            for (const auto &[name, v] : value.items()) {
                OptionValue option;
                if (!option_from_json(name, v, &option, error)) return fail(error, out->where + ": " + *error);
                out->options.push_back(std::move(option));
            }
        } else {
            return fail(error, out->where + ": unknown key \"" + key + "\" (keys: id, options, output)");
        }
    }
    // Catches an absent key; an empty id was refused in the loop. "output" and "options" may be
    // left out.
    if (out->id.empty()) return fail(error, out->where + ": \"id\" is missing");
    return true;
}

}  // namespace

// The first '=' splits, so a value may hold more of them: "a=b=c" sets a to "b=c". "a=" is
// accepted with an empty value, "=b" is not. Only name and text are written.
bool parse_option_arg(const std::string &arg, OptionValue *out, std::string *error) {
    size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) {
        *error = "-o '" + arg + "': expected NAME=VALUE";
        return false;
    }
    out->name = arg.substr(0, eq);
    out->text = arg.substr(eq + 1);
    return true;
}

// Senders are appended as they pass, so after a failure *senders may already hold the ones before
// the bad entry.
bool load_config(const std::string &path, std::vector<SenderConfig> *senders, std::string *error) {
    std::ifstream in(path);
    if (!in) return fail(error, path + ": cannot be read");
    std::stringstream text;
    text << in.rdbuf();
    json doc;
    try {
        doc = json::parse(text.str());
    } catch (const json::parse_error &e) {
        // "[json.exception.parse_error.101] parse error at line 3, column 5: ..."
        std::string what = e.what();
        size_t start = what.find("] ");
        return fail(error, path + ": " + (start == std::string::npos ? what : what.substr(start + 2)));
    }
    if (!doc.is_object()) return fail(error, path + ": must hold an object with \"senders\"");
    // Unknown keys are looked for before "senders" itself, so a misspelt key is reported by its
    // name and not as a missing array.
    for (const auto &[key, value] : doc.items())
        if (key != "senders") return fail(error, path + ": unknown key \"" + key + "\" (keys: senders)");
    const json *list = doc.contains("senders") ? &doc["senders"] : nullptr;
    if (!list || !list->is_array() || list->empty())
        return fail(error, path + ": \"senders\" must be a non-empty array");
    std::set<std::string> ids;
    for (size_t i = 0; i < list->size(); i++) {
        SenderConfig sender;
        if (!sender_from_json((*list)[i], i, &sender, error)) return fail(error, path + ": " + *error);
        if (!ids.insert(sender.id).second)
            return fail(error, path + ": " + sender.where + ": the id is used twice (each sender keeps its own progress)");
        senders->push_back(std::move(sender));
    }
    return true;
}

// Options are applied in the order given, and the ones before a failing option stay applied. An
// empty where adds no prefix to the message.
bool configure(Instance &instance, const SenderConfig &sender, std::string *error) {
    for (const OptionValue &o : sender.options) {
        bool ok = o.is_list ? instance.set_list(o.name, o.list, error) : instance.set(o.name, o.text, error);
        if (!ok) {
            if (!sender.where.empty()) *error = sender.where + ": " + *error;
            return false;
        }
    }
    return true;
}

}  // namespace jxh
