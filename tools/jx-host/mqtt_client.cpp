/*
 * Drives one MQTT connection through libmosquitto without a thread of its own: the library works
 * only while a call from here runs its loop. Its callbacks store the broker's answer, the
 * acknowledgement and the loss of the connection in fields, and wait() turns the loop until one of
 * them settles the matter. connect comes first, then publish sends one message at a time and waits
 * for its acknowledgement; between messages usable or keep_alive must be called, or no ping goes
 * out. A loss is final for the object, and its first cause is what the failure texts are made
 * from.
 */
#include "mqtt_client.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "message_text.h"
#include "stop_signal.h"

namespace jx::host {
namespace {

using Clock = std::chrono::steady_clock;

// One turn of the library's loop at most, so that a stop request is seen
// soon also when the signal came just before the wait began.
constexpr int kLoopTurnMs = 100;

// The library's set-up belongs to the whole process, so it is done once however many clients
// connect, and undone at normal exit instead of with a client.
void library_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        mosquitto_lib_init();
        std::atexit([] { mosquitto_lib_cleanup(); });
    });
}

// err counts only for MOSQ_ERR_ERRNO, where the library leaves the cause in errno; callers must
// pass the errno of the failed call before another call changes it.
std::string library_error(int rc, int err) {
    if (rc == MOSQ_ERR_ERRNO) return std::strerror(err);
    if (rc == MOSQ_ERR_KEEPALIVE) return "no answer to a keep-alive ping";
    return mosquitto_strerror(rc);
}

// The reasons of an MQTT 5 DISCONNECT that are about the message the broker
// was sent, not about the connection.
bool about_the_message(int reason) {
    switch (reason) {
    case MQTT_RC_NOT_AUTHORIZED:
    case MQTT_RC_TOPIC_NAME_INVALID:
    case MQTT_RC_PACKET_TOO_LARGE:
    case MQTT_RC_QUOTA_EXCEEDED:
    case MQTT_RC_PAYLOAD_FORMAT_INVALID:
    case MQTT_RC_RETAIN_NOT_SUPPORTED:
    case MQTT_RC_QOS_NOT_SUPPORTED: return true;
    // Other reasons, such as a broker shutting down, concern the connection: the same message may
    // well pass on a new one.
    default: return false;
    }
}

}  // namespace

MqttClient::~MqttClient() {
    // Null when connect never ran or the library could not make a client; there is nothing to
    // release then.
    if (!mosq_) return;
    if (connected()) {
        // A DISCONNECT tells the broker that the end is meant, not a
        // connection lost.
        mosquitto_disconnect_v5(mosq_, MQTT_RC_NORMAL_DISCONNECTION, nullptr);
        // No further loop turn follows, so whatever is still queued has to be written out now.
        mosquitto_loop_write(mosq_, 1);
    }
    // Also frees a client whose connect failed. The members, tls_ among them, are destroyed after
    // this body, so the TLS context is still there while the client goes.
    mosquitto_destroy(mosq_);
}

// Makes the client, sets it up, starts connecting and waits for the CONNACK. The result keeps
// apart what a caller may answer differently: v5_refused and closed are cases of their own,
// stopped is a stop request, and failed covers the rest. On each result but yes, *why holds the
// reason.
MqttClient::Connected MqttClient::connect(const MqttUrl &url, MqttProtocol protocol, const OutputSettings &settings,
                                          const std::string &password, bool has_password, std::string *why) {
    library_init();
    protocol_ = protocol;
    keepalive_s_ = url.keepalive_s;
    batch_option_ = settings.batch_option;
    // The library accepts a null id only with a clean session, hence the true. It hands this back
    // to the callbacks as self, so the object must stay at its address while the client lives.
    mosq_ = mosquitto_new(url.client_id.empty() ? nullptr : url.client_id.c_str(), true, this);
    if (!mosq_) {
        *why = "cannot start the MQTT client: " + std::string(std::strerror(errno));
        return Connected::failed;
    }
    int rc = set_up(url, settings, password, has_password);
    if (rc != MOSQ_ERR_SUCCESS) {
        *why = "cannot set up the MQTT client: " + library_error(rc, errno);
        return Connected::failed;
    }
    // Returns without the broker's answer; the CONNACK arrives during the loop turns of wait().
    rc = mosquitto_connect_async(mosq_, url.host.c_str(), url.port, url.keepalive_s);
    if (rc != MOSQ_ERR_SUCCESS) {
        // Recorded as a loss, because connection_failure reads the cause from lost_rc_ and
        // lost_errno_.
        mark_lost(rc, errno);
        *why = connection_failure(url, settings.mqtt_ca);
        return Connected::failed;
    }
    // connack_ is negative until on_connect stores the broker's code. A refusal ends this wait as
    // done as well, and is told apart below.
    switch (wait([this] { return connack_ >= 0; }, settings.mqtt_timeout_ms)) {
    case Wait::done: break;
    case Wait::stopped: *why = "stopped while connecting"; return Connected::stopped;
    case Wait::timed_out:
        *why = "no answer to connecting within " + std::to_string(settings.mqtt_timeout_ms) + " ms";
        return Connected::failed;
    case Wait::failed:
        if (closed_by_broker()) {
            *why = "the broker closed the connection before answering the CONNECT" +
                   std::string(lost_rc_ >= 0x80 ? ": " + std::string(mosquitto_reason_string(lost_rc_)) : "");
            return Connected::closed;
        }
        *why = connection_failure(url, settings.mqtt_ca);
        return Connected::failed;
    }
    // Must stand before the general test for a refusal, which would turn this case into failed and
    // hide that MQTT 3.1.1 may still work.
    if (protocol == MqttProtocol::v5 && connack_ == MQTT_RC_UNSUPPORTED_PROTOCOL_VERSION) {
        *why = "the broker refused MQTT 5: " + std::string(mosquitto_reason_string(connack_));
        return Connected::v5_refused;
    }
    if (connack_ != 0) {
        *why = "the broker refused the connection: " + connack_text();
        // 2 is the code of MQTT 3.1.1 for a rejected client id, the constant is that of MQTT 5.
        // The hint is left out when the URL gave an id, since lacking one is then not the cause.
        if (url.client_id.empty() && (connack_ == 2 || connack_ == MQTT_RC_CLIENTID_NOT_VALID))
            *why += " (it wants a client id of its own: give one with ?client_id=)";
        return Connected::failed;
    }
    // Set only now, so that a connection the broker refused never counts as connected; the idle
    // time that usable() measures starts here too.
    connected_ = true;
    serviced_at_ = Clock::now();
    return Connected::yes;
}

// Must run before connecting: the protocol version and the TLS settings shape the connection, and
// a CONNACK that came before on_connect was set would go unseen.
int MqttClient::set_up(const MqttUrl &url, const OutputSettings &settings, const std::string &password,
                       bool has_password) {
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION,
                         protocol_ == MqttProtocol::v311 ? MQTT_PROTOCOL_V311 : MQTT_PROTOCOL_V5);
    mosquitto_connect_v5_callback_set(mosq_, on_connect);
    mosquitto_disconnect_v5_callback_set(mosq_, on_disconnect);
    mosquitto_publish_v5_callback_set(mosq_, on_publish);
    mosquitto_log_callback_set(mosq_, on_log);
    int rc = MOSQ_ERR_SUCCESS;
    // Without a user in the URL no password is sent, even if one is given. A null password sends
    // none, which differs from an empty one.
    if (!url.user.empty())
        rc = mosquitto_username_pw_set(mosq_, url.user.c_str(), has_password ? password.c_str() : nullptr);
    if (rc != MOSQ_ERR_SUCCESS || !url.tls) return rc;
    // A context of jx-host's own, with the library's settings applied to
    // it, keeps the result of the certificate check.
    tls_ = std::make_unique<TlsVerification>(url.host);
    if (!tls_->context()) return MOSQ_ERR_TLS;
    mosquitto_void_option(mosq_, MOSQ_OPT_SSL_CTX, tls_->context());
    // Makes the library apply its own settings, such as the CA and the client certificate below,
    // to the context it was given; otherwise it would use that context as it is.
    mosquitto_int_option(mosq_, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 1);
    // The library needs a CA file or a CA folder, so exactly one of the two is passed: the file
    // when given, else the system's folder.
    const char *ca = settings.mqtt_ca.empty() ? nullptr : settings.mqtt_ca.c_str();
    return mosquitto_tls_set(mosq_, ca, ca ? nullptr : "/etc/ssl/certs",
                             settings.mqtt_cert.empty() ? nullptr : settings.mqtt_cert.c_str(),
                             settings.mqtt_key.empty() ? nullptr : settings.mqtt_key.c_str(), nullptr);
}

bool MqttClient::usable() {
    // After a whole keep-alive interval without a loop turn, no ping went out in time and the
    // broker may have given up on the client. With 60 s, 59999 ms still go on to keep_alive and
    // 60000 ms do not; 0 switches the test off. The connection is not marked as lost here.
    if (keepalive_s_ > 0 && ms_since(serviced_at_) >= keepalive_s_ * int64_t{1000}) return false;
    return keep_alive();
}

bool MqttClient::keep_alive() {
    if (!connected()) return false;
    // A timeout of 0 takes what is ready, sends a ping if one is due, and does not block.
    int rc = mosquitto_loop(mosq_, 0, 1);
    serviced_at_ = Clock::now();
    if (rc != MOSQ_ERR_SUCCESS) mark_lost(rc, errno);
    // Asks lost_, not rc, since on_disconnect may have noted a loss during the turn.
    return !lost_;
}

Delivery MqttClient::publish(const std::string &topic, const char *payload, size_t len, int qos, long timeout_ms,
                             std::string *why) {
    // Also keeps the cast of len to int below within range, as MQTT_MAX_PAYLOAD is 268435455.
    if (len > static_cast<size_t>(MQTT_MAX_PAYLOAD)) {
        *why = refusal("MQTT cannot carry this message",
                       "it is larger than " + std::to_string(MQTT_MAX_PAYLOAD) + " bytes", len, topic, true);
        return Delivery::failed;
    }
    int mid = 0;
    // Cleared before the call, as on_publish may run within it at QoS 0; clearing it afterwards
    // would wipe out that acknowledgement. Message ids are positive, so -1 matches none.
    acked_mid_ = -1;
    int rc = mosquitto_publish_v5(mosq_, &mid, topic.c_str(), static_cast<int>(len), payload, qos, false, nullptr);
    // Found by the library before anything is sent, from the limit the broker gave in its CONNACK.
    // The connection stays usable, but the same message would fail again.
    if (rc == MOSQ_ERR_OVERSIZE_PACKET) {
        *why = refusal("the broker does not take this message",
                       max_packet_ ? "it takes packets of at most " + std::to_string(max_packet_) +
                                         " bytes (its maximum packet size)"
                                   : std::string("it takes no packet this large (its maximum packet size)"),
                       len, topic, true);
        return Delivery::failed;
    }
    if (rc != MOSQ_ERR_SUCCESS) {
        *why = "publish: " + library_error(rc, errno);
        return Delivery::failed;
    }
    in_flight_ = true;
    Wait w = wait([this, mid] { return acked_mid_ == mid; }, timeout_ms);
    switch (w) {
    case Wait::done: break;
    case Wait::stopped: *why = "stopped before the broker acknowledged the message"; return Delivery::stopped;
    // The broker may have taken the message all the same, so sending it again can deliver it
    // twice.
    case Wait::timed_out:
        *why = "no acknowledgement from the broker within " + std::to_string(timeout_ms) + " ms";
        return Delivery::failed;
    case Wait::failed: *why = lost_while_waiting(len, topic); return Delivery::failed;
    }
    // In MQTT 5, codes from 0x80 up are failures. Lower ones are successes: 0x10, no matching
    // subscribers, still counts as delivered.
    if (ack_reason_ >= 0x80) {
        *why = refusal("the broker refused this message", mosquitto_reason_string(ack_reason_), len, topic,
                       ack_reason_ == MQTT_RC_PACKET_TOO_LARGE);
        return Delivery::failed;
    }
    return Delivery::delivered;
}

// Runs the library's loop until done() holds, the connection fails, the
// time is over or a stop request's grace is.
template <class Done>
MqttClient::Wait MqttClient::wait(Done done, long timeout_ms) {
    StopGrace grace;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // Asked before lost_, so an answer that came in the same turn as the end of the connection
        // still counts.
        if (done()) return Wait::done;
        if (lost_) return Wait::failed;
        if (grace.over()) return Wait::stopped;
        // Whole milliseconds, rounded down: with less than one left the wait is over, instead of
        // spinning with a timeout of 0.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return Wait::timed_out;
        // With 5000 ms left a turn asks for 100, with 30 ms left for 30, so the last turn does not
        // overrun the deadline.
        int turn = grace.wait_ms(left < kLoopTurnMs ? static_cast<int>(left) : kLoopTurnMs);
        int rc = mosquitto_loop(mosq_, turn, 1);
        serviced_at_ = Clock::now();
        // A broker that refuses a connection makes the loop fail in the very turn that brought its
        // CONNACK. done() holds then, and the next round returns done, so the refusal is reported
        // with its reason and not as a lost connection.
        if (rc != MOSQ_ERR_SUCCESS && !done()) {
            mark_lost(rc, errno);
            return Wait::failed;
        }
    }
}

// The broker ended a connection that was made: it closed the socket, or
// (MQTT 5) sent a DISCONNECT with a reason.
bool MqttClient::closed_by_broker() const {
    // Values from 0x80 up are reasons of MQTT 5 that on_disconnect passed on. A reset by the peer
    // arrives as a plain system error and is counted here as well.
    return lost_rc_ == MOSQ_ERR_CONN_LOST || lost_rc_ >= 0x80 ||
           (lost_rc_ == MOSQ_ERR_ERRNO && lost_errno_ == ECONNRESET);
}

// Why connecting failed, the same whether the library found it at once or
// later in its loop (a TLS handshake may be over before connecting returns).
std::string MqttClient::connection_failure(const MqttUrl &url, const std::string &ca_file) const {
    const std::string head = "cannot connect: ";
    // The causes with a clear remedy are tested first; the rest falls through to the library's
    // text with its last logged error.
    if (lost_rc_ == MOSQ_ERR_ERRNO && lost_errno_ == ECONNREFUSED)
        return head + std::strerror(ECONNREFUSED) + ": nothing listens at " + mqtt_endpoint(url) +
               "; is a broker running there?";
    if (lost_rc_ == MOSQ_ERR_EAI) return head + "the host name " + in_quotes(url.host) + " cannot be resolved";
    if (lost_rc_ == MOSQ_ERR_TLS && tls_) {
        std::string verified = tls_->failure(ca_file);
        // Empty when the certificate check was not what failed; the general text below then covers
        // the TLS error.
        if (!verified.empty()) return head + verified;
    }
    const std::string text = head + library_error(lost_rc_, lost_errno_);
    return log_error_.empty() ? text : text + " (" + log_error_ + ")";
}

// How the connection went, with what the library logged about it.
std::string MqttClient::lost_text() const {
    std::string text = closed_by_broker() ? std::string("the broker closed the connection")
                                          : "connection: " + library_error(lost_rc_, lost_errno_);
    return log_error_.empty() ? text : text + " (" + log_error_ + ")";
}

std::string MqttClient::connack_text() const {
    // The two protocols number their codes differently, so each needs its own table: 5 means not
    // authorized in MQTT 3.1.1, where MQTT 5 uses 0x87.
    if (protocol_ == MqttProtocol::v5) return mosquitto_reason_string(connack_);
    // "Connection Refused: not authorised." without its head and its stop.
    std::string text = mosquitto_connack_string(connack_);
    const std::string head = "Connection Refused: ";
    // Cut only when the text begins with this head, so other wording comes through whole. The
    // example above ends up as "not authorised".
    if (text.compare(0, head.size(), head) == 0) text.erase(0, head.size());
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

std::string MqttClient::lost_while_waiting(size_t len, const std::string &topic) const {
    if (lost_rc_ >= 0x80 && about_the_message(lost_rc_))
        return refusal("the broker closed the connection over this message", mosquitto_reason_string(lost_rc_), len,
                       topic, lost_rc_ == MQTT_RC_PACKET_TOO_LARGE);
    // MQTT 3.1.1 gives a client no reason when the broker closes, so the text names both
    // possibilities instead of claiming a refusal.
    if (protocol_ == MqttProtocol::v311 && closed_by_broker())
        return "the broker closed the connection before acknowledging the message (" + std::to_string(len) +
               " bytes to topic " + in_quotes(topic) +
               "); at MQTT 3.1.1 that is also how a broker refuses a message (too large, not authorized, a topic "
               "it does not take), which then comes again at each try until the broker's settings change" +
               (batch_option_.empty() ? "" : "; a lower " + batch_option_ + " makes messages smaller");
    // What is left with a reason concerns the connection, so the text does not blame the message.
    if (lost_rc_ >= 0x80) return "the broker closed the connection: " + std::string(mosquitto_reason_string(lost_rc_));
    return lost_text();
}

// A refusal of this very message: the same records come again at each try,
// and are refused until the broker's settings change.
std::string MqttClient::refusal(const std::string &lead, const std::string &reason, size_t len,
                                const std::string &topic, bool size) const {
    std::string text = lead + " (" + std::to_string(len) + " bytes to topic " + in_quotes(topic) + "): " + reason +
                       "; a refusal of the message, not a lost connection: it comes again at each try and is "
                       "refused until the broker's settings change";
    // size is true only where the length is the cause; for a topic or a permission, advice to send
    // fewer records would mislead.
    if (size)
        text += "; fewer records a message make it smaller" +
                (batch_option_.empty() ? "" : " (a lower " + batch_option_ + ")");
    return text;
}

void MqttClient::on_connect(mosquitto *, void *self, int rc, int, const mqtt5__property *props) {
    auto *c = static_cast<MqttClient *>(self);
    c->connack_ = rc;
    // Stays 0 when the CONNACK carries no such property, as with MQTT 3.1.1; max_packet_ is then
    // left as it was.
    uint32_t most = 0;
    if (props && mosquitto_property_read_int32(props, MQTT_PROP_MAXIMUM_PACKET_SIZE, &most, false))
        c->max_packet_ = most;
}

void MqttClient::on_disconnect(mosquitto *, void *self, int rc, const mqtt5__property *) {
    // Taken first, before another call can change it.
    const int err = errno;
    static_cast<MqttClient *>(self)->mark_lost(rc, err);
}

void MqttClient::mark_lost(int rc, int err) {
    // One failure can be reported twice, by on_disconnect and by the return code of the loop. The
    // first report stands, as a later one may only say that there is no connection any more.
    if (lost_) return;
    lost_ = true;
    lost_rc_ = rc;
    lost_errno_ = err;
}

void MqttClient::on_publish(mosquitto *, void *self, int mid, int reason, const mqtt5__property *) {
    auto *c = static_cast<MqttClient *>(self);
    // Runs inside a loop turn or the publish call, on the same thread as wait(), so the id and its
    // reason are both stored before wait() looks at them.
    c->acked_mid_ = mid;
    c->ack_reason_ = reason;
    c->in_flight_ = false;
}

// The library says what failed (TLS, for one) only in its log: the last
// error line goes into the failure's text.
void MqttClient::on_log(mosquitto *, void *self, int level, const char *text) {
    // A later error line replaces the earlier one, and nothing here clears it.
    if (level == MOSQ_LOG_ERR && text) static_cast<MqttClient *>(self)->log_error_ = shown(text, 200);
}

}  // namespace jx::host
