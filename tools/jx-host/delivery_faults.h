// Simulated delivery failures for demos and tests: an output wrapper that
// fails every Nth attempt, or attempts at random with a given probability.
// A failed attempt writes nothing.
#ifndef JX_HOST_DELIVERY_FAULTS_H
#define JX_HOST_DELIVERY_FAULTS_H

#include <cstdint>
#include <memory>
#include <random>

#include "outputs.h"

namespace jx::host {

struct FaultSettings {
    uint64_t fail_every = 0;  // 0: never
    double probability = 0;   // 0..1
    uint64_t seed = 1;
    bool any() const { return fail_every > 0 || probability > 0; }
};

class FaultyOutput : public Output {
  public:
    FaultyOutput(std::unique_ptr<Output> inner, const FaultSettings &settings);
    Delivery deliver(const char *line, size_t len, std::string *why) override;
    bool follow_path(std::string *note, std::string *why) override { return inner_->follow_path(note, why); }
    std::chrono::steady_clock::time_point idle(std::chrono::steady_clock::time_point until) override {
        return inner_->idle(until);
    }
    std::string note() override { return inner_->note(); }

  private:
    std::unique_ptr<Output> inner_;
    FaultSettings settings_;
    uint64_t attempts_ = 0;
    std::mt19937_64 rng_;
};

}  // namespace jx::host

#endif
