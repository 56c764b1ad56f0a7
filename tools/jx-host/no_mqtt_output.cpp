// Builds without libmosquitto (the cross build) have no MQTT output.
#include "mqtt_url.h"
#include "outputs.h"

namespace jx::host {
namespace {

std::string no_mqtt(const std::string &url) {
    return "output " + mqtt_url_shown(url) + ": jx-host was built without MQTT support";
}

}  // namespace

bool mqtt_supported() { return false; }

// Nothing is sent: output_kind refuses MQTT URLs first.
bool is_mqtt_text(const std::string &) { return true; }

std::unique_ptr<Output> open_mqtt_output(const std::string &url, const OutputSettings &, std::string *error) {
    *error = no_mqtt(url);
    return nullptr;
}

bool try_mqtt_connection(const std::string &url, const OutputSettings &, std::string *error) {
    *error = no_mqtt(url);
    return false;
}

}  // namespace jx::host
