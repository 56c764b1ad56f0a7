/*
 * Checks command-line input around CLI11 and words its complaints. The argument scan works on the
 * raw argument list, using only the options and subcommands the app defines, and an empty result
 * means it found nothing to report. The validators follow the same convention, with an empty
 * string for accepted text, and one of them also rewrites the text it accepts.
 */
#include "cli_checks.h"

#include <charconv>
#include <cstdint>

#include "console.h"
#include "message_text.h"

namespace jx::host {
namespace {

// An unknown option arrives as null and counts as taking no value.
bool needs_value(const CLI::Option *o) { return o && o->get_type_size_min() > 0 && o->get_items_expected_min() > 0; }

const CLI::App *subcommand_named(const CLI::App &app, const std::string &name) {
    // The filter that accepts everything makes CLI11 list the defined subcommands; without a
    // filter it lists only those already parsed.
    for (const CLI::App *sub : app.get_subcommands([](const CLI::App *) { return true; }))
        if (sub->get_name() == name) return sub;
    return nullptr;
}

}  // namespace

std::string flag_taken_as_value(const CLI::App &app, const std::vector<std::string> &args) {
    const CLI::App *current = &app;
    for (size_t i = 0; i < args.size(); i++) {
        const std::string &arg = args[i];
        if (arg == "--") break;
        // An empty argument or a lone "-" is a plain word here. Only the first match switches the
        // option set, and later words cannot switch it again.
        if (arg.size() < 2 || arg[0] != '-') {
            if (current == &app)
                if (const CLI::App *sub = subcommand_named(app, arg)) current = sub;
            continue;
        }
        // "--name=value" and "-ovalue" carry their value.
        if (arg.find('=') != std::string::npos || (arg[1] != '-' && arg.size() > 2)) continue;
        const CLI::Option *o = current->get_option_no_throw(arg);
        if (!needs_value(o) || i + 1 >= args.size()) continue;
        const std::string &next = args[i + 1];
        // With "--out -5" this reports "-5" and suggests "--out=-5"; a lone "-" passes as a value.
        if (next.size() > 1 && next[0] == '-')
            return arg + " needs a value, and " + in_quotes(next) + " looks like a flag; write " + arg + "=" +
                   shown(next) + " if that is the value";
        // Steps over the value, so that it is not mistaken for a subcommand name.
        i++;
    }
    return "";
}

CLI::Validator whole_number() {
    return CLI::Validator(
        [](std::string &text) -> std::string {
            uint64_t v = 0;
            auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
            // from_chars takes no sign or leading space for an unsigned type. "12x" stops before
            // the end of the text, and 18446744073709551616 sets ec.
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
            // Replaces a level name with its number, so that the option's later conversion sees
            // digits.
            text = std::to_string(level);
            return {};
        },
        "LEVEL");
}

std::string one_line(const std::string &tool, const CLI::Error &e) {
    std::string text = trimmed_end(e.what(), "\n ");
    for (char &c : text)
        if (c == '\n') c = ' ';
    return tool + ": " + text + " (see --help)";
}

}  // namespace jx::host
