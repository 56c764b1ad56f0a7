// Configured texts inside jx-host's messages: one line, bounded, never half
// a character.
#include <gtest/gtest.h>

#include <string>

#include "message_text.h"

namespace {

TEST(MessageText, TextsAreEscapedAndBounded) {
    struct Case {
        std::string text;
        size_t max;
        std::string shown;
    };
    const Case cases[] = {
        {"temps", 80, "temps"},
        {std::string("a\0temps", 7), 80, "a\\0temps"},
        {"line\nnext\r\t\x1b[K", 80, "line\\nnext\\r\\t\\x1b[K"},
        {std::string(100, 'x'), 10, "xxxxxxxxxx... (100 bytes)"},
        // A character cut by the bound is finished, not halved.
        {"abcd\xc3\xa9"
         "fgh",
         5, "abcd\xc3\xa9... (9 bytes)"},
        {"\xe2\x82\xac\xe2\x82\xac", 4, "\xe2\x82\xac\xe2\x82\xac"},
        {"", 80, ""},
    };
    for (const Case &c : cases) EXPECT_EQ(jx::host::shown(c.text, c.max), c.shown) << c.text;
    EXPECT_EQ(jx::host::in_quotes("a'b"), "'a'b'");
}

TEST(MessageText, LineEndsTrimmedAndSendersNamed) {
    struct Case {
        std::string text;
        const char *chars;
        std::string trimmed;
    };
    const Case cases[] = {
        {"saved\n", "\n", "saved"},
        {"saved\n\n", "\n", "saved"},
        {"two\nlines", "\n", "two\nlines"},  // only the end
        {"1234 \n ", "\n ", "1234"},
        {"1234 \n", "\n", "1234 "},  // other characters stay
        {"\n\n", "\n", ""},
        {"", "\n", ""},
    };
    for (const Case &c : cases) EXPECT_EQ(jx::host::trimmed_end(c.text, c.chars), c.trimmed) << c.text;
    EXPECT_EQ(jx::host::trimmed_end("line\r\n"), "line\r");
    // The id as any other text of a message: quoted, escaped, bounded.
    EXPECT_EQ(jx::host::about_sender("temps"), "sender 'temps': ");
    EXPECT_EQ(jx::host::about_sender("a\nb"), "sender 'a\\nb': ");
}

}  // namespace
