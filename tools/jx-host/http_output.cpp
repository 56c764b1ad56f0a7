// HTTP output: one POST per delivery; a 2xx answer means delivered.
#include <curl/curl.h>

#include <mutex>

#include "message_text.h"
#include "outputs.h"
#include "stop_signal.h"

namespace jx::host {
namespace {

// Reports the whole block as consumed: a smaller count makes libcurl fail the transfer. Without a
// callback the answer would go to stdout.
size_t discard_body(char *, size_t size, size_t nmemb, void *) { return size * nmemb; }

// The transfer runs on a multi handle, so that each wait also watches the
// stop request: a server that never answers holds a stop up for
// kStopGraceMs, not for the whole --http-timeout.
class HttpOutput : public Output {
  public:
    HttpOutput(CURL *curl, CURLM *multi, curl_slist *headers) : curl_(curl), multi_(multi), headers_(headers) {}
    ~HttpOutput() override {
        // The easy handle refers to the header list, which libcurl does not copy, so the list is
        // freed last.
        curl_multi_cleanup(multi_);
        curl_easy_cleanup(curl_);
        curl_slist_free_all(headers_);
    }

    Delivery deliver(const char *line, size_t len, std::string *why) override {
        // The body is the JSON text without its line end.
        if (len && line[len - 1] == '\n') len--;
        // libcurl does not copy the body, so line has to stay valid until the transfer ends, which
        // happens within this call. The size is set because the body can stop short of the text's
        // end: "{}\n" comes in with len 3 and 2 bytes are posted.
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, line);
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(len));
        if (curl_multi_add_handle(multi_, curl_) != CURLM_OK) {
            *why = "cannot start the transfer";
            return Delivery::failed;
        }
        CURLcode rc = CURLE_OK;
        bool stopped = !transfer(&rc);
        // Follows every successful add, so that the next deliver can add the handle again. It also
        // breaks off a transfer that a stop left unfinished.
        curl_multi_remove_handle(multi_, curl_);
        if (stopped) {
            *why = "stopped before the server answered";
            return Delivery::stopped;
        }
        if (rc != CURLE_OK) {
            *why = curl_easy_strerror(rc);
            return Delivery::failed;
        }
        long code = 0;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
        // A 404 or 500 still ends as CURLE_OK, so the status decides here. Redirects are not
        // followed, so a 302 counts as failed.
        if (code >= 200 && code < 300) return Delivery::delivered;
        *why = "HTTP " + std::to_string(code);
        return Delivery::failed;
    }

  private:
    // Runs the transfer to its end (true, its result in *rc) or until a stop
    // request's grace is over (false).
    bool transfer(CURLcode *rc) {
        StopGrace grace;
        for (;;) {
            int running = 0;
            CURLMcode mc = curl_multi_perform(multi_, &running);
            if (mc != CURLM_OK) {
                *rc = CURLE_FAILED_INIT;
                return true;
            }
            if (!running) break;
            // Tested after running, so a transfer that has just finished keeps its own result even
            // when the grace is over.
            if (grace.over()) return false;
            curl_waitfd stop{stop_fd(), CURL_WAIT_POLLIN, 0};
            bool watch = grace.watch_stop() && stop.fd >= 0;
            curl_multi_poll(multi_, watch ? &stop : nullptr, watch ? 1 : 0, grace.wait_ms(1000), nullptr);
        }
        int left = 0;
        *rc = CURLE_RECV_ERROR;
        // *rc starts out as an error, so a transfer without a DONE message is not taken for a
        // success.
        while (CURLMsg *m = curl_multi_info_read(multi_, &left))
            if (m->msg == CURLMSG_DONE && m->easy_handle == curl_) *rc = m->data.result;
        return true;
    }

    CURL *curl_;
    CURLM *multi_;
    curl_slist *headers_;
};

// libcurl's global setup has to precede its other calls, so check_http_url and open_http_output
// both start here; the flag makes repeats harmless.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        std::atexit(curl_global_cleanup);
    });
}

}  // namespace

bool http_supported() { return true; }

bool check_http_url(const std::string &url, std::string *error) {
    global_init();
    CURLU *u = curl_url();
    if (!u) {
        *error = "output " + in_quotes(url) + ": out of memory";
        return false;
    }
    // This only parses and connects to nothing. With flags 0 no scheme is guessed, so a bare
    // "host/in" is refused.
    CURLUcode uc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
    char *host = nullptr;
    if (uc == CURLUE_OK) uc = curl_url_get(u, CURLUPART_HOST, &host, 0);
    bool ok = uc == CURLUE_OK && host && *host;
    if (!ok) {
        *error = "output " + in_quotes(url) + ": not a URL jx-host can post to";
        if (uc != CURLUE_OK) *error += std::string(" (") + curl_url_strerror(uc) + ")";
    }
    curl_free(host);
    curl_url_cleanup(u);
    return ok;
}

std::unique_ptr<Output> open_http_output(const std::string &url, const OutputSettings &settings, std::string *error) {
    global_init();
    CURL *curl = curl_easy_init();
    CURLM *multi = curl ? curl_multi_init() : nullptr;
    curl_slist *headers = multi ? curl_slist_append(nullptr, "Content-Type: application/json") : nullptr;
    // No "Expect: 100-continue" round trip before larger bodies.
    curl_slist *more = headers ? curl_slist_append(headers, "Expect:") : nullptr;
    // Each step above runs only if the one before succeeded, so one test covers all four. A failed
    // append leaves the old list intact, so headers is still there to free.
    if (!more) {
        curl_slist_free_all(headers);
        curl_multi_cleanup(multi);
        curl_easy_cleanup(curl);
        *error = "output " + in_quotes(url) + ": cannot start libcurl";
        return nullptr;
    }
    headers = more;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
    // Keeps libcurl from using signals for its timeouts, which would affect the whole process.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, settings.http_timeout_ms);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, settings.http_timeout_ms);
    return std::make_unique<HttpOutput>(curl, multi, headers);
}

}  // namespace jx::host
