// Builds without libcurl (the cross build) have no HTTP output.
#include "message_text.h"
#include "outputs.h"

namespace jx::host {

bool http_supported() { return false; }

bool check_http_url(const std::string &url, std::string *error) {
    *error = "output " + in_quotes(url) + ": jx-host was built without HTTP support";
    return false;
}

std::unique_ptr<Output> open_http_output(const std::string &url, const OutputSettings &, std::string *error) {
    *error = "output " + in_quotes(url) + ": jx-host was built without HTTP support";
    return nullptr;
}

}  // namespace jx::host
