// A local MQTT broker for the MQTT drain figures: mosquitto on 127.0.0.1
// and a free port, with a configuration of its own, no persistence and no
// subscriber, so that what is measured is jx-host's side of the exchange.
#ifndef JX_BENCH_BROKER_H
#define JX_BENCH_BROKER_H

#include <sys/types.h>

#include <string>

namespace jx::bench {

class Broker {
  public:
    Broker() = default;
    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;
    ~Broker();  // stops it

    // Starts mosquitto with its files in dir and waits until it accepts
    // connections. False with *why set (mosquitto not found, did not start).
    bool start(const std::string &dir, std::string *why);
    int port() const { return port_; }

  private:
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace jx::bench

#endif
