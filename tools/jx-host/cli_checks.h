// jx-host's command line as users of such tools expect it: a flag is never
// taken as a value, counts are never negative, errors are one line.
#ifndef JX_HOST_CLI_CHECKS_H
#define JX_HOST_CLI_CHECKS_H

#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace jx::host {

// An option that needs a value followed by a word that starts with '-'
// (other than "-" alone, stdout): most likely the value was forgotten, as in
// "--sender --check". Such a value must be written "--sender=-x". Returns
// the error, or "" when there is none. args: the command line without the
// program name.
std::string flag_taken_as_value(const CLI::App &app, const std::vector<std::string> &args);

// A count: digits only, no sign, at most 2^64-1.
CLI::Validator whole_number();

// A log level: a number 0..5 or progress, notice, error, fatal (turned into
// its number).
CLI::Validator log_level_value();

// A CLI11 error as one line after the tool's prefix.
std::string one_line(const std::string &tool, const CLI::Error &e);

// Help as operators read it: "--sender ID   what it is (default: jx-host)".
// An option's value is named by its option text (" ID"); no types, bounds
// or exclusions of the parser's own.
class OperatorsFormatter : public CLI::Formatter {
  public:
    OperatorsFormatter() { column_width(30); }
    std::string make_option_opts(const CLI::Option *opt) const override;
    std::string make_option_desc(const CLI::Option *opt) const override;
};

// The word of the command line that names no command, or a flag that the
// command does not know, as one line with the nearest names; "" when the
// command line has neither. Called once the parser has refused it.
std::string unknown_word(const CLI::App &app, const std::vector<std::string> &args);

// How far apart two words are: the edits (insert, delete, replace, swap of
// neighbours) that turn one into the other.
size_t edit_distance(const std::string &a, const std::string &b);

}  // namespace jx::host

#endif
