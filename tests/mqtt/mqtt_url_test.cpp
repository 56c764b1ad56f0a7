// The MQTT destination's text: what parses, what is refused with which
// reason, and that a refused password never shows in the reason.
#include <gtest/gtest.h>

#include "mqtt_url.h"
#include "outputs.h"

namespace jx::test::mqtt {
namespace {

using jx::host::MqttUrl;

TEST(MqttUrl, ParsesHostPortTopicAndParameters) {
    using jx::host::MqttProtocol;
    constexpr MqttProtocol either = MqttProtocol::v5_then_v311;
    struct Case {
        const char *url;
        bool tls;
        const char *user, *host;
        int port;
        const char *topic;
        int qos;
        MqttProtocol protocol;
        int keepalive_s;
        const char *client_id;
    } cases[] = {
        {"mqtt://broker/a", false, "", "broker", 1883, "a", 1, either, 60, ""},
        {"mqtts://broker/a", true, "", "broker", 8883, "a", 1, either, 60, ""},
        {"mqtt://u@10.0.0.1:1884/site/one?qos=0", false, "u", "10.0.0.1", 1884, "site/one", 0, either, 60, ""},
        {"mqtt://[::1]:2000/t?qos=2", false, "", "::1", 2000, "t", 2, either, 60, ""},
        {"mqtts://[fe80::1]/t", true, "", "fe80::1", 8883, "t", 1, either, 60, ""},
        {"mqtt://us%40er@h/a%20b%3Fc", false, "us@er", "h", 1883, "a b?c", 1, either, 60, ""},
        {"mqtt://h:65535/a/", false, "", "h", 65535, "a/", 1, either, 60, ""},
        {"mqtt://u@h:1/a%40b", false, "u", "h", 1, "a@b", 1, either, 60, ""},
        {"mqtt://u@h/a@b", false, "u", "h", 1883, "a@b", 1, either, 60, ""},
        {"mqtt://h/t?protocol=5", false, "", "h", 1883, "t", 1, MqttProtocol::v5, 60, ""},
        {"mqtt://h/t?protocol=3.1.1&qos=0", false, "", "h", 1883, "t", 0, MqttProtocol::v311, 60, ""},
        {"mqtt://h/t?keepalive=0", false, "", "h", 1883, "t", 1, either, 0, ""},
        {"mqtt://h/t?keepalive=5&client_id=a%20b", false, "", "h", 1883, "t", 1, either, 5, "a b"},
        {"mqtt://h/t?client_id=x=y&keepalive=65535&qos=2", false, "", "h", 1883, "t", 2, either, 65535, "x=y"},
        {"mqtt://h/t?client_id=%3F%26%40", false, "", "h", 1883, "t", 1, either, 60, "?&@"},
        {"mqtt://h/caf%C3%A9/%E2%82%AC", false, "", "h", 1883, "caf\xC3\xA9/\xE2\x82\xAC", 1, either, 60, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        MqttUrl u;
        std::string error;
        ASSERT_TRUE(jx::host::parse_mqtt_url(c.url, &u, &error)) << error;
        EXPECT_EQ(u.tls, c.tls);
        EXPECT_EQ(u.user, c.user);
        EXPECT_EQ(u.host, c.host);
        EXPECT_EQ(u.port, c.port);
        EXPECT_EQ(u.topic, c.topic);
        EXPECT_EQ(u.qos, c.qos);
        EXPECT_EQ(u.protocol, c.protocol);
        EXPECT_EQ(u.keepalive_s, c.keepalive_s);
        EXPECT_EQ(u.client_id, c.client_id);
    }
}

TEST(MqttUrl, RefusesWithAReasonThatHoldsNoPassword) {
    struct Case {
        const char *url, *reason;
        bool text = false;  // the client library's check of MQTT's texts, in builds with it
    } cases[] = {
        {"mqtt://u:hunter2@h/t", "output 'mqtt://u:***@h/t': a password does not belong in the URL"},
        {"mqtt://u:hunter2@[::1]:1/t?qos=1", "output 'mqtt://u:***@[::1]:1/t?qos=1': a password"},
        {"mqtt://h", "no topic"},
        {"mqtt://h/", "no topic"},
        {"mqtt:///t", "no broker host"},
        {"mqtt://@h/t", "an empty user"},
        {"mqtt://h:/t", "the port must be a number"},
        {"mqtt://h:0/t", "the port must be a number"},
        {"mqtt://h:65536/t", "the port must be a number"},
        {"mqtt://h:12a/t", "the port must be a number"},
        {"mqtt://[::1/t", "without its closing ']'"},
        {"mqtt://[::1]x/t", "text after the IPv6 address"},
        {"mqtt://h/a/+/b", "holds a wildcard"},
        {"mqtt://h/a/%23", "holds a wildcard"},
        {"mqtt://h/a%2", "a bad %-escape in the topic"},
        {"mqtt://h/a%00b", "a bad %-escape in the topic"},
        {"mqtt://u%zz@h/t", "a bad %-escape in the user"},
        {"mqtt://h/t?qos=3", "it accepts qos=0, qos=1 or qos=2"},
        {"mqtt://h/t?retain=1", "unknown parameter 'retain=1'; it accepts qos, protocol, keepalive and client_id"},
        {"mqtt://h/t?qos=1&", "unknown parameter ''"},
        {"mqtt://h/t?qos=1&qos=1", "the parameter 'qos' is given twice"},
        {"mqtt://h/t?protocol=4", "it accepts protocol=5 or protocol=3.1.1"},
        {"mqtt://h/t?protocol=3.1", "it accepts protocol=5 or protocol=3.1.1"},
        {"mqtt://h/t?keepalive=4", "keepalive takes the seconds between pings, 5 to 65535, or 0 for none"},
        {"mqtt://h/t?keepalive=65536", "keepalive takes"},
        {"mqtt://h/t?keepalive=-1", "keepalive takes"},
        {"mqtt://h/t?keepalive=", "keepalive takes"},
        {"mqtt://h/t?client_id=", "client_id takes 1 to 65535 bytes"},
        {"mqtt://h/t?client_id=a%2", "a bad %-escape in the client id"},
        // Read as a user "h" with the password "1883/a": an '@' after a
        // ':' is written %40.
        {"mqtt://h:1883/a@b", "output 'mqtt://h:***@b': a password does not belong in the URL"},
        {"mqtt://h/a%FF", "the topic 'a%FF' (written with %-escapes) is not text that MQTT takes", true},
        {"mqtt://h/a%C0%80", "the topic 'a%C0%80'", true},        // an overlong NUL
        {"mqtt://h/a%ED%A0%80", "the topic 'a%ED%A0%80'", true},  // a surrogate
        {"mqtt://h/a%01b", "the topic 'a%01b'", true},
        {"mqtt://h/a%7F", "the topic 'a%7F'", true},
        {"mqtt://u%FF@h/t", "the user 'u%FF'", true},
        {"mqtt://h/t?client_id=c%0A", "the client id 'c%0A'", true},
    };
    for (const Case &c : cases) {
        if (c.text && !jx::host::mqtt_supported()) continue;
        SCOPED_TRACE(c.url);
        MqttUrl u;
        std::string error;
        EXPECT_FALSE(jx::host::parse_mqtt_url(c.url, &u, &error));
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(error.find("hunter2"), std::string::npos) << error;
        EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    }
}

TEST(MqttUrl, SenderInTheTopicStaysTopicText) {
    struct Case {
        const char *destination, *sender, *url, *topic;
    } cases[] = {
        {"mqtt://h/site/{sender}", "a", "mqtt://h/site/a", "site/a"},
        {"mqtt://h/{sender}/{sender}?qos=0", "b", "mqtt://h/b/b?qos=0", "b/b"},
        {"mqtt://h/s/{sender}", "50%?x", "mqtt://h/s/50%25%3Fx", "s/50%?x"},
        {"mqtt://h/s/{sender}", "{sender}", "mqtt://h/s/{sender}", "s/{sender}"},
        {"mqtt://{sender}@h/t", "a", "mqtt://{sender}@h/t", "t"},
        {"mqtt://h:1/s/{sender}", "a@b", "mqtt://h:1/s/a%40b", "s/a@b"},
        {"mqtt://h/s?client_id=jx-{sender}&qos=2", "a&b@c%", "mqtt://h/s?client_id=jx-a%26b%40c%25&qos=2", "s"},
        {"out-{sender}.jsonl", "a", "out-{sender}.jsonl", nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.destination);
        const std::string url = jx::host::mqtt_url_for_sender(c.destination, c.sender);
        EXPECT_EQ(url, c.url);
        if (!c.topic) continue;
        MqttUrl u;
        std::string error;
        ASSERT_TRUE(jx::host::parse_mqtt_url(url, &u, &error)) << error;
        EXPECT_EQ(u.topic, c.topic);
    }
}

// Whatever a password holds, and whatever shape the URL has, no message
// about it shows the password: not the parser's, not a build's without MQTT.
TEST(MqttUrl, NoMessageShowsWhatCouldBeAPassword) {
    const char *passwords[] = {"pw/x", "pw?x", "pw#x", "pw@x", "pw:x", "pw%40x", "p/w?x#y@z"};
    struct Shape {
        const char *head, *tail, *shown;
    } shapes[] = {
        {"mqtt://jx:", "@host/t", "'mqtt://jx:***@host/t'"},
        {"mqtt://jx:", "@host:1883/t?qos=2", "'mqtt://jx:***@host:1883/t?qos=2'"},
        {"mqtts://jx:", "@[::1]:1/t", "'mqtts://jx:***@[::1]:1/t'"},
        {"mqtt://:", "@host/t", "'mqtt://:***@host/t'"},
        {"mqtt://jx:", "@host", "'mqtt://jx:***@host'"},
        {"mqtt://jx:", "@", "'mqtt://jx:***@'"},
        {"mqtt://a@b:", "@host/t", "'mqtt://a@b:***@host/t'"},
    };
    jx::host::OutputSettings settings;
    for (const char *pw : passwords) {
        for (const Shape &s : shapes) {
            const std::string url = std::string(s.head) + pw + s.tail;
            SCOPED_TRACE(url);
            EXPECT_EQ(jx::host::mqtt_url_shown(url), s.shown);
            MqttUrl u;
            std::string error;
            EXPECT_FALSE(jx::host::parse_mqtt_url(url, &u, &error));
            EXPECT_EQ(error.rfind(std::string("output ") + s.shown + ": a password does not belong in the URL", 0), 0)
                << error;
            std::string usable;
            EXPECT_FALSE(jx::host::usable_output(url, settings, &usable));
            EXPECT_EQ(usable.find("pw"), std::string::npos) << usable;
        }
    }
}

}  // namespace
}  // namespace jx::test::mqtt
