// Scope guards for what a test takes: the library's own for SQLite's
// connections, statements and texts, and one for blocks from malloc.
#ifndef JX_TESTS_SUPPORT_SCOPE_GUARDS_H
#define JX_TESTS_SUPPORT_SCOPE_GUARDS_H

#include <cstdlib>
#include <memory>

#include "store/sqlite_raii.h"

namespace jx::test {

using jx::store::Connection;
using jx::store::SqliteText;
using jx::store::Stmt;

struct Free {
    void operator()(void *p) const { std::free(p); }
};
template <typename T>
using Malloced = std::unique_ptr<T, Free>;
// Texts from asprintf, strdup and the like.
using CText = Malloced<char>;

}  // namespace jx::test

#endif
