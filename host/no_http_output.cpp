// Builds without libcurl (the cross build) have no HTTP output.
#include "outputs.h"

namespace jxh {

bool http_supported() { return false; }

std::unique_ptr<Output> open_http_output(const std::string &url, const OutputSettings &, std::string *error) {
    *error = "output '" + url + "': jx-host was built without HTTP support";
    return nullptr;
}

}  // namespace jxh
