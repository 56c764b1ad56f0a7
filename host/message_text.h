// Texts from the configuration or the database inside jx-host's own
// messages: bounded and on one line, whatever they hold.
#ifndef JX_HOST_MESSAGE_TEXT_H
#define JX_HOST_MESSAGE_TEXT_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace jx::host {

// At most this many bytes of a text appear in a message.
constexpr size_t kMessageTextMax = 80;

// The text as it may appear in a message: control characters (line ends,
// NUL) as \n, \0, \xHH; cut at a character boundary after about
// kMessageTextMax bytes, with "... (N bytes)" telling the whole length.
std::string shown(const std::string &text, size_t max = kMessageTextMax);

// shown(text) in single quotes.
std::string in_quotes(const std::string &text);

// The text without the characters of `chars` at its end: by default its line
// ends, for a text that becomes one line of its own.
std::string trimmed_end(std::string text, const char *chars = "\n");

// "sender '<id>': ", the start of a message about one sender.
std::string about_sender(const std::string &id);

// The text with every `from` in it replaced by `to`, left to right; an
// empty `from` replaces nothing.
std::string replace_all(std::string text, const std::string &from, const std::string &to);

// A count with its noun: "1 call", "2 calls"; "1 failed delivery", "0 failed
// deliveries".
std::string counted(uint64_t n, const std::string &one, const std::string &many);

}  // namespace jx::host

#endif
