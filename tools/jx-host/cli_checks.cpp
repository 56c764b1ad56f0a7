/*
 * Examines jx-host's raw command-line words against the CLI11 description of its commands and
 * options, and words the errors and the help. The two scans, flag_taken_as_value and unknown_word,
 * walk the words themselves, switch to a subcommand's options once it is named, stop at "--", and
 * return "" when they find nothing. The validators follow CLI11's convention that an empty result
 * means accepted. Suggestions come from an edit distance over the known names. Nothing here keeps
 * state between calls.
 */
#include "cli_checks.h"

#include <algorithm>
#include <charconv>
#include <cstdint>

#include "console.h"
#include "message_text.h"

namespace jx::host {
namespace {

// Either minimum being 0 means that the option can stand without a value. Null, the result of
// looking up an unknown flag, gives false, so callers need no check of their own.
bool needs_value(const CLI::Option *o) { return o && o->get_type_size_min() > 0 && o->get_items_expected_min() > 0; }

const CLI::App *subcommand_named(const CLI::App &app, const std::string &name) {
    // The filter that accepts everything matters: without a filter CLI11 returns the subcommands
    // already parsed, not those defined.
    for (const CLI::App *sub : app.get_subcommands([](const CLI::App *) { return true; }))
        if (sub->get_name() == name) return sub;
    return nullptr;
}

}  // namespace

// Follows the words in order, stepping over the value of each option that needs one, and stops at
// the first option whose value is absent or looks like a flag. Unknown flags are passed over here;
// unknown_word reports them.
std::string flag_taken_as_value(const CLI::App &app, const std::vector<std::string> &args) {
    const CLI::App *current = &app;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &arg = args[i];
        if (arg == "--") break;
        if (arg.size() < 2 || arg[0] != '-') {
            // The switch happens once. After it, a word equal to a command's name is an ordinary
            // argument.
            if (current == &app)
                if (const CLI::App *sub = subcommand_named(app, arg)) current = sub;
            continue;
        }
        // "--name=value" and "-ovalue" carry their value.
        if (arg.find('=') != std::string::npos || (arg[1] != '-' && arg.size() > 2)) continue;
        const CLI::Option *o = current->get_option_no_throw(arg);
        if (!needs_value(o)) continue;
        if (i + 1 >= args.size()) {
            // The option text starts with a space, as in " ID", which substr drops: "--sender
            // needs a value (ID)". The size test leaves out the brackets when there is no text.
            std::string label = o->get_option_text();
            return arg + " needs a value" + (label.size() > 1 ? " (" + label.substr(1) + ")" : "");
        }
        const std::string &next = args[i + 1];
        if (next.size() > 1 && next[0] == '-')
            return arg + " needs a value, and " + in_quotes(next) + " looks like a flag; write " + arg + "=" +
                   shown(next) + " if that is the value";
        // Steps over the value, which could otherwise be taken for a subcommand when it has the
        // same name.
        i++;
    }
    return "";
}

CLI::Validator whole_number() {
    return CLI::Validator(
        [](std::string &text) -> std::string {
            uint64_t v = 0;
            // For an unsigned type from_chars takes no sign, no leading space and no prefix, and
            // reports a number above 2^64-1 through ec. It stops at the first non-digit, so "12k"
            // is caught by end falling short of the text's end.
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
            if (text.empty() || ec != std::errc() || end != text.data() + text.size())
                return in_quotes(text) + " is not a whole number from 0 to 18446744073709551615";
            return {};
        },
        "UINT");
}

CLI::Validator log_level_value() {
    return CLI::Validator(
        [](std::string &text) -> std::string {
            int level = 0;
            if (!parse_log_level(text, &level))
                return in_quotes(text) + " is not a level: 0 to 5, or progress, notice, error, fatal";
            // CLI11 goes on with the changed text, so a level given by name converts to an integer
            // like one given as a digit.
            text = std::to_string(level);
            return {};
        },
        "LEVEL");
}

std::string one_line(const std::string &tool, const CLI::Error &e) {
    // Trimming comes first; otherwise a line end at the close of the message would turn into a
    // stray space.
    std::string text = trimmed_end(e.what(), "\n ");
    for (char &c : text)
        if (c == '\n') c = ' ';
    return tool + ": " + text + " (see --help)";
}

std::string OperatorsFormatter::make_option_opts(const CLI::Option *opt) const {
    std::string out = opt->get_option_text();
    // The leading space separates the word from the flag, as it does in the option texts.
    if (out.empty() && needs_value(opt)) out = " VALUE";
    if (opt->get_required()) out += " (required)";
    return out;
}

std::string OperatorsFormatter::make_option_desc(const CLI::Option *opt) const {
    std::string out = opt->get_description();
    if (needs_value(opt) && !opt->get_default_str().empty()) out += " (default: " + opt->get_default_str() + ")";
    return out;
}

// Fills the table row by row, where row[j] is the distance between the first i letters of a and
// the first j of b. Swapped neighbours count as one edit: "sned" and "send" are 1 apart, not 2.
size_t edit_distance(const std::string &a, const std::string &b) {
    // Rows of the classic table, the one before the last kept for swaps.
    std::vector<size_t> before(b.size() + 1), last(b.size() + 1), row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++) last[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        row[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                row[j] = std::min(row[j], before[j - 2] + 1);
        }
        // The two swaps rotate the rows without copying: the finished row becomes last, last
        // becomes before, and the oldest is reused as row. So the result is read from last, which
        // also holds the right answer, b.size(), when a is empty.
        before.swap(last);
        last.swap(row);
    }
    return last[b.size()];
}

namespace {

// The names nearest to word, when one is near enough to be a slip.
std::string nearest(const std::string &word, const std::vector<std::string> &names) {
    size_t best = std::string::npos;
    std::string found;
    for (const std::string &n : names) {
        size_t d = edit_distance(word, n);
        // The strict comparison keeps the earlier name on a tie.
        if (d < best) best = d, found = n;
    }
    // Up to 11 letters allow two edits, 12 allow three. With no names, best is still npos and the
    // result is empty.
    return best <= std::max<size_t>(2, word.size() / 4) ? found : "";
}

std::vector<const CLI::App *> commands_of(const CLI::App &app) {
    return app.get_subcommands([](const CLI::App *) { return true; });
}

std::vector<std::string> flags_of(const CLI::App &app) {
    std::vector<std::string> out;
    for (const CLI::Option *o : app.get_options()) {
        // CLI11 keeps names without their dashes; they are put back because the word compared with
        // them has its own.
        for (const std::string &l : o->get_lnames()) out.push_back("--" + l);
        for (const std::string &n : o->get_snames()) out.push_back("-" + n);
    }
    return out;
}

}  // namespace

// Flags are looked up in the command once one has been named, and in the app before that. The
// first word that fits nowhere ends the scan, so one problem is reported at a time.
std::string unknown_word(const CLI::App &app, const std::vector<std::string> &args) {
    const CLI::App *command = nullptr;
    size_t positionals = 0;  // words of the command that are no flag or flag value
    std::string names;
    std::vector<std::string> list;
    for (const CLI::App *c : commands_of(app)) {
        names += (names.empty() ? "" : ", ") + c->get_name();
        list.push_back(c->get_name());
    }
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &arg = args[i];
        if (arg == "--") break;
        const CLI::App &in = command ? *command : app;
        if (arg.size() > 1 && arg[0] == '-') {
            // Reduces the word to the bare flag: "--name=value" to "--name", and "-ovalue" to
            // "-o".
            std::string flag = arg.substr(0, arg.find('='));
            if (flag[1] != '-') flag = flag.substr(0, 2);
            const CLI::Option *o = in.get_option_no_throw(flag);
            if (!o) {
                std::string near = nearest(flag, flags_of(in));
                return (command ? command->get_name() + ": " : "") + "unknown flag " + shown(flag) +
                       (near.empty() ? "" : "; did you mean " + near + "?");
            }
            // The flag's value, given apart, is no word of its own.
            if (needs_value(o) && flag == arg) i++;
            continue;
        }
        if (command) {
            // Each positional option makes room for one word. With one such option the first word
            // passes (0 < 1) and the second is reported (1 < 1 fails).
            if (positionals++ < command->get_options([](const CLI::Option *o) { return o->get_positional(); }).size())
                continue;
            return command->get_name() + ": unexpected argument " + in_quotes(arg);
        }
        if (!command) {
            for (const CLI::App *c : commands_of(app))
                if (c->get_name() == arg) command = c;
            if (command) continue;
            std::string near = nearest(arg, list);
            return "unknown command " + in_quotes(arg) + " (commands: " + names + ")" +
                   (near.empty() ? "" : "; did you mean " + near + "?");
        }
    }
    return "";
}

}  // namespace jx::host
