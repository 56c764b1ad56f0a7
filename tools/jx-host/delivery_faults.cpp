#include "delivery_faults.h"

namespace jx::host {

FaultyOutput::FaultyOutput(std::unique_ptr<Output> inner, const FaultSettings &settings)
    : inner_(std::move(inner)), settings_(settings), rng_(settings.seed) {}

Delivery FaultyOutput::deliver(const char *line, size_t len, std::string *why) {
    attempts_++;
    if (settings_.fail_every && attempts_ % settings_.fail_every == 0) {
        *why = "simulated failure (every " + std::to_string(settings_.fail_every) + ")";
        return Delivery::failed;
    }
    if (settings_.probability > 0) {
        // 53 random bits as a fraction in [0, 1): the same sequence on every
        // platform for a given seed.
        double draw = static_cast<double>(rng_() >> 11) * 0x1.0p-53;
        if (draw < settings_.probability) {
            *why = "simulated failure (probability " + std::to_string(settings_.probability) + ")";
            return Delivery::failed;
        }
    }
    return inner_->deliver(line, len, why);
}

}  // namespace jx::host
