/*
 * Sends one HTTP request per call with libcurl. Two callbacks share one Reading record: one
 * collects the body up to a size limit, the other collects the final answer's header lines. Each
 * call builds and frees its own easy handle and header list. Only curl's global setup is shared,
 * and it runs once per process.
 */
#include "sync/http_client.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace {

// Per-request buffers filled by the callbacks; headersDone records that a blank header line has
// been seen.
struct Reading {
  std::string body, headers;
  size_t limit = 0;
  bool headersDone = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Reading*>(user);
  // The body never grows past limit, so this difference cannot wrap.
  size_t room = r->limit - r->body.size();
  size_t take = std::min(size * n, room);
  r->body.append(data, take);
  // Returning less than offered stops the transfer: the rest is never read.
  return take;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Reading*>(user);
  std::string_view line(data, size * n);
  // An interim (1xx) answer's headers give way to the final answer's.
  if (line.starts_with("HTTP/")) r->headers.clear();
  r->headers.append(line);
  if (line == "\r\n" || line == "\n") r->headersDone = true;
  return size * n;
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using Headers = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

}  // namespace

HttpClient::HttpClient(std::chrono::milliseconds timeout, size_t maxAnswer)
    : timeout_(timeout), maxAnswer_(maxAnswer) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<HttpAnswer> HttpClient::send(const std::string& method, const std::string& url,
                                    const std::vector<std::string>& headers,
                                    const std::string* body) const {
  Easy easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return failure("cannot create an HTTP request");
  CURL* c = easy.get();
  Headers list(nullptr, curl_slist_free_all);
  for (const auto& h : headers) {
    // curl_slist_append returns the list's head, or null on failure. The old pointer is released
    // before reset because the new list still links its nodes. On failure the old list stays owned
    // and is freed on return.
    curl_slist* next = curl_slist_append(list.get(), h.c_str());
    if (!next) return failure("cannot create an HTTP request");
    (void)list.release();
    list.reset(next);
  }
  // Large bodies would otherwise wait for "100 Continue" first.
  if (curl_slist* next = curl_slist_append(list.get(), "Expect:")) {
    (void)list.release();
    list.reset(next);
  }
  Reading reading;
  reading.limit = maxAnswer_;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps curl's timeout handling from using signals, which matters when several threads send at
  // once.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, long(timeout_.count()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (body) {
    // curl does not copy this data, so the caller's body must stay alive until curl_easy_perform
    // returns.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body->size()));
  } else if (method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reading);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reading);
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // A transfer that failed after a final status line and headers, such as one cut off by the body
  // limit, still counts as an answer; an interim 1xx status alone does not.
  if (rc != CURLE_OK && !(reading.headersDone && status >= 200))
    return failure(std::string("HTTP request failed: ") + curl_easy_strerror(rc));
  return HttpAnswer{status, std::move(reading.body), std::move(reading.headers)};
}
