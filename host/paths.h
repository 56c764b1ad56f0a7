// Paths as jx-host takes them apart.
#ifndef JX_HOST_PATHS_H
#define JX_HOST_PATHS_H

#include <string>

namespace jx::host {

// The folder that holds what path names: "." for a bare name, "/" for a
// name in the root.
inline std::string folder_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace jx::host

#endif
