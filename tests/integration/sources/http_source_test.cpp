// The URL source (type 9) against a scripted HTTP server on 127.0.0.1, through the safe client.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

#include "sources/data_source.h"
#include "sources/http_data_source.h"

namespace tidemark::sources {
namespace {

// Pieces of one parsed request. A field stays empty when its part was not found, and handler()
// relies on that: an empty range means the client sent no Range header. Otherwise range holds the
// header's value alone, such as "bytes=10-20009".
struct RawRequest {
  std::string method, target, range;
};

// One request per connection; the handler writes the raw response text.
class RawServer {
 public:
  using Handler = std::function<std::string(const RawRequest&)>;
  // Binds to port 0 on loopback, so the kernel picks a free port and parallel runs don't collide.
  // The port is read back and stored before the serving thread starts.
  explicit RawServer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // On failure the thread is not started and port_ stays 0. The destructor copes with that
    // through joinable().
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 32) != 0) return;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag ends the loop, join waits for the thread, and the socket is closed
  // last, so serve() cannot poll a descriptor that is already closed.
  ~RawServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int accepts() const { return accepts_.load(); }

 private:
  // Handles one connection at a time on the server's own thread, so the handler also runs there
  // and not on the test's thread.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit makes an idle loop come back to look at stop_; with an endless wait the
      // destructor's join would hang.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      // Counted at accept, before anything is read, so a client that connects and sends nothing is
      // counted as well.
      ++accepts_;
      std::string in;
      char buf[4096];
      // A header block may arrive in several pieces, so reading goes on until the blank line that
      // ends it. A closed or failed connection ends the loop early, and whatever came in is parsed
      // as it is.
      while (in.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
      }
      RawRequest req;
      // If there is no blank at all, sp1 is npos and sp1 + 1 wraps to 0; the second search then
      // also finds nothing, and the check below leaves both fields empty.
      auto sp1 = in.find(' '), sp2 = in.find(' ', sp1 + 1);
      if (sp1 != std::string::npos && sp2 != std::string::npos) {
        req.method = in.substr(0, sp1);
        req.target = in.substr(sp1 + 1, sp2 - sp1 - 1);
      }
      // Header names are case-insensitive in HTTP, so the two usual spellings are tried. The
      // leading line break ties the match to the start of a header line.
      for (const char* name : {"\r\nRange: ", "\r\nrange: "}) {
        auto r = in.find(name);
        // 9 is the length of the searched text: two line-break characters, "Range", the colon and
        // the blank. The value runs from there up to the next line break.
        if (r != std::string::npos) req.range = in.substr(r + 9, in.find("\r\n", r + 9) - r - 9);
      }
      std::string out = handler_(req);
      ::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the test's thread writes or reads these two while the serving thread uses them.
  std::atomic<bool> stop_{false};
  std::atomic<int> accepts_{0};
  std::thread thread_;
};

// Content-Length is computed from the body, so it is right for every status built here. Each line
// passed in headers must bring its own line break, because the next header is appended directly.
std::string response(int status, const std::string& reason, const std::string& headers, const std::string& body) {
  return "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n" + headers +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// 100000 bytes that repeat the letters A to W. The period of 23 makes a read from a wrong offset
// visible unless it is off by a multiple of 23: offset 10 starts with 'K', offset 11 with 'L'.
const std::string kData = [] {
  std::string s(100000, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('A' + i % 23);
  return s;
}();

// Serves kData at /obj (honouring single ranges), /norange (ignoring them), /chunked (no
// length), /moved (301 to /obj) and fixed statuses at /s400, /s403, /s404, /s499, /s503.
std::string handler(const RawRequest& r, int port) {
  const std::string headers = "Content-Type: text/x-test\r\nContent-Disposition: inline\r\nContent-Md5: e01ddb80298192a4f62b7131b109d9b9\r\n"
                              "Last-Modified: Mon, 02 Jan 2006 15:04:05 GMT\r\n";
  // Without a Range header /obj falls through to the plain 200 answer below.
  if (r.target == "/obj" && !r.range.empty()) {
    long long s = 0, e = 0;
    // Both ends are inclusive, hence the + 1: "bytes=10-20009" gives 20009 - 10 + 1 = 20000 bytes.
    std::sscanf(r.range.c_str(), "bytes=%lld-%lld", &s, &e);
    return response(206, "Partial Content", headers, kData.substr(static_cast<size_t>(s), static_cast<size_t>(e - s + 1)));
  }
  if (r.target == "/obj" || r.target == "/norange") return response(200, "OK", headers, kData);
  // Written by hand because response() would add a Content-Length. The body is one chunk of 5
  // bytes, "hello", and the zero-sized chunk that ends it.
  if (r.target == "/chunked") {
    return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  }
  // The Location is absolute, which is why the handler needs the port. The redirect's own body is
  // empty, so a size of 100000 can come only from following it.
  if (r.target == "/moved") {
    return response(301, "Moved Permanently", "Location: http://127.0.0.1:" + std::to_string(port) + "/obj\r\n", "");
  }
  // The body lengths of the refusals matter: ApaasSourceTable expects 2 for "no" and 4 for "busy".
  if (r.target == "/s404") return response(404, "Not Found", "", "nope");
  if (r.target == "/s403") return response(403, "Forbidden", "", "no");
  if (r.target == "/s400") return response(400, "Bad Request", "", "bad");
  if (r.target == "/s499") return response(499, "Client Closed Request", "", "");
  if (r.target == "/s503") return response(503, "Service Unavailable", "", "busy");
  // Any other target ends here; the "/other" case of the status table depends on it.
  return response(500, "Internal Server Error", "", "");
}

// Each test gets its own server and its own client. The source settings are process-wide, so they
// are saved before the first change and put back afterwards; otherwise this client would leak into
// later tests.
class HttpSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = CurrentSourceSettings();
    // The lambda reads the port through server_, which is still unset while the server is being
    // built. That works because the handler runs only for a request, and the tests send the first
    // one after SetUp.
    server_ = std::make_unique<RawServer>([this](const RawRequest& r) { return handler(r, port()); });
    useClient(net::ModeOff);
  }
  void TearDown() override {
    SetSourceSettings(saved_);
    server_.reset();
  }
  int port() const { return std::stoi(server_->url("").substr(17)); }
  // Starts from default settings rather than from saved_, so nothing set elsewhere influences
  // these tests. Sources must be created after this call to see the new client.
  void useClient(int mode) {
    auto client = std::make_shared<net::SafeClient>();
    client->mode = mode;
    SourceSettings s;
    s.SafeHTTPClient = client;
    SetSourceSettings(s);
  }
  dispatch::TaskInfo task(const std::string& path) {
    dispatch::TaskInfo t;
    t.SrcType = 9;
    t.SrcObjectURL = server_->url(path);
    // The name is the path without its slash: "/s404" becomes "s404", which is the name the 404
    // error text shows.
    t.SrcObjectName = path.substr(1);
    return t;
  }
  // Returns an empty string for both kinds of failure, but writes *err only when the stream is
  // refused. A read that breaks off later leaves *err as it was, so a caller that reuses the
  // string must clear it.
  static std::string read(DataSource& src, const VexUploadInfo& info, std::string* err) {
    auto b = src.getBodyStream(info);
    if (!b.ok()) {
      *err = b.error().text;
      return "";
    }
    auto all = net::ReadAll(b->Stream());
    return all.ok() ? *all : "";
  }
  // Both ends are inclusive: range(10, 20009) asks for 20000 bytes. The ranged reads carry an
  // upload id, while the whole reads leave it empty.
  static VexUploadInfo range(int64_t s, int64_t e) {
    VexUploadInfo i;
    i.uploadID = "u";
    i.rangeStart = s;
    i.rangeEnd = e;
    i.contentLength = e - s + 1;
    return i;
  }

  SourceSettings saved_;
  std::unique_ptr<RawServer> server_;
};

TEST_F(HttpSourceTest, InspectsOnceAndReadsWholeAndRanges) {
  auto t = task("/obj");
  auto src = newDataSource(t, 21);
  ASSERT_TRUE(src.ok()) << src.error().text;
  // The task is changed by the call: the size found at the source is written back into it.
  EXPECT_EQ(t.ObjectSize, static_cast<int64_t>(kData.size()));
  auto [cls, args] = (*src)->getMeta();
  EXPECT_EQ(cls, "unknown");
  EXPECT_EQ(args->ContentLength, static_cast<int64_t>(kData.size()));
  EXPECT_EQ(args->ContentType, "text/x-test");
  EXPECT_EQ(args->ContentDisposition, "inline");
  EXPECT_EQ(args->ContentMD5, "4B3bgCmBkqT2K3ExsQnZuQ==");  // a hex MD5 goes on as base64
  EXPECT_TRUE(args->UserMeta.empty());
  EXPECT_EQ((*src)->getLastModified(), "Mon, 02 Jan 2006 15:04:05 GMT");
  std::string err;
  VexUploadInfo whole;
  whole.contentLength = static_cast<int64_t>(kData.size());
  EXPECT_TRUE(read(**src, whole, &err) == kData) << err;
  EXPECT_TRUE(read(**src, range(10, 20009), &err) == kData.substr(10, 20000)) << err;
  // A 301 is followed by the safe client.
  auto moved = task("/moved");
  auto m = newDataSource(moved, 22);
  ASSERT_TRUE(m.ok()) << m.error().text;
  EXPECT_EQ(moved.ObjectSize, static_cast<int64_t>(kData.size()));
}

// 404 has a text of its own that names the object. The other 4xx answers count as request errors
// and the 5xx answers as server errors, each with its status code.
TEST_F(HttpSourceTest, StatusRefusalsTable) {
  struct Case {
    std::string path, want;
  };
  const std::vector<Case> cases = {
      {"/s404", "source object: s404 not exits"},
      {"/s403", "http request error, status code: 403"},
      {"/s400", "http request error, status code: 400"},  // both ends of the client-error range
      {"/s499", "http request error, status code: 499"},
      {"/s503", "resource server error, status code: 503"},
      {"/other", "resource server error, status code: 500"},
  };
  for (const auto& c : cases) {
    auto t = task(c.path);
    auto src = newDataSource(t, 23);
    ASSERT_FALSE(src.ok()) << c.path;
    EXPECT_EQ(src.error().text, c.want);
  }
}

TEST_F(HttpSourceTest, WrongSizedAnswersFailTheSizeCheck) {
  // The server ignores Range: the part gets more bytes than asked for.
  auto t = task("/norange");
  auto src = newDataSource(t, 24);
  ASSERT_TRUE(src.ok());
  std::string err;
  read(**src, range(0, 9), &err);
  // The server sends 100000 bytes, yet the text says 11: one byte beyond the wanted 10 is enough
  // to show the mismatch, and that is the number reported.
  EXPECT_EQ(err, "get body stream size: 11 not match the actual content length: 10");
  // No length at all: the size is -1 and a whole read can never match it.
  auto c = task("/chunked");
  auto chunked = newDataSource(c, 25);
  ASSERT_TRUE(chunked.ok()) << chunked.error().text;
  EXPECT_EQ(c.ObjectSize, -1);
  EXPECT_EQ((*chunked)->getMeta().second->ContentLength, -1);
  VexUploadInfo whole;
  whole.contentLength = -1;
  // Without this the text of the first failure would remain, and it begins with the same words as
  // the one expected next.
  err.clear();
  read(**chunked, whole, &err);
  // Checks just the start and the end of the text, so the counted size in between is left open.
  EXPECT_EQ(err.rfind("get body stream size: ", 0), 0u) << err;
  EXPECT_NE(err.find("not match the actual content length: -1"), std::string::npos) << err;
}

// Type 12 takes its length from the answer's header whatever the status is, 404 excepted. So the
// 403 and 503 rows succeed with the lengths of their short error bodies.
TEST_F(HttpSourceTest, ApaasSourceTable) {
  struct Case {
    std::string path;
    int64_t wantLength;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {"/obj", static_cast<int64_t>(kData.size()), ""},
      {"/s403", 2, ""},  // only 404 is refused
      {"/s503", 4, ""},
      {"/chunked", 0, ""},  // no Content-Length header: 0
      {"/s404", 0, "source object: s404 not exits"},
  };
  for (const auto& c : cases) {
    auto t = task(c.path);
    t.SrcType = 12;
    // A value that no answer has, so an overwrite by the source would show.
    t.ObjectSize = 123;
    auto src = newDataSource(t, 27);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(src.ok()) << c.path;
      EXPECT_EQ(src.error().text, c.wantErr);
      continue;
    }
    ASSERT_TRUE(src.ok()) << c.path << ": " << src.error().text;
    EXPECT_EQ(t.ObjectSize, 123) << "APAAS leaves the task's size alone";
    auto args = (*src)->getMeta().second;
    EXPECT_EQ(args->ContentLength, c.wantLength) << c.path;
    // /obj does send a type and an MD5, so empty fields here mean that this source doesn't pass
    // them on.
    EXPECT_TRUE(args->ContentType.empty());
    EXPECT_TRUE(args->ContentMD5.empty());
  }
  auto t = task("/obj");
  t.SrcType = 12;
  auto src = newDataSource(t, 28);
  ASSERT_TRUE(src.ok());
  std::string err;
  EXPECT_TRUE(read(**src, range(5, 1004), &err) == kData.substr(5, 1000)) << err;
}

// The same request that works in ModeOff is refused in ModeCheck because the address is loopback.
TEST_F(HttpSourceTest, CheckModeRefusesLoopbackBeforeConnecting) {
  useClient(net::ModeCheck);
  auto t = task("/obj");
  auto src = newDataSource(t, 26);
  ASSERT_FALSE(src.ok());
  EXPECT_NE(src.error().text.find("connect to 127.0.0.1:" + std::to_string(port()) + " via [] failed"), std::string::npos)
      << src.error().text;
  // The refusal has to come before the connection, so the error text alone would not prove enough.
  EXPECT_EQ(server_->accepts(), 0);
}

}  // namespace
}  // namespace tidemark::sources
