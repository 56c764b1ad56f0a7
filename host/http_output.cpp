// HTTP output: one POST per delivery; a 2xx answer means delivered.
#include <curl/curl.h>

#include <mutex>

#include "outputs.h"

namespace jxh {
namespace {

// The full byte count tells libcurl the chunk was consumed; a smaller one would abort the transfer
// with a write error. Without a callback libcurl would print the answer's body to stdout.
size_t discard_body(char *, size_t size, size_t nmemb, void *) { return size * nmemb; }

// Owns the handle and the header list from construction on. The one handle serves every delivery,
// which lets libcurl keep the connection open between posts.
class HttpOutput : public Output {
  public:
    HttpOutput(CURL *curl, curl_slist *headers) : curl_(curl), headers_(headers) {}
    ~HttpOutput() override {
        // The handle goes first: it still refers to the header list, which libcurl does not copy.
        curl_easy_cleanup(curl_);
        curl_slist_free_all(headers_);
    }

    Delivery deliver(const char *line, size_t len, std::string *why) override {
        // The body is the JSON text without its line end.
        if (len && line[len - 1] == '\n') len--;
        // libcurl keeps only this pointer, so line must stay valid until the transfer returns. The
        // explicit size holds the line end back: "{}\n" arrives with len 3 and sends 2 bytes.
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, line);
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(len));
        CURLcode rc = curl_easy_perform(curl_);
        if (rc != CURLE_OK) {
            *why = curl_easy_strerror(rc);
            return Delivery::failed;
        }
        // Redirects are not followed, so a 301 ends up as a failure with "HTTP 301".
        long code = 0;
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 200 && code < 300) return Delivery::delivered;
        *why = "HTTP " + std::to_string(code);
        return Delivery::failed;
    }

  private:
    CURL *curl_;
    curl_slist *headers_;
};

}  // namespace

bool http_supported() { return true; }

std::unique_ptr<Output> open_http_output(const std::string &url, const OutputSettings &settings, std::string *error) {
    // Global setup must precede the first easy handle; call_once makes concurrent first callers
    // wait for it.
    static std::once_flag once;
    std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        std::atexit(curl_global_cleanup);
    });
    CURL *curl = curl_easy_init();
    if (!curl) {
        *error = "output '" + url + "': cannot start libcurl";
        return nullptr;
    }
    curl_slist *headers = curl_slist_append(nullptr, "Content-Type: application/json");
    // No "Expect: 100-continue" round trip before larger bodies.
    curl_slist *more = headers ? curl_slist_append(headers, "Expect:") : nullptr;
    if (!more) {
        // A failed append leaves the earlier list untouched, so it is still freed here; freeing a
        // null list does nothing.
        curl_slist_free_all(headers);
        curl_easy_cleanup(curl);
        *error = "output '" + url + "': out of memory";
        return nullptr;
    }
    headers = more;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discard_body);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // This limit covers the whole transfer, connecting included.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, settings.http_timeout_ms);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, settings.http_timeout_ms);
    return std::make_unique<HttpOutput>(curl, headers);
}

}  // namespace jxh
