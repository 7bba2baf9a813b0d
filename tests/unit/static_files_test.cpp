/*
 * Checks the handler made by staticFiles against a real folder: path mapping and redirects,
 * content types, conditional requests, byte ranges, file permissions and the cache wrappers around
 * it. The fixture fills a temporary folder, a request is run straight through the handler without
 * a server, and a Recorder keeps the status, headers and body that come out. Most expectations
 * rest on the file "ten", whose ten digits equal their own offsets and whose modification time is
 * fixed, so ranges and dates can be worked out by hand.
 */
#include "front/files/static_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pagebridge/base/utf8.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "front/cache_wrappers.h"
#include "front/files/file_content.h"
#include "front/files/file_path.h"
#include "front/files/preconditions.h"
#include "front/http/http_date.h"
#include "support/helper_process.h"
#include "support/recorder.h"
#include "unit/clean_path_model.h"

namespace pb {
namespace {

using namespace std::string_literals;
using testing::makeRequest;
using testing::Recorder;
using testing::TempDir;
using testing::writeFile;

constexpr int64_t kTime = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
// Has to name the same second as kTime: the file gets its time from the number, while headers are
// compared with this text.
constexpr const char* kTimeText = "Sun, 06 Nov 1994 08:49:37 GMT";
// What a folder listing starts with; the links and a closing </pre> line follow it in the expected
// bodies.
constexpr const char* kListingHead =
    "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";

// Sets access and modification time alike, and on a link itself rather than its target. A failed
// assertion leaves only this helper, so the calling test carries on.
void setTime(const std::string& path, int64_t seconds, long nanos) {
  timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Forwards to a Recorder and counts how the body arrived.
class CountingWriter final : public http::ResponseWriter {
 public:
  http::Headers& header() override { return rec.header(); }
  void writeHeader(int status) override { rec.writeHeader(status); }
  bool write(std::string_view bytes) override {
    // Counted before forwarding, so the totals show what the handler handed over, whatever the
    // Recorder returns.
    writtenBytes += static_cast<int64_t>(bytes.size());
    return rec.write(bytes);
  }
  bool writeBuffer(std::string&& bytes) override {
    // The size has to be read before the move, after which the string's content is unspecified.
    writtenBytes += static_cast<int64_t>(bytes.size());
    return rec.writeBuffer(std::move(bytes));
  }
  bool writeShared(std::shared_ptr<const std::string> bytes) override {
    writtenBytes += static_cast<int64_t>(bytes->size());
    return rec.writeShared(std::move(bytes));
  }
  bool sendFile(int fd, int64_t offset, int64_t count) override {
    // Kept apart from writtenBytes so that a test can tell file data passed by descriptor from
    // bytes that went through memory.
    sentFileBytes += count;
    return rec.sendFile(fd, offset, count);
  }
  void closeFile(int fd) override { rec.closeFile(fd); }
  void stream(std::shared_ptr<http::StreamSource> source) override { rec.stream(std::move(source)); }

  Recorder rec;
  int64_t writtenBytes = 0;
  int64_t sentFileBytes = 0;
};

// A page folder with one of everything.
class StaticFiles : public ::testing::Test {
 protected:
  // Runs before each test, so a test may add files or change modes without affecting another. The
  // fifo has no writer: an ordinary blocking open for reading would hang on it, whereas the table
  // expects a 403.
  void SetUp() override {
    root = dir / "web";
    ::mkdir(root.c_str(), 0755);
    writeFile(root + "/index.html", "<p>home</p>");
    writeFile(root + "/ten", "0123456789");
    writeFile(root + "/data.json", "{}");
    // The content is plain text, so image/png can only come from the name, with the extension
    // matched regardless of case.
    writeFile(root + "/IMG.PNG", "not really a png");
    // The s suffix keeps the NUL bytes; as a plain literal the string would end at the first of
    // them.
    writeFile(root + "/blob", "\x89PNG\r\n\x1A\n\x00\x00\x00\x0DIHDR"s);
    // No extension and two leading spaces: the type has to be found from the content, past the
    // white space.
    writeFile(root + "/page", "  <html><body>hi</body></html>");
    // The only NUL is at offset 550. ContentTypes expects text, which holds only if the type is
    // judged from bytes before that point.
    writeFile(root + "/late-binary", std::string(600, 'a').replace(550, 1, 1, '\0'));
    writeFile(root + "/.hidden", "secret");
    writeFile(root + "/empty", "");
    writeFile(root + "/epoch", "old");
    ::mkdir((root + "/sub").c_str(), 0755);
    writeFile(root + "/sub/a.png", "png");
    writeFile(root + "/sub/b c", "x");
    ::mkdir((root + "/dirindex").c_str(), 0755);
    writeFile(root + "/dirindex/index.html", "<p>inner</p>");
    ::mkdir((root + "/dirnamedindex").c_str(), 0755);
    ::mkdir((root + "/dirnamedindex/index.html").c_str(), 0755);
    ::mkdir((root + "/my dir").c_str(), 0755);
    ::mkdir((root + "/a:b").c_str(), 0755);
    ::symlink("sub", (root + "/link-to-sub").c_str());
    ::symlink("ten", (root + "/link-to-ten").c_str());
    // Lies beside the root, not in it, and is reachable only through the link made next.
    writeFile(dir / "outside.txt", "outside");
    ::symlink((dir / "outside.txt").c_str(), (root + "/outside").c_str());
    ::mkfifo((root + "/fifo").c_str(), 0644);
    // Done after the writes, which would set the time anew. The extra half second shows whether
    // dates are compared by whole seconds.
    setTime(root + "/ten", kTime, 500000000);
    // Time zero stands for an unknown time: WholeFileHeadersAndBody expects no Last-Modified for
    // this file.
    setTime(root + "/epoch", 0, 0);
  }

  // Runs one request through a new handler. The path is put into the request as given, neither
  // decoded nor cleaned, which is how an empty path, a NUL or invalid UTF-8 gets to the handler.
  Recorder get(const std::string& target, std::vector<std::pair<std::string, std::string>> headers = {},
               const std::string& method = "GET") {
    http::Request r = makeRequest(method, "/");
    // Split at the first question mark. "/index.html?" gives hasQuery with an empty query, which
    // differs from having none; without a mark, substr up to npos takes the whole target.
    size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) {
      r.hasQuery = true;
      r.query = target.substr(q + 1);
    }
    // add, not set, so a header listed twice arrives as two lines.
    for (auto& [name, value] : headers) r.headers.add(name, value);
    Recorder w;
    staticFiles(root)(w, r);
    return w;
  }

  TempDir dir;
  std::string root;
};

TEST_F(StaticFiles, MapsPathsAndRedirects) {
  // Locations are relative to the requested path: "/ten/" goes to "../ten", and "/a:b" to "./a:b/"
  // because "a:b/" alone would read as a URL with the scheme "a". The index.html redirect is
  // decided before the disk is looked at, so it also comes for the folder "nowhere", which doesn't
  // exist. A path holding a NUL needs the s suffix to get past it.
  struct Case {
    const char* name;
    std::string path;
    int status;
    const char* location;  // for 301
    std::string body;      // for others
  } cases[] = {
      {"root serves index.html", "/", 200, "", "<p>home</p>"},
      {"empty path is the root", "", 200, "", "<p>home</p>"},
      {"index.html by name", "/index.html", 301, "./", ""},
      {"index.html with a query", "/index.html?a=1&b", 301, "./?a=1&b", ""},
      {"index.html before the disk", "/nowhere/index.html", 301, "./", ""},
      {"index.html without a slash", "index.html", 301, "./", ""},
      {"empty query dropped", "/index.html?", 301, "./", ""},
      {"name without a slash", "ten", 200, "", "0123456789"},
      {"folder without slash", "/sub", 301, "sub/", ""},
      {"folder with a query", "/sub?x=1", 301, "sub/?x=1", ""},
      {"folder name escaped", "/my dir", 301, "my%20dir/", ""},
      {"folder name with a colon", "/a:b", 301, "./a:b/", ""},
      {"folder through a link", "/link-to-sub", 301, "link-to-sub/", ""},
      {"file with a slash", "/ten/", 301, "../ten", ""},
      {"file with a slash and a query", "/ten/?q", 301, "../ten?q", ""},
      {"file with a slash, dot last", "/ten/./", 500, "", "http: attempting to traverse a non-directory\n"},
      {"folder with index.html", "/dirindex/", 200, "", "<p>inner</p>"},
      {"folder with index.html, no slash", "/dirindex", 301, "dirindex/", ""},
      {"index.html that is a folder", "/dirnamedindex/", 200, "",
       std::string(kListingHead) + "<a href=\"index.html/\">index.html/</a>\n</pre>\n"},
      {"listing", "/sub/", 200, "",
       std::string(kListingHead) + "<a href=\"a.png\">a.png</a>\n<a href=\"b%20c\">b c</a>\n</pre>\n"},
      {"dot file", "/.hidden", 200, "", "secret"},
      {"file through a link", "/link-to-ten", 200, "", "0123456789"},
      {"link out of the root followed", "/outside", 200, "", "outside"},
      {"dot-dot stays inside", "/../../ten", 200, "", "0123456789"},
      {"missing", "/missing", 404, "", "404 page not found\n"},
      {"below a regular file", "/ten/x", 404, "", "404 page not found\n"},
      {"NUL byte", "/te\0n"s, 404, "", "404 page not found\n"},
      {"invalid UTF-8", "/\xFF", 404, "", "404 page not found\n"},
      {"special file", "/fifo", 403, "", "403 Forbidden\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder w = get(c.path);
    EXPECT_EQ(w.status, c.status);
    // A redirect has neither body nor type, so for these rows the body column isn't compared.
    if (c.status == 301) {
      EXPECT_EQ(w.sent.get("Location"), c.location);
      EXPECT_EQ(w.body, "");
      EXPECT_FALSE(w.sent.has("Content-Type"));
    } else {
      EXPECT_EQ(w.body, c.body);
      EXPECT_FALSE(w.sent.has("Location"));
    }
    // Error texts are plain text, and nosniff keeps a browser from guessing another type.
    if (c.status >= 400) {
      EXPECT_EQ(w.sent.get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.sent.get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_F(StaticFiles, RootThatIsMissingOrAFile) {
  Recorder w;
  // A missing root is an ordinary 404, the same as a missing file.
  staticFiles(dir / "nope")(w, makeRequest("GET", "/"));
  EXPECT_EQ(w.status, 404);
  EXPECT_EQ(w.body, "404 page not found\n");

  // With a file as the root, both spellings of the root path ask for a folder where there is none;
  // this is a 500, not a 404.
  for (const char* path : {"/", ""}) {
    SCOPED_TRACE(path);
    Recorder f;
    http::Request r = makeRequest("GET", "/");
    r.path = path;
    staticFiles(root + "/ten")(f, r);
    EXPECT_EQ(f.status, 500);
    EXPECT_EQ(f.body, "http: attempting to traverse a non-directory\n");
  }
}

TEST_F(StaticFiles, ContentTypes) {
  // A known extension decides first: "{}" would not by itself be taken for JSON. Without one the
  // content decides, and an empty file counts as text.
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/data.json", "application/json"},      {"/IMG.PNG", "image/png"},
      {"/ten", "text/plain; charset=utf-8"},   {"/blob", "image/png"},
      {"/page", "text/html; charset=utf-8"},   {"/late-binary", "text/plain; charset=utf-8"},
      {"/empty", "text/plain; charset=utf-8"}, {"/", "text/html; charset=utf-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(get(c.path).sent.get("Content-Type"), c.want);
  }
}

TEST_F(StaticFiles, WholeFileHeadersAndBody) {
  CountingWriter w;
  staticFiles(root)(w, makeRequest("GET", "/ten"));
  EXPECT_EQ(w.rec.status, 200);
  EXPECT_EQ(w.rec.body, "0123456789");
  // The ten bytes went out through sendFile and none through the write calls, so the file was not
  // copied through memory.
  EXPECT_EQ(w.sentFileBytes, 10);
  EXPECT_EQ(w.writtenBytes, 0);
  EXPECT_EQ(w.rec.sent.get("Content-Length"), "10");
  EXPECT_EQ(w.rec.sent.get("Accept-Ranges"), "bytes");
  EXPECT_EQ(w.rec.sent.get("Last-Modified"), kTimeText);

  Recorder head = get("/ten", {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD announces the length that GET would send, though no body follows.
  EXPECT_EQ(head.sent.get("Content-Length"), "10");

  // The date equals the file's time, which would otherwise give 304. As time zero counts as
  // unknown, the condition is ignored and the file is sent.
  Recorder epoch = get("/epoch", {{"If-Modified-Since", "Thu, 01 Jan 1970 00:00:00 GMT"}});
  EXPECT_EQ(epoch.status, 200);
  EXPECT_FALSE(epoch.sent.has("Last-Modified"));
  EXPECT_EQ(epoch.body, "old");
}

TEST_F(StaticFiles, PreconditionMatrix) {
  // Header dates hold whole seconds. If the half second counted, a client echoing Last-Modified
  // would never get a 304, and If-Unmodified-Since with the same date would fail.
  const std::string same = kTimeText;                           // the file's second (it has 0.5 s more)
  const std::string earlier = "Sun, 06 Nov 1994 08:49:36 GMT";  // one second before
  const std::string later = "Sunday, 06-Nov-94 08:49:38 GMT";   // one second after, RFC 850 form
  // The order under test is If-Match, or If-Unmodified-Since where that is absent, then
  // If-None-Match, or If-Modified-Since where that is absent. So "*" with the earlier date gives
  // 200, while the date alone gives 412. A quoted tag matches nothing here, only "*" does: the tag
  // "abc" fails If-Match, and the tag "x" lets If-None-Match pass. A matching If-None-Match is 304
  // for GET and HEAD but 412 for POST.
  struct Case {
    const char* name;
    const char* method;
    std::vector<std::pair<std::string, std::string>> headers;
    int want;
  } cases[] = {
      {"none", "GET", {}, 200},
      {"if-match star", "GET", {{"If-Match", "*"}}, 200},
      {"if-match star in a list", "GET", {{"If-Match", "\"a\", *"}}, 200},
      {"if-match tag", "GET", {{"If-Match", "\"abc\""}}, 412},
      {"if-match weak tag", "PUT", {{"If-Match", "W/\"abc\""}}, 412},
      {"if-match garbage", "GET", {{"If-Match", "abc"}}, 412},
      {"if-match star skips if-unmodified-since",
       "GET",
       {{"If-Match", "*"}, {"If-Unmodified-Since", earlier}},
       200},
      {"unmodified since the same second", "GET", {{"If-Unmodified-Since", same}}, 200},
      {"modified after the date", "GET", {{"If-Unmodified-Since", earlier}}, 412},
      {"modified after the date, POST", "POST", {{"If-Unmodified-Since", earlier}}, 412},
      {"unparsable unmodified-since", "GET", {{"If-Unmodified-Since", "soon"}}, 200},
      {"if-none-match star GET", "GET", {{"If-None-Match", "*"}}, 304},
      {"if-none-match star HEAD", "HEAD", {{"If-None-Match", "*"}}, 304},
      {"if-none-match star POST", "POST", {{"If-None-Match", "*"}}, 412},
      {"if-none-match tag ignores if-modified-since",
       "GET",
       {{"If-None-Match", "\"x\""}, {"If-Modified-Since", later}},
       200},
      {"if-match fails before if-none-match", "GET", {{"If-Match", "\"x\""}, {"If-None-Match", "*"}}, 412},
      {"unmodified-since fails before if-none-match",
       "GET",
       {{"If-Unmodified-Since", earlier}, {"If-None-Match", "*"}},
       412},
      {"not modified since the same second", "GET", {{"If-Modified-Since", same}}, 304},
      {"not modified since later, asctime", "HEAD", {{"If-Modified-Since", "Sun Nov  6 08:49:38 1994"}}, 304},
      {"modified since earlier", "GET", {{"If-Modified-Since", earlier}}, 200},
      {"if-modified-since only for GET and HEAD", "POST", {{"If-Modified-Since", same}}, 200},
      {"unparsable modified-since", "GET", {{"If-Modified-Since", "Sun, 06 Nov 1994"}}, 200},
      {"same second echoed with white space", "GET", {{"If-Modified-Since", " \t" + same + " "}}, 304},
      {"first modified-since line decides",
       "GET",
       {{"If-Modified-Since", earlier}, {"If-Modified-Since", same}},
       200},
      {"first unmodified-since line decides",
       "GET",
       {{"If-Unmodified-Since", same}, {"If-Unmodified-Since", earlier}},
       200},
      {"if-none-match star on a later line", "GET", {{"If-None-Match", ""}, {"If-None-Match", "*"}}, 304},
      {"if-match star on a later line", "GET", {{"If-Match", "\"a\""}, {"If-Match", "*"}}, 200},
      {"empty if-match lines are absent", "GET", {{"If-Match", " "}, {"If-Unmodified-Since", earlier}}, 412},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder w;
    http::Request r = makeRequest(c.method, "/ten");
    // Repeated lines stay separate: for dates the first line decides, while "*" counts on a later
    // tag line too.
    for (auto& [name, value] : c.headers) r.headers.add(name, value);
    // Wrapped in noCache to show that a header set outside the handler survives 304 and 412 as
    // well.
    noCache(staticFiles(root))(w, r);
    EXPECT_EQ(w.status, c.want);
    EXPECT_EQ(w.sent.get("Last-Modified"), kTimeText);
    EXPECT_EQ(w.sent.get("Cache-Control"), "no-cache");
    if (c.want == 200) {
      EXPECT_EQ(w.sent.get("Content-Length"), "10");
      // The s suffix makes this a comparison of strings; two char pointers would be compared by
      // address.
      EXPECT_EQ(w.body, c.method == "HEAD"s ? "" : "0123456789");
    } else {
      // 304 and 412 drop whatever describes a body, but Last-Modified, checked above, stays.
      EXPECT_EQ(w.body, "");
      EXPECT_FALSE(w.sent.has("Content-Type"));
      EXPECT_FALSE(w.sent.has("Content-Length"));
      EXPECT_FALSE(w.sent.has("Accept-Ranges"));
    }
  }
}

TEST_F(StaticFiles, SingleRanges) {
  // Worked on ten bytes: "-3" starts at 10 - 3 = 7, and "8-1000" is cut to the last offset, 9.
  // "0-5,3-9" asks for 6 + 7 = 13 bytes, more than the file holds, so the whole file is sent
  // instead. If-Range needs the very same date: one second later is not good enough, although the
  // file is unchanged since then. When it doesn't hold, Range isn't even parsed, so a malformed
  // one does no harm.
  struct Case {
    const char* name;
    std::string range;
    std::vector<std::pair<std::string, std::string>> more;
    int status;
    const char* contentRange;  // "" for none
    std::string body;
  } cases[] = {
      {"first byte", "bytes=0-0", {}, 206, "bytes 0-0/10", "0"},
      {"closed", "bytes=2-5", {}, 206, "bytes 2-5/10", "2345"},
      {"open-ended", "bytes=7-", {}, 206, "bytes 7-9/10", "789"},
      {"suffix", "bytes=-3", {}, 206, "bytes 7-9/10", "789"},
      {"clamped", "bytes=8-1000", {}, 206, "bytes 8-9/10", "89"},
      {"one unsatisfiable among them", "bytes=50-60,4-4", {}, 206, "bytes 4-4/10", "4"},
      {"malformed", "bytes=x", {}, 416, "", "invalid range\n"},
      {"other unit", "lines=1-2", {}, 416, "", "invalid range\n"},
      {"beyond the end", "bytes=10-", {}, 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"zero suffix", "bytes=-0", {}, 416, "bytes */10", "invalid range: failed to overlap\n"},
      {"summing past the size", "bytes=0-5,3-9", {}, 200, "", "0123456789"},
      {"whole file twice", "bytes=0-,-10", {}, 200, "", "0123456789"},
      {"if-range same date", "bytes=0-0", {{"If-Range", kTimeText}}, 206, "bytes 0-0/10", "0"},
      {"if-range other date",
       "bytes=0-0",
       {{"If-Range", "Sun, 06 Nov 1994 08:49:38 GMT"}},
       200,
       "",
       "0123456789"},
      {"if-range entity tag", "bytes=0-0", {{"If-Range", "\"abc\""}}, 200, "", "0123456789"},
      {"if-range weak tag", "bytes=0-0", {{"If-Range", "W/\"abc\""}}, 200, "", "0123456789"},
      {"if-range unparsable", "bytes=0-0", {{"If-Range", "later"}}, 200, "", "0123456789"},
      {"if-range not holding skips a bad range", "bytes=x", {{"If-Range", "\"abc\""}}, 200, "", "0123456789"},
      {"empty header is no range", "", {}, 200, "", "0123456789"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto headers = c.more;
    headers.emplace_back("Range", c.range);
    Recorder w = get("/ten", headers);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    if (*c.contentRange) {
      EXPECT_EQ(w.sent.get("Content-Range"), c.contentRange);
    } else {
      EXPECT_FALSE(w.sent.has("Content-Range"));
    }
    if (c.status == 416) {
      // The same type as in the other branch, but here it belongs to the error text, there to the
      // file.
      EXPECT_EQ(w.sent.get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_FALSE(w.sent.has("Accept-Ranges"));
    } else {
      EXPECT_EQ(w.sent.get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.sent.get("Accept-Ranges"), "bytes");
      EXPECT_EQ(w.sent.get("Content-Length"), std::to_string(c.body.size()));
    }
  }
}

TEST_F(StaticFiles, RangesOnAnEmptyFile) {
  // No range can meet an empty file, yet the answer is an empty 200 rather than 416. Syntax is
  // still checked, as the malformed range below shows.
  Recorder beyond = get("/empty", {{"Range", "bytes=0-"}});
  EXPECT_EQ(beyond.status, 200);
  EXPECT_EQ(beyond.sent.get("Content-Length"), "0");
  EXPECT_FALSE(beyond.sent.has("Content-Range"));
  Recorder malformed = get("/empty", {{"Range", "bytes=a-"}});
  EXPECT_EQ(malformed.status, 416);
  EXPECT_EQ(malformed.body, "invalid range\n");
}

// One range of a multipart answer: its header lines in the order they came, and the bytes they
// describe.
struct Part {
  std::vector<std::string> headers;
  std::string data;
};

// Parses a multipart/byteranges body; every part's length comes from its Content-Range.
std::vector<Part> parseByteranges(const std::string& body, const std::string& boundary) {
  std::vector<Part> parts;
  std::string_view rest = body;
  // Only the first delimiter comes without a line break before it; the later ones begin with the
  // CRLF that ends the data of the part before.
  std::string delimiter = "--" + boundary + "\r\n";
  EXPECT_EQ(rest.substr(0, delimiter.size()), delimiter);
  rest.remove_prefix(delimiter.size());
  while (true) {
    Part p;
    while (true) {
      size_t eol = rest.find("\r\n");
      if (eol == std::string_view::npos) {
        ADD_FAILURE() << "unterminated part header";
        return parts;
      }
      std::string_view line = rest.substr(0, eol);
      rest.remove_prefix(eol + 2);
      // An empty line ends the headers; the data starts right after it.
      if (line.empty()) break;
      p.headers.emplace_back(line);
    }
    // Content-Range has to be the first header, or the part can't be measured.
    long first = 0, last = 0, total = 0;
    if (p.headers.empty() ||
        sscanf(p.headers[0].c_str(), "Content-Range: bytes %ld-%ld/%ld", &first, &last, &total) != 3) {
      ADD_FAILURE() << "no Content-Range";
      return parts;
    }
    // Both ends are inclusive: "5-6" is 6 - 5 + 1 = 2 bytes. Measuring by this instead of
    // searching for the boundary also catches data that is too long or too short.
    size_t length = static_cast<size_t>(last - first + 1);
    p.data = rest.substr(0, length);
    // Limited to what is left, as removing more than the view holds is undefined; a short body
    // then fails at the delimiter check.
    rest.remove_prefix(std::min(length, rest.size()));
    parts.push_back(p);
    std::string next = "\r\n--" + boundary + "\r\n";
    std::string close = "\r\n--" + boundary + "--\r\n";
    // Compared with the entire rest, so bytes after the closing delimiter count as a failure.
    if (rest == close) return parts;
    if (rest.substr(0, next.size()) != next) {
      ADD_FAILURE() << "bad delimiter after part " << parts.size();
      return parts;
    }
    rest.remove_prefix(next.size());
  }
}

TEST_F(StaticFiles, SeveralRangesAsMultipart) {
  // The sums stay within ten bytes, so no row falls back to the whole file: "0-2,1-3" asks for 3 +
  // 3 = 6. Parts keep the order of the request, even where they overlap or touch, and a range
  // beyond the end is left out.
  struct Case {
    const char* name;
    const char* range;
    std::vector<std::pair<const char*, const char*>> parts;  // Content-Range, data
  } cases[] = {
      {"request order",
       "bytes=5-6,0-1,8-",
       {{"bytes 5-6/10", "56"}, {"bytes 0-1/10", "01"}, {"bytes 8-9/10", "89"}}},
      {"overlapping not merged", "bytes=0-2,1-3", {{"bytes 0-2/10", "012"}, {"bytes 1-3/10", "123"}}},
      {"adjacent not merged", "bytes=0-0,1-1", {{"bytes 0-0/10", "0"}, {"bytes 1-1/10", "1"}}},
      {"suffix and unsatisfiable", "bytes=-1,99-,0-0", {{"bytes 9-9/10", "9"}, {"bytes 0-0/10", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountingWriter w;
    http::Request r = makeRequest("GET", "/ten");
    r.headers.set("Range", c.range);
    staticFiles(root)(w, r);
    EXPECT_EQ(w.rec.status, 206);
    std::string type(w.rec.sent.get("Content-Type").value_or(""));
    const std::string prefix = "multipart/byteranges; boundary=";
    ASSERT_EQ(type.substr(0, prefix.size()), prefix);
    std::string boundary = type.substr(prefix.size());
    // Multipart syntax allows a boundary of at most 70 characters.
    EXPECT_EQ(boundary.size(), 60u);
    // The length covers delimiters and part headers too, not just the file's bytes.
    EXPECT_EQ(w.rec.sent.get("Content-Length"), std::to_string(w.rec.body.size()));
    EXPECT_EQ(w.rec.sent.get("Accept-Ranges"), "bytes");
    EXPECT_FALSE(w.rec.sent.has("Content-Range"));
    std::vector<Part> parts = parseByteranges(w.rec.body, boundary);
    ASSERT_EQ(parts.size(), c.parts.size());
    int64_t dataBytes = 0;
    for (size_t i = 0; i < parts.size(); ++i) {
      SCOPED_TRACE(i);
      // Compares the full list, so an additional header or another order fails.
      EXPECT_EQ(parts[i].headers, (std::vector<std::string>{"Content-Range: "s + c.parts[i].first,
                                                            "Content-Type: text/plain; charset=utf-8"}));
      EXPECT_EQ(parts[i].data, c.parts[i].second);
      dataBytes += static_cast<int64_t>(parts[i].data.size());
    }
    // Only file data goes through sendFile; the framing is written from memory. For "5-6,0-1,8-"
    // that makes 2 + 2 + 2 = 6 bytes.
    EXPECT_EQ(w.sentFileBytes, dataBytes);
  }

  Recorder head = get("/ten", {{"Range", "bytes=0-0,2-2"}}, "HEAD");
  EXPECT_EQ(head.status, 206);
  EXPECT_EQ(head.body, "");
  Recorder again = get("/ten", {{"Range", "bytes=0-0,2-2"}});
  // The boundary differs from one response to the next, so the types differ, but its length is
  // fixed and the total comes out the same.
  EXPECT_EQ(head.sent.get("Content-Length"), again.sent.get("Content-Length"));
  EXPECT_NE(head.sent.get("Content-Type"), again.sent.get("Content-Type"));
}

TEST_F(StaticFiles, TooManyRangesGetTheWholeFile) {
  // 101 ranges of one byte make 101 bytes, far below 4096. The rule on sums past the file's size
  // therefore can't be what causes the full answer; that leaves the number of ranges.
  std::string big(4096, 'z');
  writeFile(root + "/big", big);
  std::string range = "bytes=0-0";
  for (int i = 1; i <= 100; ++i)
    range.append(",").append(std::to_string(i)).append("-").append(std::to_string(i));
  Recorder w = get("/big", {{"Range", range}});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.body, big);
}

TEST_F(StaticFiles, NotModifiedKeepsOtherHeaders) {
  Recorder w;
  http::Request r = makeRequest("GET", "/ten");
  r.headers.set("If-Modified-Since", kTimeText);
  // Cache-Control is set outside the file handler and has to reach the client with a 304 too,
  // while type and length go.
  cacheForever(staticFiles(root))(w, r);
  EXPECT_EQ(w.status, 304);
  EXPECT_EQ(w.sent.get("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(w.sent.get("Last-Modified"), kTimeText);
  EXPECT_FALSE(w.sent.has("Content-Type"));
  EXPECT_FALSE(w.sent.has("Content-Length"));
}

// A conditional request is answered from the file's metadata without opening
// it; it must still get 403 wherever an ordinary open would be refused, and 304
// wherever the open would succeed. Run in a child that, when started as root,
// becomes an ordinary user so that permissions apply.
TEST_F(StaticFiles, ConditionalAnswerFollowsReadPermission) {
  const bool asRoot = ::geteuid() == 0;
  const uid_t user = asRoot ? 65534 : ::geteuid();
  const uid_t other = 0;  // only used as root
  // The system applies only the first class that fits the user: with mode 0204 the owner is
  // refused, though others may read. The two statuses have to agree, as a 304 where the open is
  // refused would reveal the file's state.
  struct Case {
    const char* name;
    bool otherOwner;  // needs root to set up
    mode_t mode;
    bool inClosedFolder;
    const char* want;  // "conditional unconditional" statuses
  } cases[] = {
      {"own file, owner may read", false, 0600, false, "304 200"},
      {"own file, owner may not read though others may", false, 0204, false, "403 403"},
      {"another's file, others may read", true, 0604, false, "304 200"},
      {"another's file, only its owner may read", true, 0600, false, "403 403"},
      {"own file in a folder that may not be searched", false, 0644, true, "403 403"},
  };
  // When started as root, the child reaches the files as another user, who needs to pass through
  // both folders; otherwise the readable cases would be refused too.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(root.c_str(), 0755), 0);
  ::mkdir((root + "/closed").c_str(), 0600);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const std::string path = root + (c.inClosedFolder ? "/closed/f" : "/f") + std::to_string(i);
    writeFile(path, "x");
    // Exactly kTime, so the date sent later equals the file's and gives 304 wherever reading is
    // allowed.
    setTime(path, kTime, 0);
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    if (asRoot) {
      ASSERT_EQ(::chown(path.c_str(), c.otherOwner ? other : user, 0), 0);
    }
  }
  if (asRoot) {
    // Given to the user after the files were made in it. The folder's mode, 0600, lacks the search
    // bit, so even its owner can't reach a file inside, whatever that file's own mode.
    ASSERT_EQ(::chown((root + "/closed").c_str(), user, 0), 0);
  }

  // Each line names a case and the statuses it got; without root another owner
  // cannot be set up, so those cases show nothing.
  auto line = [&](const Case& c, const std::string& statuses) {
    // Both the expected text and the child's report are made here, so a case that can't be set up
    // reads "not run" on both sides and still matches.
    return std::string(c.name) + ": " + (c.otherOwner && !asRoot ? "not run" : statuses) + "\n";
  };
  // Used below as a regular expression on the child's stderr, so case names must not contain
  // characters special to one.
  std::string want;
  for (const Case& c : cases) want += line(c, c.want);
  // The child is a fresh process, not a fork: what this one learnt of its own
  // user before the child changed user must not carry over.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  // This style starts the test program again and runs this test up to the statement below, so the
  // folder, files and modes are set up once more in the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The group is changed before the user, because after giving up root the process may no longer
  // change its group. The child ends with _exit, which skips destructors and exit handlers.
  EXPECT_EXIT(
      {
        if (asRoot && (::setgid(65534) != 0 || ::setuid(user) != 0)) ::_exit(1);
        std::string report;
        for (size_t i = 0; i < std::size(cases); ++i) {
          // Has to form the same names as the setup loop above, by the case's index.
          const std::string name =
              std::string(cases[i].inClosedFolder ? "/closed/f" : "/f") + std::to_string(i);
          Recorder conditional;
          http::Request r = makeRequest("GET", name);
          r.headers.set("If-Modified-Since", kTimeText);
          staticFiles(root)(conditional, r);
          // The second request has no condition, so its 200 or 403 comes from actually trying to
          // read the file.
          Recorder plain;
          staticFiles(root)(plain, makeRequest("GET", name));
          report += line(cases[i], std::to_string(conditional.status) + " " + std::to_string(plain.status));
        }
        std::fputs(report.c_str(), stderr);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), want);
  GTEST_FLAG_SET(death_test_style, style);
}

TEST_F(StaticFiles, RendersRoute) {
  // Read from the outside in: the prefix comes off the path, the cache header is added, then the
  // file is looked up in "sub".
  http::Handler renders = stripPrefix("/renders/", cacheForever(staticFiles(root + "/sub")));
  // Successes and redirects may be kept for 31536000 seconds, or 365 days. Errors must be
  // no-store: a cached 404 would go on hiding a picture that is written later.
  struct Case {
    const char* name;
    const char* path;
    int status;
    const char* cacheControl;
  } cases[] = {
      {"a render", "/renders/a.png", 200, "public, max-age=31536000, immutable"},
      {"the folder lists", "/renders/", 200, "public, max-age=31536000, immutable"},
      {"index.html redirect", "/renders/index.html", 301, "public, max-age=31536000, immutable"},
      {"not written yet", "/renders/later.png", 404, "no-store"},
      {"bad range", "/renders/a.png", 416, "no-store"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder w;
    http::Request r = makeRequest("GET", c.path);
    // a.png holds three bytes, so a range from offset 9 lies beyond its end.
    if (c.status == 416) r.headers.set("Range", "bytes=9-");
    renders(w, r);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.sent.get("Cache-Control"), c.cacheControl);
  }
  Recorder listing;
  renders(listing, makeRequest("GET", "/renders/"));
  // The space is escaped in the link but shown as it is in the text.
  EXPECT_EQ(listing.body,
            std::string(kListingHead) + "<a href=\"a.png\">a.png</a>\n<a href=\"b%20c\">b c</a>\n</pre>\n");
  Recorder image;
  renders(image, makeRequest("GET", "/renders/a.png"));
  EXPECT_EQ(image.sent.get("Content-Type"), "image/png");
  EXPECT_EQ(image.body, "png");
}

}  // namespace
}  // namespace pb
