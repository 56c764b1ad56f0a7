#include "message_text.h"

#include <cstdio>

namespace jx::host {

std::string shown(const std::string &text, size_t max) {
    std::string out;
    size_t i = 0;
    // The bound counts bytes written, not read, and is tested before each character, so an escape
    // can pass it: at 79 of 80, \x1b brings the text to 83.
    for (; i < text.size() && out.size() < max; i++) {
        auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                char hex[8];
                std::snprintf(hex, sizeof hex, "\\x%02x", c);
                out += hex;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    // Finish a UTF-8 sequence cut by the bound, so that no half character shows.
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) out += text[i++];
    if (i < text.size()) out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

std::string in_quotes(const std::string &text) { return "'" + shown(text) + "'"; }

std::string trimmed_end(std::string text, const char *chars) {
    // If the text holds nothing else, npos + 1 wraps to 0 and everything is erased.
    text.erase(text.find_last_not_of(chars) + 1);
    return text;
}

std::string about_sender(const std::string &id) { return "sender " + in_quotes(id) + ": "; }

std::string counted(uint64_t n, const std::string &one, const std::string &many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); !from.empty() && at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

}  // namespace jx::host
