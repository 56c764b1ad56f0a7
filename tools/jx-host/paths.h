// Paths as jx-host takes them apart.
#ifndef JX_HOST_PATHS_H
#define JX_HOST_PATHS_H

#include <sys/stat.h>

#include <string>

namespace jx::host {

// The folder that holds what path names: "." for a bare name, "/" for a
// name in the root.
inline std::string folder_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Why an existing path cannot be read as a file ("it is a folder", "it is
// a FIFO", ...): reading a FIFO or a device would wait or never end. Empty
// for a regular file and for a path that does not exist.
inline std::string not_a_file(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0 || S_ISREG(st.st_mode)) return "";
    if (S_ISDIR(st.st_mode)) return "it is a folder, not a file";
    if (S_ISFIFO(st.st_mode)) return "it is a FIFO, not a file";
    if (S_ISSOCK(st.st_mode)) return "it is a socket, not a file";
    return "it is a device, not a file";
}

}  // namespace jx::host

#endif
