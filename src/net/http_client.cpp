/*
 * Runs HTTP exchanges on libcurl and hands the reply body back as a stream. Do sets up a Transfer,
 * drives it until the final response headers are in, then returns a response whose body is that
 * same Transfer, so the rest of the download happens inside the caller's Read calls. There is no
 * background thread: an exchange advances only while its owner is in AwaitHeaders, Read or Close.
 * Connections, DNS answers and TLS sessions live in a Pool shared by a client's exchanges, and
 * curl handles are recycled through a HandleCache. Each Transfer holds shared ownership of pool,
 * options and handle cache, so it can finish after the client is gone.
 */
#include "net/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "util/format.h"

namespace tidemark::net {

namespace {

using Clock = std::chrono::steady_clock;

// Past this much unread body the transfer pauses until the reader catches up.
constexpr size_t kMaxPendingBody = 512 * 1024;

// libcurl's upload buffer: its default, and the size large bodies are sent with.
constexpr curl_off_t kDefaultUploadBuffer = 64 * 1024;
constexpr long kLargeUploadBuffer = 512L * 1024;
// Bodies shorter than this go out in the same write as the request headers: libcurl appends
// request fields below 64 KiB to the header block. One send instead of two per small upload,
// and the peer reads the whole request in one go.
constexpr curl_off_t kInlineBodyLimit = 64 * 1024;

// Must run before the first libcurl call; call_once lets several threads build their first clients
// at the same time.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Folds ASCII letters only, independent of the locale, which is enough for header names.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // Header lines arrive with their line ending, so the back also loses CR and LF while the front
  // loses only blanks.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// Go's url.Error spelling of the operation: "Put", "Get", ...
std::string OpName(const std::string& method) {
  std::string op;
  for (size_t i = 0; i < method.size(); ++i) {
    char c = method[i];
    if (i == 0 && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (i > 0 && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    op.push_back(c);
  }
  return op;
}

}  // namespace

// --- handles ----------------------------------------------------------------------------------

// Easy and multi handles kept for the next exchange, so a request does not pay for creating them
// (a multi handle opens a wake-up socket pair). Thread-safe: a mutex guards the free lists.
struct HandleCache {
  // Applies to each list separately; handles given back beyond it are freed.
  static constexpr size_t kKeep = 256;
  std::mutex mu;
  std::vector<CURL*> easies;
  std::vector<CURLM*> multis;

  ~HandleCache() {
    for (CURL* e : easies) curl_easy_cleanup(e);
    for (CURLM* m : multis) curl_multi_cleanup(m);
  }
  // The lock covers only the list, so creating a new handle does not hold up other threads. The
  // result can be null, which Setup checks.
  CURL* TakeEasy() {
    {
      std::lock_guard<std::mutex> l(mu);
      if (!easies.empty()) {
        CURL* e = easies.back();
        easies.pop_back();
        return e;
      }
    }
    return curl_easy_init();
  }
  CURLM* TakeMulti() {
    {
      std::lock_guard<std::mutex> l(mu);
      if (!multis.empty()) {
        CURLM* m = multis.back();
        multis.pop_back();
        return m;
      }
    }
    return curl_multi_init();
  }
  // The easy handle must already be removed from its multi handle, as Cleanup does, because the
  // next user pairs each of them with any other.
  void Give(CURL* e, CURLM* m) {
    if (e) {
      // Detach from the pool first: the handle may next serve another pool of this client.
      curl_easy_setopt(e, CURLOPT_SHARE, nullptr);
      // A reset clears the options but keeps the share, which is why the share is detached
      // separately above. It also drops the pointers to the old Transfer's callbacks, error buffer
      // and header lists.
      curl_easy_reset(e);
    }
    std::lock_guard<std::mutex> l(mu);
    if (e) {
      if (easies.size() < kKeep) {
        easies.push_back(e);
      } else {
        curl_easy_cleanup(e);
      }
    }
    if (m) {
      if (multis.size() < kKeep) {
        multis.push_back(m);
      } else {
        curl_multi_cleanup(m);
      }
    }
  }
};

// --- pool -------------------------------------------------------------------------------------

// Thread-safe: curl serialises access to the shared caches through these locks.
struct HttpClient::Pool {
  // The callbacks carry the address of this Pool, so it must not move; it is held through a
  // shared_ptr for its whole life.
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by libcurl's own enumeration, so a DNS lookup does
  // not wait for the connection cache.
  std::mutex locks[CURL_LOCK_DATA_LAST];

  Pool() {
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Pool::Lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Pool::Unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // libcurl refuses to free a share that a handle still uses. Transfers hold the pool until their
  // Cleanup has detached the handle, so none is attached here.
  ~Pool() { curl_share_cleanup(share); }

  // The access mode is ignored: shared readers also take the mutex exclusively.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Pool*>(user)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* user) { static_cast<Pool*>(user)->locks[data].unlock(); }
};

// `mu` guards `pool`, the one member replaced after construction. `options` and `handles` are set
// once and then only copied, so they are read without the lock.
struct HttpClient::State {
  std::mutex mu;
  std::shared_ptr<Pool> pool;
  std::shared_ptr<const HttpClientOptions> options;
  std::shared_ptr<HandleCache> handles = std::make_shared<HandleCache>();
};

// --- one exchange -----------------------------------------------------------------------------

// One exchange and its body stream. Not thread-safe: used by the calling thread only.
class Transfer : public ReadCloser {
 public:
  // Holds the pool and the options, so a body may outlive the client that made it.
  Transfer(std::shared_ptr<void> pool, std::shared_ptr<const HttpClientOptions> opts,
           std::shared_ptr<HandleCache> handles)
      : pool_(std::move(pool)), optsHold_(std::move(opts)), opts_(*optsHold_), handles_(std::move(handles)) {}

  // Does not drain: a body dropped in mid-transfer without Close loses its connection.
  ~Transfer() override { Cleanup(); }

  Status Setup(const HttpRequest& req, CURLSH* share);
  // Drives the exchange until the response headers are in or it ends.
  Status AwaitHeaders();

  Result<size_t> Read(char* buf, size_t n) override;
  // Reads what is left of a short reply first, so that its connection goes back to the pool
  // instead of being torn down; a long remainder is abandoned with its connection.
  Status Close() override {
    if (!closed_ && easy_ && !done_) {
      constexpr size_t kDrainLimit = 256 * 1024;
      // With a length of 300000 and 40000 bytes delivered, 260000 remain, which is under 262144,
      // so they are read. An unknown length (-1) is never drained.
      bool small = noBody_ ||
                   (contentLength >= 0 && contentLength - static_cast<int64_t>(delivered_) <= int64_t{kDrainLimit});
      if (small) {
        char buf[16 * 1024];
        while (!done_) {
          auto r = Read(buf, sizeof buf);
          if (!r.ok() || *r == 0) break;
        }
      }
    }
    Cleanup();
    closed_ = true;
    return Ok();
  }

  int status = 0;
  std::string statusText, proto, effectiveUrl;
  std::vector<HttpHeader> headers;
  // Stays -1 when the reply announces no usable length.
  int64_t contentLength = -1;
  double elapsed = 0;

 private:
  static size_t OnHeader(char* data, size_t size, size_t n, void* self);
  static size_t OnWrite(char* data, size_t size, size_t n, void* self);
  // The body length when the whole body may be sent with the headers, else 0.
  static curl_off_t InlineLength(const HttpRequest& req);
  Status takeInlineBody(curl_off_t len);
  static size_t OnRead(char* data, size_t size, size_t n, void* self);
  static int OnSeek(void* self, curl_off_t offset, int origin);
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t);
  static curl_socket_t OnOpenSocket(void* self, curlsocktype purpose, struct curl_sockaddr* addr);

  // One round of work; waits for socket activity only when `ready` is still false afterwards.
  template <typename Ready>
  void Drive(Ready ready);
  Error TransportError() const;
  void Cleanup();

  std::shared_ptr<void> pool_;
  std::shared_ptr<const HttpClientOptions> optsHold_;
  const HttpClientOptions& opts_;
  std::shared_ptr<HandleCache> handles_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  curl_slist* headerList_ = nullptr;
  curl_slist* resolveList_ = nullptr;
  // libcurl writes into this buffer during the exchange, so it has to live until Cleanup has reset
  // the handle.
  char errbuf_[CURL_ERROR_SIZE] = {0};

  std::string method_, url_;
  bool follow_ = true;
  bool headersDone_ = false;
  bool done_ = false;
  bool closed_ = false;
  CURLcode result_ = CURLE_OK;
  Clock::time_point start_;

  // Upload side.
  ReadCloser* bodyStream_ = nullptr;
  bool inlineBody_ = false;
  std::string inline_;  // a small stream body, read before the exchange (see kInlineBodyLimit)
  // A view only: the caller's bytes must stay valid and unchanged while the exchange can still
  // send them.
  std::optional<std::string_view> bodyBuffer_;
  size_t bufferPos_ = 0;
  bool uploadFinished_ = false;
  // When the request was fully written; the response-header timeout counts from here and is idle
  // while this is empty.
  std::optional<Clock::time_point> sentAt_;
  std::string uploadError_;
  // Set by OnProgress so that TransportError can tell its own abort from other failures.
  bool headerTimeout_ = false;

  // Download side: bytes go straight into the reader's buffer when one is waiting, else here.
  std::string pending_;
  // Unread bytes are those of pending_ from this offset on. The part already read is dropped only
  // once everything was read, which avoids shifting the rest on each call.
  size_t pendingOff_ = 0;
  // Set only while Read waits for data; OnWrite must not touch the caller's buffer at other times.
  char* target_ = nullptr;
  size_t targetCap_ = 0;
  size_t targetFilled_ = 0;
  bool paused_ = false;
  bool added_ = false;
  bool noBody_ = false;  // HEAD: whatever the headers announce, no body follows
  // Bytes handed to the reader, not bytes received; Close uses it to work out how much is left.
  size_t delivered_ = 0;

  // Addresses turned down by the allowAddress hook, separated by blanks, for the error message.
  std::string refused_;
};

// Translates the request into curl options and adds the handle to the multi handle last, without
// any network traffic of its own beyond what the resolve hook or the body stream does. On an early
// error added_ stays false and the destructor returns the handles. The callbacks get `this`, so a
// Transfer must stay at its address.
Status Transfer::Setup(const HttpRequest& req, CURLSH* share) {
  method_ = req.method;
  url_ = req.url;
  easy_ = handles_->TakeEasy();
  multi_ = handles_->TakeMulti();
  if (!easy_ || !multi_) return Error("curl initialisation failed", kTransportError);
  // Both `elapsed` and the time the resolve hook takes count from here.
  start_ = Clock::now();

  curl_easy_setopt(easy_, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(easy_, CURLOPT_SHARE, share);
  curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Without this libcurl would fold dot segments, and a path such as /a/../b would go out as /b.
  curl_easy_setopt(easy_, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, opts_.connectTimeoutMs);
  // This limit spans the whole exchange, so time the caller spends between reads of the body
  // counts too.
  if (req.timeoutMs > 0) curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, req.timeoutMs);
  if (opts_.stallTimeoutSeconds > 0) {
    // Together these abort a transfer that averages under one byte per second for the given number
    // of seconds. The same number caps how long a pooled connection may sit idle and still be
    // reused.
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, opts_.stallTimeoutSeconds);
    curl_easy_setopt(easy_, CURLOPT_MAXAGE_CONN, opts_.stallTimeoutSeconds);
  }
  curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, opts_.tcpKeepAlive ? 1L : 0L);
  // A value set on the request wins over the client's option; the same holds for verifyPeer below.
  follow_ = req.followRedirects.value_or(opts_.followRedirects);
  curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, follow_ ? 1L : 0L);
  curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, opts_.maxRedirects);
  bool verify = req.verifyPeer.value_or(opts_.verifyPeer);
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
  // For this option 2 means the certificate must match the host name, and 0 turns the check off.
  curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
  if (!req.proxy.empty()) {
    curl_easy_setopt(easy_, CURLOPT_PROXY, req.proxy.c_str());
  } else if (!opts_.proxyFromEnvironment) {
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
  }
  // Keeps a proxy's reply to CONNECT away from OnHeader, which would otherwise take its 200 and
  // blank line for the end of the real response headers.
  curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy_, CURLOPT_EXPECT_100_TIMEOUT_MS, opts_.expectContinueTimeoutMs);
  curl_easy_setopt(easy_, CURLOPT_BUFFERSIZE, 256L * 1024);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
  curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, this);
  // libcurl calls the progress function only with this off, and the response-header timeout
  // depends on those calls.
  curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);

  // Method and body.
  bodyStream_ = req.bodyStream;
  // A stream takes precedence; the buffer is ignored when both are given.
  if (!bodyStream_) bodyBuffer_ = req.bodyBuffer;
  bool hasBody = bodyStream_ != nullptr || bodyBuffer_.has_value();
  if (req.method == "HEAD") {
    noBody_ = true;
    curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    // Nothing to send counts as already sent, so OnProgress may start the header timeout as soon
    // as the connection is ready.
    uploadFinished_ = true;
  } else if (req.method == "GET" && !hasBody) {
    curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    uploadFinished_ = true;
  } else if (hasBody && InlineLength(req) > 0) {
    if (Status st = takeInlineBody(InlineLength(req)); !st.ok()) return st;
    const std::string_view body = bodyStream_ ? std::string_view(inline_) : *bodyBuffer_;
    // The explicit size lets the body contain zero bytes; otherwise libcurl would measure it as a
    // C string.
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // libcurl keeps this pointer without copying, so inline_ or the caller's buffer must not
    // change until the exchange is over.
    curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, body.data());
    // Post fields imply POST; this puts the real method, for example PUT, on the request line.
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // libcurl would turn such a request into a bodiless one on a followed 301 or 302; an upload
    // through the callback repeats its body there, and so must this one. (A 303 drops the body
    // either way.)
    curl_easy_setopt(easy_, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_301 | CURL_REDIR_POST_302));
    inlineBody_ = true;
    uploadFinished_ = true;
  } else if (hasBody || req.method == "PUT" || req.method == "POST") {
    curl_easy_setopt(easy_, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &Transfer::OnRead);
    curl_easy_setopt(easy_, CURLOPT_READDATA, this);
    // Lets libcurl start the body over when it has to send the request again, for instance after a
    // redirect.
    curl_easy_setopt(easy_, CURLOPT_SEEKFUNCTION, &Transfer::OnSeek);
    curl_easy_setopt(easy_, CURLOPT_SEEKDATA, this);
    curl_off_t len = 0;
    if (bodyStream_) {
      len = req.bodyLength;
    } else if (bodyBuffer_) {
      len = static_cast<curl_off_t>(bodyBuffer_->size());
    }
    // A negative length leaves the size unset, and libcurl then sends the body chunked.
    if (len >= 0) curl_easy_setopt(easy_, CURLOPT_INFILESIZE_LARGE, len);
    // Setting the upload buffer size frees the handle's buffer, which the next upload then maps
    // and faults in afresh: small bodies keep the default buffer (64 KiB) the handle already has,
    // large ones (or bodies of unknown length) send in fewer, larger writes.
    if (len < 0 || len > kDefaultUploadBuffer) curl_easy_setopt(easy_, CURLOPT_UPLOAD_BUFFERSIZE, kLargeUploadBuffer);
    // Upload mode implies PUT, so other methods need their name set.
    if (req.method != "PUT") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else {
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    uploadFinished_ = true;
  }

  bool hasExpect = false, hasContentType = false;
  for (const auto& [name, value] : req.headers) {
    // Framing belongs to libcurl, which derives it from the body size set above; the caller's copy
    // could contradict it or appear twice.
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding")) continue;
    if (EqualFold(name, "Expect")) hasExpect = true;
    if (EqualFold(name, "Content-Type")) hasContentType = true;
    // libcurl drops a header whose value is only blanks; sent with an empty value it arrives as
    // the empty text the request signers put in their canonical forms (they trim values).
    const bool blank = value.find_first_not_of(" \t") == std::string::npos;
    // A trailing semicolon is libcurl's notation for a header with an empty value: a blank X-Note
    // becomes "X-Note;" and is sent as "X-Note:".
    std::string line = blank ? name + ";" : name + ": " + value;
    headerList_ = curl_slist_append(headerList_, line.c_str());
  }
  // libcurl would add its own Expect for larger uploads; only the caller decides that here.
  if (!hasExpect) headerList_ = curl_slist_append(headerList_, "Expect:");
  // An inline body would otherwise be labelled a form by libcurl.
  if (inlineBody_ && !hasContentType) headerList_ = curl_slist_append(headerList_, "Content-Type:");
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headerList_);

  // The two hooks are independent: resolve chooses the addresses up front, while allowAddress
  // judges each address when its socket is about to be opened.
  if (opts_.dial) {
    if (opts_.dial->allowAddress) {
      curl_easy_setopt(easy_, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OnOpenSocket);
      curl_easy_setopt(easy_, CURLOPT_OPENSOCKETDATA, this);
    }
    if (opts_.dial->resolve) {
      CURLU* u = curl_url();
      char* host = nullptr;
      char* port = nullptr;
      CURLUcode rc = curl_url_set(u, CURLUPART_URL, req.url.c_str(), 0);
      if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_HOST, &host, 0);
      // The flag supplies the scheme's port when the URL names none, so an https URL without a
      // port yields 443.
      if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
      std::string h = host ? host : "";
      int p = port ? std::atoi(port) : 0;
      curl_free(host);
      curl_free(port);
      curl_url_cleanup(u);
      if (rc != CURLUE_OK) {
        return Error(util::Format("%s %q: invalid URL", OpName(method_), url_));
      }
      std::string bare = h;
      // libcurl returns IPv6 literals in brackets; the hook gets the bare text, while the entry
      // below keeps the host as libcurl gave it.
      if (bare.size() > 2 && bare.front() == '[') bare = bare.substr(1, bare.size() - 2);
      auto addrs = opts_.dial->resolve(bare, p);
      if (!addrs.ok()) {
        return Error(util::Format("%s %q: %s", OpName(method_), url_, addrs.error().text), kTransportError);
      }
      if (addrs->empty()) {
        return Error(util::Format("%s %q: no address to connect to", OpName(method_), url_), kTransportError);
      }
      // Builds libcurl's HOST:PORT:ADDRESS[,ADDRESS] form. Host h with port 443, one IPv4 and one
      // IPv6 answer gives h:443:first,[second], the resolver's order kept.
      std::string entry = h + ":" + std::to_string(p) + ":";
      for (size_t i = 0; i < addrs->size(); ++i) {
        const std::string& a = (*addrs)[i];
        if (i) entry += ",";
        entry += a.find(':') != std::string::npos && a.front() != '[' ? "[" + a + "]" : a;
      }
      resolveList_ = curl_slist_append(resolveList_, entry.c_str());
      curl_easy_setopt(easy_, CURLOPT_RESOLVE, resolveList_);
    }
  }

  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, opts_.maxIdleConnections);
  curl_multi_add_handle(multi_, easy_);
  added_ = true;
  return Ok();
}

// Gets one header line per call, for every reply in the exchange: interim 1xx replies, followed
// redirects and the final one.
size_t Transfer::OnHeader(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t total = size * n;
  std::string_view line(data, total);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line starts a new reply, so what an earlier one left behind is discarded.
    t->headers.clear();
    t->contentLength = -1;
    std::string_view rest = Trim(line);
    auto sp = rest.find(' ');
    t->proto = std::string(rest.substr(0, sp));
    // Keeps the code in the text: "HTTP/1.1 200 OK" gives "200 OK", from which atoi reads 200 and
    // stops at the blank.
    t->statusText = sp == std::string_view::npos ? "" : std::string(Trim(rest.substr(sp + 1)));
    t->status = std::atoi(t->statusText.c_str());
    return total;
  }
  if (line == "\r\n" || line == "\n") {
    bool redirectFollowed = false;
    if (t->follow_ && t->status >= 300 && t->status < 400) {
      for (const auto& h : t->headers) redirectFollowed |= EqualFold(h.name, "Location");
    }
    // Interim replies and redirects about to be followed do not end the wait; another header block
    // comes after them. A 304 without Location does end it.
    if (t->status >= 200 && !redirectFollowed && !t->headersDone_) {
      t->headersDone_ = true;
      t->elapsed = std::chrono::duration<double>(Clock::now() - t->start_).count();
    }
    return total;
  }
  auto colon = line.find(':');
  // Splits at the first colon only, so a value such as a URL keeps its own.
  if (colon != std::string_view::npos) {
    HttpHeader h{std::string(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1)))};
    if (EqualFold(h.name, "Content-Length")) {
      char* end = nullptr;
      long long v = std::strtoll(h.value.c_str(), &end, 10);
      // Only a complete, non-negative number counts: "12abc" leaves the length unknown.
      if (end && *end == '\0' && !h.value.empty() && v >= 0) t->contentLength = v;
    }
    if (t->headers.empty()) t->headers.reserve(16);
    t->headers.push_back(std::move(h));
  }
  return total;
}

// Fills the waiting reader's buffer first and keeps the excess: with room for 10 bytes, a chunk of
// 16 puts 10 there and 6 in pending_. Order holds because Read offers its buffer only after
// pending_ is used up.
size_t Transfer::OnWrite(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t total = size * n;
  size_t room = t->target_ ? t->targetCap_ - t->targetFilled_ : 0;
  if (room == 0 && t->pending_.size() - t->pendingOff_ >= kMaxPendingBody) {
    t->paused_ = true;
    // Nothing of this chunk was consumed; libcurl keeps it and delivers it again after the pause.
    // As the limit is tested before appending, pending_ can exceed it by one chunk.
    return CURL_WRITEFUNC_PAUSE;
  }
  size_t k = std::min(room, total);
  if (k) {
    std::memcpy(t->target_ + t->targetFilled_, data, k);
    t->targetFilled_ += k;
  }
  if (k < total) {
    if (t->pendingOff_ > 0 && t->pendingOff_ == t->pending_.size()) {
      t->pending_.clear();
      t->pendingOff_ = 0;
    }
    t->pending_.append(data + k, total - k);
  }
  return total;
}

curl_off_t Transfer::InlineLength(const HttpRequest& req) {
  if (req.method == "GET" || req.method == "HEAD") return 0;
  for (const auto& [name, value] : req.headers) {
    // Expect asks for the headers to go out ahead of the body, so such requests use the upload
    // callback.
    if (EqualFold(name, "Expect") || (EqualFold(name, "Transfer-Encoding") && !value.empty())) return 0;
  }
  const curl_off_t len = req.bodyStream ? static_cast<curl_off_t>(req.bodyLength)
                                        : static_cast<curl_off_t>(req.bodyBuffer ? req.bodyBuffer->size() : 0);
  // A length of 65535 is returned as is; 65536, 0 and the negative unknown length all give 0.
  return len > 0 && len < kInlineBodyLimit ? len : 0;
}

// Reads a stream body whole, as the upload callback would have read it once the headers were
// out; the stream sees the same reads, only earlier.
Status Transfer::takeInlineBody(curl_off_t len) {
  if (!bodyStream_) return Ok();  // a buffer is sent from where it is
  inline_.resize(static_cast<size_t>(len));
  size_t filled = 0;
  while (filled < inline_.size()) {
    // A stream may return less than asked, so reading goes on until the announced length is
    // reached. Bytes beyond that length are not read.
    auto r = bodyStream_->Read(inline_.data() + filled, inline_.size() - filled);
    if (!r.ok()) {
      uploadError_ = r.error().text;
      return TransportError();
    }
    if (*r == 0) {
      // Fails before anything is sent, since the request would promise more bytes than it has.
      uploadError_ = util::Format("the body ended after %d of %d bytes", filled, inline_.size());
      return TransportError();
    }
    filled += *r;
  }
  return Ok();
}

size_t Transfer::OnRead(char* data, size_t size, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  size_t cap = size * n;
  size_t got = 0;
  if (t->bodyStream_) {
    auto r = t->bodyStream_->Read(data, cap);
    if (!r.ok()) {
      t->uploadError_ = r.error().text;
      // The abort reaches the caller as uploadError_, which TransportError reports in place of
      // libcurl's own text.
      return CURL_READFUNC_ABORT;
    }
    got = *r;
  } else if (t->bodyBuffer_) {
    got = std::min(cap, t->bodyBuffer_->size() - t->bufferPos_);
    if (got) std::memcpy(data, t->bodyBuffer_->data() + t->bufferPos_, got);
    t->bufferPos_ += got;
  }
  // Zero bytes tell libcurl that the body is complete and start the clock of the response-header
  // timeout.
  if (got == 0) {
    t->uploadFinished_ = true;
    t->sentAt_ = Clock::now();
  }
  return got;
}

int Transfer::OnSeek(void* p, curl_off_t offset, int origin) {
  auto* t = static_cast<Transfer*>(p);
  // Only a restart from the first byte is supported.
  if (origin != SEEK_SET || offset != 0) return CURL_SEEKFUNC_CANTSEEK;
  // The body is about to be sent again, so the header timeout must not keep running from the first
  // sending.
  t->uploadFinished_ = false;
  t->sentAt_.reset();
  if (t->bodyStream_) return t->bodyStream_->Rewind() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
  t->bufferPos_ = 0;
  return CURL_SEEKFUNC_OK;
}

int Transfer::OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(p);
  if (t->headersDone_ || t->opts_.responseHeaderTimeoutMs <= 0) return 0;
  if (!t->sentAt_) {
    if (!t->uploadFinished_) return 0;
    // Requests without a body count as written once curl is past connecting.
    curl_off_t pre = 0;
    curl_easy_getinfo(t->easy_, CURLINFO_PRETRANSFER_TIME_T, &pre);
    if (pre <= 0) return 0;
    t->sentAt_ = Clock::now();
  }
  auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - *t->sentAt_).count();
  if (waited > t->opts_.responseHeaderTimeoutMs) {
    t->headerTimeout_ = true;
    // A nonzero result makes libcurl abort the transfer.
    return 1;
  }
  return 0;
}

curl_socket_t Transfer::OnOpenSocket(void* p, curlsocktype, struct curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(p);
  char ip[INET6_ADDRSTRLEN] = {0};
  if (addr->family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr->addr)->sin_addr, ip, sizeof ip);
  } else if (addr->family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr->addr)->sin6_addr, ip, sizeof ip);
  }
  // The check sees the address actually being connected to, whichever way it was resolved. After a
  // refusal libcurl can go on to the next address of the host.
  if (!t->opts_.dial->allowAddress(ip)) {
    if (!t->refused_.empty()) t->refused_ += " ";
    t->refused_ += ip;
    return CURL_SOCKET_BAD;
  }
  return ::socket(addr->family, addr->socktype, addr->protocol);
}

template <typename Ready>
void Transfer::Drive(Ready ready) {
  int running = 0;
  // The callbacks run inside this call, so headersDone_, targetFilled_ and pending_ may change
  // here.
  curl_multi_perform(multi_, &running);
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
    if (m->msg == CURLMSG_DONE) {
      done_ = true;
      result_ = m->data.result;
    }
  }
  if (done_) {
    char* eff = nullptr;
    curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &eff);
    // Copied because libcurl owns the string and it goes away with the handle's state.
    if (eff) effectiveUrl = eff;
    return;
  }
  // Tested after the work, so data that has just arrived is returned at once. The wait ends after
  // a second at most, which keeps the timeout checks running on a silent connection.
  if (!ready()) curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
}

// The order matters: causes noted by the callbacks come first, because libcurl sees them only as
// an abort or a failed connect. A failure to read the request body is returned without
// kTransportError.
Error Transfer::TransportError() const {
  std::string detail;
  if (headerTimeout_) {
    detail = "timeout awaiting response headers";
  } else if (!uploadError_.empty()) {
    return Error(util::Format("%s %q: read request body: %s", OpName(method_), url_, uploadError_));
  } else if (!refused_.empty() && result_ == CURLE_COULDNT_CONNECT) {
    detail = "connection to " + refused_ + " refused by the address check";
  } else {
    detail = errbuf_[0] ? errbuf_ : curl_easy_strerror(result_);
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  }
  return Error(util::Format("%s %q: %s", OpName(method_), url_, detail), kTransportError);
}

Status Transfer::AwaitHeaders() {
  while (!headersDone_ && !done_) Drive([this] { return headersDone_; });
  // An empty or short body usually arrives with the headers; finishing it now lets the
  // connection return to the pool even if the caller never reads the body.
  if (headersDone_ && !done_ && (contentLength == 0 || noBody_)) Drive([] { return true; });
  // A failure after the headers is not reported here; the response is returned and Read gives the
  // error once the received bytes are used up.
  if (done_ && result_ != CURLE_OK && !headersDone_) return TransportError();
  // The exchange ended well without a final header block being seen; its end then serves as the
  // header time.
  if (!headersDone_) {
    headersDone_ = true;
    elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
  }
  return Ok();
}

// Serves buffered bytes first, then drives the exchange with the caller's buffer as the direct
// target. Returns as soon as one byte or more is there, so short reads are normal.
Result<size_t> Transfer::Read(char* buf, size_t n) {
  if (closed_) return Error("read on closed body");
  if (n == 0) return size_t{0};
  if (pendingOff_ < pending_.size()) {
    size_t k = std::min(n, pending_.size() - pendingOff_);
    std::memcpy(buf, pending_.data() + pendingOff_, k);
    pendingOff_ += k;
    if (pendingOff_ == pending_.size()) {
      pending_.clear();
      pendingOff_ = 0;
    }
    delivered_ += k;
    return k;
  }
  // After Cleanup there is no exchange left to drive.
  if (!easy_) return size_t{0};
  target_ = buf;
  targetCap_ = n;
  targetFilled_ = 0;
  if (paused_) {
    paused_ = false;
    // Resuming can call OnWrite at once with the held chunk, so the target must be set before
    // this.
    curl_easy_pause(easy_, CURLPAUSE_CONT);
  }
  while (targetFilled_ == 0 && !done_) {
    Drive([this] { return targetFilled_ > 0; });
    if (paused_ && targetFilled_ == 0) {
      paused_ = false;
      curl_easy_pause(easy_, CURLPAUSE_CONT);
    }
  }
  // The buffer belongs to the caller; data arriving later has to go to pending_.
  target_ = nullptr;
  size_t got = targetFilled_;
  targetFilled_ = 0;
  delivered_ += got;
  // Bytes go out before an error. done_ and result_ stay set, so the next call reports the
  // failure.
  if (got > 0) return got;
  if (done_ && result_ != CURLE_OK) return TransportError();
  return size_t{0};
}

// Safe to repeat, as Close and the destructor both call it. The handle leaves the multi handle
// before both are given back, and the lists are freed last because the handle refers to them until
// its reset.
void Transfer::Cleanup() {
  if (easy_ && multi_ && added_) curl_multi_remove_handle(multi_, easy_);
  if (easy_ || multi_) handles_->Give(easy_, multi_);
  easy_ = nullptr;
  multi_ = nullptr;
  added_ = false;
  if (headerList_) {
    curl_slist_free_all(headerList_);
    headerList_ = nullptr;
  }
  if (resolveList_) {
    curl_slist_free_all(resolveList_);
    resolveList_ = nullptr;
  }
}

// --- response ---------------------------------------------------------------------------------

HttpResponse::HttpResponse() = default;
HttpResponse::~HttpResponse() = default;
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&&) noexcept = default;

// Returns the first match; an absent header and an empty one both give "", which HasHeader tells
// apart.
std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return "";
}

bool HttpResponse::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return true;
  }
  return false;
}

ReadCloser& HttpResponse::Body() {
  // A response without a body gets an empty stream, stored so that later calls return the same
  // one.
  if (!body_) body_ = std::make_shared<BytesReader>(std::string());
  return *body_;
}

std::shared_ptr<ReadCloser> HttpResponse::BodyPtr() {
  // Makes sure body_ exists, so the result is not null.
  Body();
  return body_;
}

// --- client -----------------------------------------------------------------------------------

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)), state_(std::make_unique<State>()) {
  // Comes before the Pool, whose constructor already calls libcurl; building State makes no
  // libcurl call.
  GlobalInit();
  state_->pool = std::make_shared<Pool>();
  state_->options = std::make_shared<const HttpClientOptions>(options_);
}

HttpClient::~HttpClient() = default;

std::shared_ptr<HttpClient::Pool> HttpClient::currentPool() {
  // The copy taken under the lock keeps the pool alive even if CloseIdleConnections replaces it
  // right afterwards.
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->pool;
}

void HttpClient::CloseIdleConnections() {
  // The old pool (and its idle connections) goes away with the last exchange that still uses it.
  auto fresh = std::make_shared<Pool>();
  // The new pool is built beforehand, so the lock is held only for the swap.
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->pool = std::move(fresh);
}

// Returns once the headers are in. A 4xx or 5xx reply is a normal result; errors are kept for
// requests that got no usable reply.
Result<HttpResponse> HttpClient::Do(const HttpRequest& request) {
  auto pool = currentPool();
  CURLSH* share = pool->share;
  auto t = std::make_shared<Transfer>(std::static_pointer_cast<void>(pool), state_->options,
                                      state_->handles);
  if (auto st = t->Setup(request, share); !st.ok()) return st.error();
  if (auto st = t->AwaitHeaders(); !st.ok()) return st.error();
  HttpResponse resp;
  resp.statusCode = t->status;
  resp.statusText = t->statusText;
  resp.proto = t->proto;
  resp.headers = t->headers;
  resp.contentLength = t->contentLength;
  resp.elapsedSeconds = t->elapsed;
  resp.effectiveUrl = t->effectiveUrl.empty() ? request.url : t->effectiveUrl;
  // The response shares ownership of the Transfer, which keeps its connection until the body is
  // closed, finished or dropped.
  resp.body_ = t;
  return resp;
}

Result<HttpResponse> HttpClient::DoAndRead(const HttpRequest& request, std::string* body) {
  auto r = Do(request);
  if (!r.ok()) return r;
  // Has no size limit: the whole reply is held in memory. `body` is written only on success, and
  // with a null pointer the reply is still read to its end.
  auto all = ReadAll(r->Body());
  (void)r->Body().Close();
  if (!all.ok()) return all.error();
  if (body) *body = std::move(*all);
  return r;
}

// Passes the body on in pieces of up to 256 KiB. The sink may have received part of it before an
// error is returned, and returning false ends the transfer with an error.
Result<HttpResponse> HttpClient::DoToSink(const HttpRequest& request,
                                          const std::function<bool(const char*, size_t)>& sink) {
  auto r = Do(request);
  if (!r.ok()) return r;
  std::string buf(256 * 1024, '\0');
  while (true) {
    auto n = r->Body().Read(buf.data(), buf.size());
    if (!n.ok()) {
      (void)r->Body().Close();
      return n.error();
    }
    if (*n == 0) break;
    if (!sink(buf.data(), *n)) {
      (void)r->Body().Close();
      return Error(util::Format("%s %q: body sink stopped the transfer", OpName(request.method), request.url));
    }
  }
  (void)r->Body().Close();
  return r;
}

}  // namespace tidemark::net
