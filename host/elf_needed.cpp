/*
 * Explains why loading a plugin failed on a missing library, by reading the plugin's ELF dynamic
 * section directly. The missing name comes from the loader's message; the file then tells whether
 * the plugin itself lists that library and which run path it carries. The whole file is read into
 * memory, and its identification bytes select the 32-bit or 64-bit structures for one shared
 * parser. If the file cannot be parsed, a hint is still given, worded as for an indirect
 * dependency without a RUNPATH.
 */
#include "elf_needed.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "message_text.h"

namespace jx::host {
namespace {

template <typename T>
bool read_at(const std::string &file, uint64_t offset, T *out) {
    // Subtracting after the first test avoids the wraparound that offset + sizeof(T) could have
    // with a huge offset from the file.
    if (offset > file.size() || file.size() - offset < sizeof(T)) return false;
    // Copied rather than cast, since the offset need not be aligned for T.
    std::memcpy(out, file.data() + offset, sizeof(T));
    return true;
}

// The dynamic section and the string table it links to, by section headers
// (which strip keeps).
template <typename Ehdr, typename Shdr, typename Dyn>
bool parse(const std::string &file, ElfNeeds *out) {
    Ehdr eh{};
    // The section headers are stepped through by sizeof(Shdr), so a file with another entry size
    // is refused.
    if (!read_at(file, 0, &eh) || eh.e_shentsize != sizeof(Shdr)) return false;
    for (unsigned i = 0; i < eh.e_shnum; i++) {
        Shdr dyn{};
        if (!read_at(file, eh.e_shoff + uint64_t{i} * sizeof(Shdr), &dyn)) return false;
        if (dyn.sh_type != SHT_DYNAMIC) continue;
        Shdr strtab{};
        if (!read_at(file, eh.e_shoff + uint64_t{dyn.sh_link} * sizeof(Shdr), &strtab)) return false;
        auto text = [&](uint64_t at) -> std::string {
            if (at >= strtab.sh_size || strtab.sh_offset + at >= file.size()) return {};
            // Below file.size(), so within size_t on a 32-bit build too.
            auto offset = static_cast<size_t>(strtab.sh_offset + at);
            const char *s = file.data() + offset;
            // strnlen stops at the end of the file if the string has no NUL.
            return std::string(s, strnlen(s, file.size() - offset));
        };
        // Held apart because the tags may come in any order: DT_RPATH is used only when no
        // DT_RUNPATH text was found.
        std::string rpath;
        for (uint64_t at = 0; at + sizeof(Dyn) <= dyn.sh_size; at += sizeof(Dyn)) {
            Dyn d{};
            // DT_NULL ends the table even if the section has room for more entries; a truncated
            // file keeps what was read so far.
            if (!read_at(file, dyn.sh_offset + at, &d) || d.d_tag == DT_NULL) break;
            if (d.d_tag == DT_NEEDED) out->needed.push_back(text(d.d_un.d_val));
            if (d.d_tag == DT_RUNPATH) out->runpath = text(d.d_un.d_val);
            if (d.d_tag == DT_RPATH) rpath = text(d.d_un.d_val);
        }
        if (out->runpath.empty()) out->runpath = rpath;
        return true;
    }
    return true;  // no dynamic section: nothing needed
}

// The headers are copied without byte swapping, so only files in the host's own order can be read.
// The first byte of a 16-bit 1 is 1 on a little-endian host and 0 on a big-endian one.
bool native_order(unsigned char data) {
    const uint16_t probe = 1;
    unsigned char first = 0;
    std::memcpy(&first, &probe, 1);
    return data == (first ? ELFDATA2LSB : ELFDATA2MSB);
}

// The library a loader's message says it did not find: glibc writes
// "NAME: cannot open shared object file: ...", musl "Error loading shared
// library NAME: ... (needed by FILE)".
std::string missing_name(const std::string &error) {
    static const char glibc[] = ": cannot open shared object file";
    static const char musl[] = "Error loading shared library ";
    // "libfoo.so.1: cannot open shared object file: ..." gives "libfoo.so.1".
    if (size_t at = error.find(glibc); at != std::string::npos) return error.substr(0, at);
    if (error.rfind(musl, 0) == 0) {
        size_t end = error.find(':', sizeof musl - 1);
        if (end != std::string::npos) return error.substr(sizeof musl - 1, end - (sizeof musl - 1));
    }
    return {};
}

}  // namespace

// On false, out is either untouched or empty, because parse fails only before it stores anything.
bool read_elf_needs(const std::string &path, ElfNeeds *out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The size test comes first, so that the magic, EI_DATA and EI_CLASS bytes can be indexed.
    if (file.size() < EI_NIDENT || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0 ||
        !native_order(static_cast<unsigned char>(file[EI_DATA])))
        return false;
    *out = ElfNeeds{};
    switch (file[EI_CLASS]) {
    case ELFCLASS32: return parse<Elf32_Ehdr, Elf32_Shdr, Elf32_Dyn>(file, out);
    case ELFCLASS64: return parse<Elf64_Ehdr, Elf64_Shdr, Elf64_Dyn>(file, out);
    default: return false;
    }
}

// Returns text that starts with "; " for appending to the loader's message, or an empty string
// when there is nothing to add.
std::string missing_library_hint(const std::string &plugin_path, const std::string &dl_error) {
    const std::string name = missing_name(dl_error);
    // The plugin file itself not found is said well enough by the loader.
    if (name.empty() || name == plugin_path) return {};
    ElfNeeds needs;
    bool direct = false;
    if (read_elf_needs(plugin_path, &needs))
        for (const std::string &n : needs.needed) direct = direct || n == name;
    std::string who = direct ? in_quotes(plugin_path) + " needs " + in_quotes(name)
                             : "a library that " + in_quotes(plugin_path) + " needs, needs " + in_quotes(name);
    std::string where = needs.runpath.empty() ? " (the plugin has no RUNPATH)"
                                              : " (nor in the plugin's RUNPATH " + in_quotes(needs.runpath) + ")";
    return "; " + who + " and the loader did not find it in the library path" + where +
           ": put the folder that holds it on LD_LIBRARY_PATH, or link the plugin with an rpath to that folder "
           "(-Wl,-rpath,'$ORIGIN' finds a library beside the plugin)";
}

}  // namespace jx::host
