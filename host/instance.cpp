// One configured sender: its copy of the option block, its private area,
// and the callbacks driven on the caller's thread.
#include <strings.h>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>

#include "jx_blobmsg.h"

#include "debug_blobs.h"
#include "jx_host.h"
#include "message_text.h"

namespace jx::host {
namespace {

// Finds the C++ object behind the plain struct address that a plugin passes back. Keys are
// addresses of inst_ members, which stay put because an Instance can be neither copied nor moved.
// There is no lock.
std::map<jx_instance *, Instance *> &instances() {
    static std::map<jx_instance *, Instance *> m;
    return m;
}

// Case is ignored, so "ON" is true. For an unknown word the result is false and *out keeps its
// value.
bool parse_bool(const std::string &v, bool *out) {
    static const char *const yes[] = {"1", "true", "yes", "on"};
    static const char *const no[] = {"0", "false", "no", "off"};
    for (const char *y : yes)
        if (strcasecmp(v.c_str(), y) == 0) return *out = true, true;
    for (const char *n : no)
        if (strcasecmp(v.c_str(), n) == 0) return *out = false, true;
    return false;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// "a, b ,c" is a, b and c: the blanks people put around commas belong to no
// element. Blanks at the very start and end are kept: they are not beside a
// comma, and the filter checks warn about them.
std::vector<std::string> split_commas(const std::string &v) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        size_t comma = v.find(',', start);
        size_t end = comma == std::string::npos ? v.size() : comma;
        size_t first = start, last = end;
        // Only an element that follows a comma loses its leading blanks, and only one that
        // precedes a comma its trailing ones: " a , b " gives " a" and "b ". An empty text gives
        // one empty element, and "a," gives "a" and an empty one.
        if (start > 0)
            while (first < last && is_blank(v[first])) first++;
        if (comma != std::string::npos)
            while (last > first && is_blank(v[last - 1])) last--;
        out.push_back(v.substr(first, last - first));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// Counts from the start of the options array, so a count of 0 gives just the part before it.
size_t block_size(uint32_t count) { return offsetof(jx_option_block, options) + count * sizeof(jx_option); }

// The kinds of contract warning, one bit each.
enum : unsigned {
    kUnnamedMembers = 1u << 0,
    kArrayOfNonTables = 1u << 1,
    kEmptyBlob = 1u << 2,
    kMoreWithNothing = 1u << 3,
    kNothingAfterData = 1u << 4,
};

const char *const kShapes =
    "the host expects an array root (blob_buf_init with BLOBMSG_TYPE_ARRAY) holding one "
    "unnamed table per record, or a table root holding one record's named attributes";

}  // namespace

// Copies the descriptor's option block so that set() changes this instance and never the defaults.
// Without options the block is zeroed with a count of 0, which lets option() walk it with no
// special case. Only a reference to the plugin is kept, so it must outlive the instance.
Instance::Instance(const Plugin &plugin, std::string sender_id) : plugin_(plugin), sender_id_(std::move(sender_id)) {
    const jx_plugin &d = *plugin.desc;
    uint32_t count = d.options ? d.options->count : 0;
    // Points into the member, as the parameter has been moved from; sender_id_ must not change
    // afterwards.
    inst_.sender_id = sender_id_.c_str();
    inst_.options = static_cast<jx_option_block *>(std::calloc(1, block_size(count)));
    if (d.options) std::memcpy(inst_.options, d.options, block_size(count));
    // Exactly the size the descriptor names, so that the sanitizers see any
    // access beyond it.
    inst_.priv = std::calloc(1, d.priv_size ? d.priv_size : 1);
    // These three run parallel to the option array and are not resized again, so the text pointers
    // handed to the plugin stay valid until that option is set anew.
    texts_.resize(count);
    lists_.resize(count);
    list_bufs_.resize(count, nullptr);
    instances()[&inst_] = this;
}

// Unregisters first, so that a later jx_plugin_set_data for this address gets -1. The plugin's
// teardown is not called here; it needs priv and the options, so it has to run before destruction.
Instance::~Instance() {
    instances().erase(&inst_);
    for (void *b : list_bufs_) {
        // Null marks an option whose list was never built. blob_buf_free releases the buffer's
        // contents but not the struct, which has its own calloc.
        if (!b) continue;
        blob_buf_free(static_cast<blob_buf *>(b));
        std::free(b);
    }
    std::free(inst_.priv);
    std::free(inst_.options);
}

jx_option *Instance::option(const std::string &name, std::string *error) {
    if (jx_option *o = find_option(inst_.options, name)) return o;
    if (error) {
        std::string known;
        for (uint32_t i = 0; i < inst_.options->count; i++)
            known += std::string(known.empty() ? "" : ", ") + inst_.options->options[i].name;
        *error = "unknown option " + in_quotes(name) + " (options: " + known + ")";
    }
    return nullptr;
}

// Converts the text by the option's type and stores it in the instance's own block. Each check
// comes before the store, so a refused value leaves the previous one in place.
bool Instance::set(const std::string &name, const std::string &value, std::string *error) {
    jx_option *o = option(name, error);
    if (!o) return false;
    // The position in the option array also selects the slot in texts_, lists_ and list_bufs_.
    size_t index = static_cast<size_t>(o - inst_.options->options);
    auto fail = [&](const std::string &why) {
        if (error) *error = "option " + in_quotes(name) + ": " + why + "; it accepts " + option_accepts(*o);
        return false;
    };
    // The plugin reads C texts: whatever follows a NUL would be lost.
    if (value.find('\0') != std::string::npos) return fail(in_quotes(value) + " holds a NUL character");
    switch (o->type) {
    case JX_OPTION_INTEGER: {
        int64_t v = 0;
        const char *first = value.data(), *last = value.data() + value.size();
        // from_chars takes neither leading blanks nor a plus sign. It stops at the first character
        // that does not fit, so "12x" fails on end != last, and a number too large for 64 bits
        // fails on ec.
        auto [end, ec] = std::from_chars(first, last, v);
        if (value.empty() || ec != std::errc() || end != last) return fail(in_quotes(value) + " is not an integer");
        // Bounds of 0 and 0 mean no limit. With 1 to 512, both 1 and 512 pass while 0 and 513 are
        // refused.
        if ((o->min != 0 || o->max != 0) && (v < o->min || v > o->max)) return fail(shown(value) + " is out of bounds");
        o->value.integer = v;
        return true;
    }
    case JX_OPTION_BOOLEAN: {
        bool b = false;
        if (!parse_bool(value, &b)) return fail(in_quotes(value) + " is not a boolean");
        o->value.integer = 0;
        o->value.boolean = b;
        return true;
    }
    case JX_OPTION_TEXT:
        // The option holds only a pointer, so the text is kept here. Setting it again may move the
        // bytes, and a pointer read earlier must not be used after that.
        texts_[index] = value;
        o->value.text = texts_[index].c_str();
        return true;
    case JX_OPTION_SELECT:
        // The table ends at an entry with a null value, and a null table matches nothing. Unlike
        // booleans, choices are compared with case.
        for (const jx_choice *c = o->choices; c && c->value; c++) {
            if (value == c->value) {
                o->value.integer = c->number;
                return true;
            }
        }
        return fail(in_quotes(value) + " is not a choice");
    case JX_OPTION_LIST:
        // Repeated calls add up: "a,b" and then "c" hold a, b and c. lists_ starts empty, so a
        // list value copied from the descriptor is replaced, not extended.
        for (const std::string &element : split_commas(value)) lists_[index].push_back(element);
        rebuild_list(index);
        return true;
    default: return fail("its type " + std::to_string(o->type) + " is not supported");
    }
}

bool Instance::set_list(const std::string &name, const std::vector<std::string> &values, std::string *error) {
    jx_option *o = option(name, error);
    if (!o) return false;
    if (o->type != JX_OPTION_LIST) {
        if (error) *error = "option " + in_quotes(name) + " is not a list; it accepts " + option_accepts(*o);
        return false;
    }
    // All values are checked before any is stored, so a refusal leaves the old list whole.
    // Elements are taken as they are, commas and blanks included.
    for (const std::string &v : values) {
        if (v.find('\0') != std::string::npos) {
            if (error) *error = "option " + in_quotes(name) + ": " + in_quotes(v) + " holds a NUL character";
            return false;
        }
    }
    size_t index = static_cast<size_t>(o - inst_.options->options);
    lists_[index] = values;
    rebuild_list(index);
    return true;
}

std::vector<std::string> Instance::list(const std::string &name) {
    jx_option *o = option(name, nullptr);
    if (!o || o->type != JX_OPTION_LIST) return {};
    return lists_[static_cast<size_t>(o - inst_.options->options)];
}

// A list value is a plain container of unnamed blobmsg values, here strings.
void Instance::rebuild_list(size_t index) {
    jx_option &o = inst_.options->options[index];
    auto *buf = static_cast<blob_buf *>(list_bufs_[index]);
    // Allocated at first use and zeroed, because blob_buf_init reads the struct's old fields;
    // later rebuilds reuse it.
    if (!buf) list_bufs_[index] = buf = static_cast<blob_buf *>(std::calloc(1, sizeof(blob_buf)));
    blob_buf_init(buf, 0);
    // The length includes the closing NUL, so "ab" is stored as 3 bytes.
    for (const std::string &element : lists_[index])
        blobmsg_add_field(buf, static_cast<int>(o.element_type), nullptr, element.c_str(),
                          static_cast<unsigned>(element.size() + 1));
    // Read only after the last element is added: adding can grow the buffer and move its head.
    o.value.list = buf->head;
    o.count = static_cast<uint32_t>(lists_[index].size());
}

int Instance::format() { return plugin_.desc->format ? plugin_.desc->format(&inst_) : 0; }

// The count starts at 0 for each call and take() raises it while the callback runs, so it can be
// compared with the result. A mismatch is only noted; the plugin's result is returned unchanged.
int Instance::routine() {
    call_blobs_ = 0;
    int result = plugin_.desc->routine ? plugin_.desc->routine(&inst_) : JX_ROUTINE_NOTHING;
    if (result == JX_ROUTINE_MORE && call_blobs_ == 0)
        note(kMoreWithNothing,
             "routine returned 2 (more records waiting) but handed nothing over; a call with "
             "nothing to hand over returns 1");
    if (result == JX_ROUTINE_NOTHING && call_blobs_ > 0)
        note(kNothingAfterData,
             "routine returned 1 (nothing handed over) after handing a blob over with "
             "jx_plugin_set_data; jx-host delivers it, but a call that hands over returns 0 or 2");
    return result;
}
void Instance::status(int s) {
    if (plugin_.desc->status) plugin_.desc->status(&inst_, s);
}
int Instance::teardown() { return plugin_.desc->teardown ? plugin_.desc->teardown(&inst_) : 0; }

// Empties the list but leaves noted_ alone, so a kind already taken is not reported again.
std::vector<std::string> Instance::take_contract_warnings() {
    std::vector<std::string> out;
    out.swap(contract_warnings_);
    return out;
}

void Instance::note(unsigned kind, std::string text) {
    if (noted_ & kind) return;
    noted_ |= kind;
    contract_warnings_.push_back(std::move(text));
}

// What the renderer, like the daemon, reads of the blob: the members of a
// root other than an array by their names, each element of an array root as
// a record.
void Instance::check_shape(const blob_attr *head) {
    // The cast only serves libubox's non-const accessors; nothing is written.
    auto *root = const_cast<blob_attr *>(head);
    size_t rem = blob_len(root);
    if (rem == 0) {
        note(kEmptyBlob,
             "an empty blob was handed over: it delivers nothing, yet counts as delivered and moves the "
             "sender's progress; a call with nothing to hand over hands over nothing and returns 1");
        return;
    }
    // The root carries its type as its blob id, the value given to blob_buf_init, whereas its
    // members are asked with blobmsg_type.
    const bool array = blob_id(root) == BLOBMSG_TYPE_ARRAY;
    size_t unnamed = 0, non_tables = 0, members = 0;
    blob_attr *pos;
    __blob_for_each_attr(pos, static_cast<blob_attr *>(blob_data(root)), rem) {
        // Only one of the two fault counts can rise for a given root. An array of three tables and
        // a string ends with 4 members and 1 non-table; a malformed element counts as a non-table
        // too, without its type being read.
        members++;
        if (array)
            non_tables += !blobmsg_check_attr(pos, false) || blobmsg_type(pos) != BLOBMSG_TYPE_TABLE;
        else
            unnamed += !blobmsg_check_attr(pos, true);
    }
    if (unnamed)
        note(kUnnamedMembers, "a blob with a root of type " + std::to_string(blob_id(root)) + " was handed over, " +
                                  std::to_string(unnamed) + " of its " + std::to_string(members) +
                                  " members without a name: they are left out; " + kShapes);
    if (non_tables)
        note(kArrayOfNonTables, "a blob with an array root was handed over, " + std::to_string(non_tables) +
                                    " of its " + std::to_string(members) + " elements not a table: " + kShapes);
}

// Counts and checks every blob, whether a sink is set or not; a bad shape is noted but the blob is
// still passed on. The sink gets the caller's pointer, not a copy.
void Instance::take(const blob_attr *head) {
    call_blobs_++;
    check_shape(head);
    if (sink) {
        sink(head);
        return;
    }
    // The raw length includes the root's header, so the copy can be read as a blob again.
    const auto *bytes = reinterpret_cast<const uint8_t *>(head);
    delivered.emplace_back(bytes, bytes + blob_raw_len(head));
}

}  // namespace jx::host

// C linkage lets a plugin resolve this by its plain name. An unregistered instance or a null blob
// gives -1, and nothing is counted or delivered.
extern "C" int jx_plugin_set_data(struct jx_instance *instance, struct blob_attr *head) {
    auto &m = jx::host::instances();
    auto found = m.find(instance);
    if (found == m.end() || !head) return -1;
    // The instance is dereferenced only once the lookup has found it. The debug output comes
    // before take(), so it appears ahead of whatever the sink does.
    jx::host::debug_handed_over(instance->sender_id, head);
    found->second->take(head);
    return 0;
}
