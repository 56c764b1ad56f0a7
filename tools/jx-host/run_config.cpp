/*
 * Turns a JSON config file into Sender values and carries their options to plugin instances.
 * load_config reads the text, lets ConfigReader build a tree from the parser's events, then has
 * sender_from_json check each entry and option_from_json reduce option values to text or a list of
 * texts. Paths stay as written until resolve_config_paths joins them to base_dir, which has to
 * happen before configure, since configure passes the option texts on as they stand. Failures come
 * back as false with *error set, and callers put the file or sender in front on the way out.
 */
#include "run_config.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "message_text.h"
#include "paths.h"

namespace jx::host {
namespace {

using json = nlohmann::ordered_json;

// Takes the text by value, so a caller may build it from *error itself, as sender_from_json does
// when it puts the sender's place in front.
bool fail(std::string *error, std::string text) {
    *error = std::move(text);
    return false;
}

// What a JSON value is, for messages: its type, and a short value for
// scalars. Never the whole value: it may be large or deeply nested.
std::string described(const json &v) {
    switch (v.type()) {
    case json::value_t::string: return "the text " + in_quotes(v.get_ref<const std::string &>());
    case json::value_t::object: return "an object";
    case json::value_t::array: return "an array";
    case json::value_t::null: return "null";
    default: return shown(v.dump());
    }
}

// Builds the document from the parser's events, refusing what a config file
// never needs: a key twice in one object (the library would keep only the
// last), a NUL inside a text (SQLite and C see only what comes before it, so
// "a\u0000x" and "a\u0000y" would be one sender), and deep nesting. Each
// refusal names its place, as senders[1].options.
class ConfigReader : public nlohmann::json_sax<json> {
  public:
    json root;
    std::string error;

    bool null() override { return add(json()); }
    bool boolean(bool v) override { return add(json(v)); }
    bool number_integer(number_integer_t v) override { return add(json(v)); }
    bool number_unsigned(number_unsigned_t v) override { return add(json(v)); }
    bool number_float(number_float_t v, const string_t &) override { return add(json(v)); }
    bool string(string_t &v) override {
        // The place is asked for before the value is stored, so an array still counts only the
        // elements ahead of this one.
        if (v.find('\0') != std::string::npos) return refuse(next_place(), "a text holds a NUL character (\\u0000)");
        return add(json(std::move(v)));
    }
    bool binary(binary_t &) override { return refuse(next_place(), "binary values are not JSON"); }
    bool start_object(std::size_t) override { return open(json::object()); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    bool key(string_t &k) override {
        if (k.find('\0') != std::string::npos) return refuse(labels_.back(), "a key holds a NUL character (\\u0000)");
        // A key enters the object only when its value arrives through slot(), so the object holds
        // exactly the earlier keys here. The place named is the enclosing object, since key_ still
        // has the previous key.
        if (stack_.back()->contains(k))
            return refuse(labels_.back(), "the key \"" + shown(k, 40) + "\" is given twice");
        key_ = std::move(k);
        return true;
    }
    bool parse_error(std::size_t, const std::string &, const nlohmann::detail::exception &e) override {
        // "[json.exception.parse_error.101] parse error at line 3, column 5: ..."
        std::string what = e.what();
        size_t start = what.find("] ");
        error = shown(start == std::string::npos ? what : what.substr(start + 2), 200);
        return false;
    }

  private:
    // Where the next value goes, as senders[1].options.opcua_db.
    std::string next_place() const {
        if (stack_.empty()) return "";
        const json &top = *stack_.back();
        // The array's size is the index of the element to come: with one sender stored, the next
        // is senders[1].
        if (top.is_array()) return labels_.back() + "[" + std::to_string(top.size()) + "]";
        return labels_.back() + (labels_.back().empty() ? "" : ".") + shown(key_, 40);
    }

    // The value's slot: the root, a new array element or the object's key.
    json *slot() {
        // With no container open, the value is the document itself, so a bare scalar becomes the
        // root and load_config refuses it later.
        if (stack_.empty()) return &root;
        json &top = *stack_.back();
        if (!top.is_array()) return &top[key_];
        top.push_back(nullptr);
        return &top.back();
    }

    bool add(json v) {
        *slot() = std::move(v);
        return true;
    }

    // A container is open while its children come; its parent gets no other
    // child meanwhile, so the pointer stays valid.
    bool open(json empty) {
        // Has to come before slot(), which appends to an array and would move the index on by one.
        std::string place = next_place();
        // Counts the containers already open: the sixteenth still opens, the seventeenth is
        // refused.
        if (stack_.size() >= kConfigMaxDepth)
            return refuse(place, "nested deeper than " + std::to_string(kConfigMaxDepth) + " levels");
        json *added = slot();
        *added = std::move(empty);
        stack_.push_back(added);
        labels_.push_back(std::move(place));
        return true;
    }

    bool close() {
        stack_.pop_back();
        labels_.pop_back();
        return true;
    }

    // Returning false from an event makes sax_parse stop and return false, so the first refusal is
    // the one reported.
    bool refuse(const std::string &place, const std::string &why) {
        error = (place.empty() ? "" : place + ": ") + why;
        return false;
    }

    // The open containers, outermost first, as pointers into root; pushed and popped together with
    // labels_.
    std::vector<json *> stack_;
    std::vector<std::string> labels_;  // per open container: its place
    // The last key read, kept until its value comes; next_place() and slot() use it only when the
    // innermost container is an object.
    std::string key_;
};

// An option value from the config file; false for values no option takes.
bool option_from_json(const std::string &name, const json &v, OptionValue *out, std::string *error) {
    out->name = name;
    switch (v.type()) {
    case json::value_t::string: out->text = v.get<std::string>(); return true;
    case json::value_t::boolean: out->text = v.get<bool>() ? "true" : "false"; return true;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    // Numbers travel as their JSON text: 100 becomes "100", and 1e3, a float, becomes "1000.0".
    case json::value_t::number_float: out->text = v.dump(); return true;
    case json::value_t::array:
        // Set before the elements are read, so an empty array is still a list and reaches set_list
        // with no elements.
        out->is_list = true;
        for (const json &element : v) {
            if (!element.is_string())
                return fail(error,
                            "option " + in_quotes(name) + ": list elements must be strings, not " + described(element));
            out->list.push_back(element.get<std::string>());
        }
        return true;
    default: return fail(error, "option " + in_quotes(name) + ": " + described(v) + " is not a value");
    }
}

bool sender_from_json(const json &j, size_t index, Sender *out, std::string *error) {
    out->where = "senders[" + std::to_string(index) + "]";
    if (!j.is_object()) return fail(error, out->where + ": must be an object");
    for (const auto &[key, value] : j.items()) {
        if (key == "id") {
            if (!value.is_string() || value.get<std::string>().empty())
                return fail(error, out->where + ": \"id\" must be a non-empty string");
            out->id = value.get<std::string>();
            // Keys come in file order, so problems found before "id" is read are reported by index
            // alone, later ones with the id as well.
            out->where += " (" + in_quotes(out->id) + ")";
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
            return fail(error, out->where + ": unknown key \"" + shown(key, 40) + "\" (keys: id, options, output)");
        }
    }
    // An empty "id" was refused above, so an empty one here means the key never came.
    if (out->id.empty()) return fail(error, out->where + ": \"id\" is missing");
    return true;
}

}  // namespace

bool parse_option_arg(const std::string &arg, OptionValue *out, std::string *error) {
    // Splits at the first '=', so "a=b=c" gives the name "a" and the text "b=c". "a=" is an empty
    // value, while "=b" is refused for want of a name.
    size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) {
        *error = "-o " + in_quotes(arg) + ": expected NAME=VALUE";
        return false;
    }
    out->name = arg.substr(0, eq);
    out->text = arg.substr(eq + 1);
    return true;
}

bool load_config(const std::string &path, std::vector<Sender> *senders, std::string *error) {
    const std::string file = shown(path);
    std::string odd = not_a_file(path);
    if (!odd.empty()) return fail(error, file + ": cannot be read: " + odd);
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail(error, file + ": cannot be read: " + std::strerror(errno));
    // Read errors are states, never exceptions.
    in.exceptions(std::ios::goodbit);
    // The last block is usually short, which makes read() fail though bytes arrived; gcount()
    // keeps them. A file of 5000 bytes comes as 4096, then 904, then a read of 0 that ends the
    // loop.
    std::string text;
    char buf[4096];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) text.append(buf, static_cast<size_t>(in.gcount()));
    // Reaching the end sets the eof and fail bits too, so only the bad bit tells a real read
    // error.
    if (in.bad()) return fail(error, file + ": cannot be read");
    if (text.find_first_not_of(" \t\r\n") == std::string::npos)
        return fail(error, file + ": is empty; it must hold an object with \"senders\"");
    ConfigReader reader;
    if (!json::sax_parse(text, &reader)) return fail(error, file + ": " + reader.error);
    text.clear();
    const json &doc = reader.root;
    if (!doc.is_object()) return fail(error, file + ": must hold an object with \"senders\"");
    // Checked before "senders" is looked up, so a misspelt key is named instead of being reported
    // as a missing array.
    for (const auto &[key, value] : doc.items())
        if (key != "senders") return fail(error, file + ": unknown key \"" + shown(key, 40) + "\" (keys: senders)");
    // The lookup needs contains() first: on a const object, operator[] with an absent key is
    // undefined.
    const json *list = doc.contains("senders") ? &doc["senders"] : nullptr;
    if (!list || !list->is_array() || list->empty())
        return fail(error, file + ": \"senders\" must be a non-empty array");
    std::string base_dir = folder_of(path);
    std::set<std::string> ids;
    for (size_t i = 0; i < list->size(); i++) {
        Sender sender;
        if (!sender_from_json((*list)[i], i, &sender, error)) return fail(error, file + ": " + *error);
        if (!ids.insert(sender.id).second)
            return fail(error,
                        file + ": " + sender.where + ": the id is used twice (each sender keeps its own progress)");
        sender.base_dir = base_dir;
        // Entries are appended as they pass, so after a false return *senders may hold those
        // before the bad one.
        senders->push_back(std::move(sender));
    }
    return true;
}

std::string resolve_path(const std::string &base_dir, const std::string &path) {
    // With the folder "conf", "x.db" becomes "conf/x.db"; "/x.db" and an empty path stay as they
    // are.
    if (base_dir.empty() || base_dir == "." || path.empty() || path[0] == '/') return path;
    return base_dir + "/" + path;
}

// Call it once per sender: a second call would turn "conf/x.db" into "conf/conf/x.db". A sender
// without a base_dir is left alone.
void resolve_config_paths(Sender &c, const PluginProfile &profile) {
    if (c.base_dir.empty()) return;
    OutputKind kind;
    std::string ignored;
    // Only an output that output_kind accepts as a file is joined to the folder; any other, or one
    // it rejects, keeps its text.
    if (!c.output.empty() && output_kind(c.output, &kind, &ignored) && kind == OutputKind::file)
        c.output = resolve_path(c.base_dir, c.output);
    for (OptionValue &o : c.options)
        if (!profile.db_option.empty() && o.name == profile.db_option && !o.is_list)
            o.text = resolve_path(c.base_dir, o.text);
}

// Stops at the first refused option; those before it have already been set on the instance.
bool configure(Instance &instance, const Sender &sender, std::string *error) {
    for (const OptionValue &o : sender.options) {
        bool ok = o.is_list ? instance.set_list(o.name, o.list, error) : instance.set(o.name, o.text, error);
        if (!ok) {
            if (!sender.where.empty()) *error = sender.where + ": " + *error;
            return false;
        }
    }
    return true;
}

// The last match wins, because configure sets the options in order and that one is set last. The
// pointer leads into sender.options and holds only until that vector changes.
const OptionValue *given_option(const Sender &sender, const std::string &name) {
    const OptionValue *found = nullptr;
    for (const OptionValue &o : sender.options)
        if (o.name == name) found = &o;
    return found;
}

}  // namespace jx::host
