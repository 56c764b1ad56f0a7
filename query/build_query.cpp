// Query text assembly: a caller's format filled with the table, the
// connective and an optional filter fragment.
#include <stdio.h>
#include <stdlib.h>

#include "jx_helpers.h"

extern "C" char *jx_build_query(const char *table, const char *format, const char *fragment) {
    char *text = nullptr;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    int n = asprintf(&text, format, table, fragment ? "AND " : "", fragment ? fragment : "");
#pragma GCC diagnostic pop
    // asprintf leaves its pointer undefined on failure.
    return n < 0 ? nullptr : text;
}
