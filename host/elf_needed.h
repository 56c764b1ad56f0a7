// What a shared object asks of the loader: its NEEDED entries and its
// RUNPATH (or RPATH), read from the file's dynamic section, so that a plugin
// that cannot be loaded can be explained.
#ifndef JX_HOST_ELF_NEEDED_H
#define JX_HOST_ELF_NEEDED_H

#include <string>
#include <vector>

namespace jx::host {

struct ElfNeeds {
    std::vector<std::string> needed;
    std::string runpath;  // RUNPATH, else RPATH; empty when it has neither
};

// False when the file cannot be read or is not an ELF shared object of this
// machine's byte order.
bool read_elf_needs(const std::string &path, ElfNeeds *out);

// For a dlopen error that names a library the loader did not find, the text
// to add: which file needs it and how to point the loader at it. Empty when
// the error is of another kind.
std::string missing_library_hint(const std::string &plugin_path, const std::string &dl_error);

}  // namespace jx::host

#endif
