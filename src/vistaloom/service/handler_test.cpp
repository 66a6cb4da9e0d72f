/*
 * Drives the thumbnail request handler in memory, with hand-built requests and no sockets, and
 * checks status, headers and body of what comes back. The fixture makes a small folder tree on
 * disk, two distinguishable emblem images and an empty loader table, which the handler reads
 * through pointers; a test alters these before sending its request. Most tests go through Handle,
 * which also runs the slow part, while two call Begin to look at the split between quick answers
 * and deferred work. The last tests call the decoding, extension, sniffing and Base64 helpers
 * directly.
 */
#include "vistaloom/service/handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "vistaloom/osview/image.h"

namespace service {
namespace {

namespace fs = std::filesystem;

// Goes into both the Services and the default Host header. The two must agree, because a Host
// naming another port is answered 403.
constexpr int kPort = 4711;

// GoogleTest builds a new fixture object for each test, so loaders, emblems and the clientGone_
// flag set in one test do not reach the next.
class Handler : public testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folders;
    // the removal below clears what an earlier run with the same id may have left.
    root_ = fs::path(testing::TempDir()) / ("handler-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "repo/.git");
    fs::create_directories(root_ / "product/.tavix");
    fs::create_directories(root_ / "both/.git");
    fs::create_directories(root_ / "both/.tavix");
    fs::create_directories(root_ / "plain");
    // The two emblems differ in size, 3x3 against 5x5, so their PNG bytes differ and comparing
    // bodies tells which one was served.
    images_.q7DirWithOverlayImg = *osview::EncodePng(osview::Image::Blank(3, 3));
    images_.gitDirWithOverlayImg = *osview::EncodePng(osview::Image::Blank(5, 5));
    // Services holds pointers to the fixture's own members, so a test can still add loaders or
    // clear an emblem after this and the next request sees it.
    services_ = {kPort, &loaders_, &images_};
  }
  void TearDown() override { fs::remove_all(root_); }

  Response Get(const std::string& target, std::map<std::string, std::string> headers = {}) {
    return Send("GET", target, "", std::move(headers));
  }
  // Handle also runs the deferred work on this thread, so the result is the final answer and not
  // the placeholder.
  Response Send(const std::string& method, const std::string& target, const std::string& body,
                std::map<std::string, std::string> headers = {}) {
    return Handle(Build(method, target, body, std::move(headers)), services_);
  }
  Request Build(const std::string& method, const std::string& target, const std::string& body,
                std::map<std::string, std::string> headers = {}) {
    Request request;
    request.method = method;
    request.target = target;
    request.body = body;
    request.headers = std::move(headers);
    // emplace leaves an existing entry alone, so a test that passes its own "host" keeps it; the
    // others get one that passes the loopback check.
    request.headers.emplace("host", "127.0.0.1:" + std::to_string(kPort));
    // The lambda reads the flag through the fixture each time it is called, so flipping
    // clientGone_ also affects requests already built, including copies held by deferred work.
    request.context.clientGone = [this] { return clientGone_; };
    return request;
  }
  // A GET url is unescaped twice, first as part of the query and then as a value of its own, so
  // each slash is escaped twice: "%252F" becomes "%2F" and then "/". Other characters pass
  // unescaped, so a path given here must not contain "%", "+", "&" or "#".
  std::string Url(const std::string& path) {
    std::string encoded;
    for (char c : path) encoded += c == '/' ? std::string("%252F") : std::string(1, c);
    return "/get_thumbnail?url=" + encoded;
  }

  fs::path root_;
  LoaderTable loaders_;
  osview::FolderImages images_;
  Services services_;
  bool clientGone_ = false;
};

// A ".git" folder wins over ".tavix" when both exist, and a symbolic link to a repository counts
// as the repository. isDir=false suppresses the emblem, while the unrecognised value "yes" does
// not. isDir=true cannot turn a plain file into a folder: the disk decides.
TEST_F(Handler, FoldersWithRepositoriesGetTheirEmblem) {
  struct Case {
    std::string path, query;
    const std::string* expected;  // null: the system's picture
  } cases[] = {
      {"repo", "", &images_.gitDirWithOverlayImg},
      {"product", "", &images_.q7DirWithOverlayImg},
      {"both", "", &images_.gitDirWithOverlayImg},
      {"plain", "", nullptr},
      {"repo", "&isDir=false", nullptr},
      {"repo", "&isDir=yes", &images_.gitDirWithOverlayImg},
      {"repo", "&isDir=true", &images_.gitDirWithOverlayImg},
      {"link", "", &images_.gitDirWithOverlayImg},
      {"notes.txt", "", nullptr},
      {"notes.txt", "&isDir=true", nullptr},
  };
  std::ofstream(root_ / "notes.txt") << "not a folder";
  fs::create_directory_symlink(root_ / "repo", root_ / "link");
  for (const Case& c : cases) {
    // c.query is appended after the url value, so it must start with "&" or be empty.
    Response response = Get(Url((root_ / c.path).string()) + c.query);
    SCOPED_TRACE(c.path + c.query);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.Get("Content-Type"), "image/png");
    EXPECT_EQ(response.Get("Cache-Control"), "public, max-age=1800");
    if (c.expected) {
      EXPECT_EQ(response.body, *c.expected);
    } else {
      EXPECT_NE(response.body, images_.gitDirWithOverlayImg);
      EXPECT_TRUE(osview::IsPng(response.body));
    }
  }
}

// An empty emblem counts as absent. The folder with both repositories then falls through to the
// other emblem, but the folder with just ".git" must not borrow it.
TEST_F(Handler, AFolderHoldingBothRepositoriesGetsTheEmblemThatExists) {
  images_.gitDirWithOverlayImg.clear();
  EXPECT_EQ(Get(Url((root_ / "both").string())).body, images_.q7DirWithOverlayImg);
  EXPECT_NE(Get(Url((root_ / "repo").string())).body, images_.q7DirWithOverlayImg);
}

// Covers how a loader is picked and how the content type is settled. A loader that fails hands
// over to its fallback, which brings its own type. An empty type is filled in by sniffing the
// bytes.
TEST_F(Handler, LoadersFallbacksAndTypes) {
  loaders_[".good"] = {"image/x-good", [](const std::string& p, const RequestContext&) {
                         return LoaderResult{"picture of " + p, "", ""};
                       }};
  // An empty picture with an error text stands for a failed load, so the answer is the second
  // function's "<svg/>", sent as image/svg+xml and not as the image/png of the first.
  loaders_[".bad"] = {"image/png",
                      [](const std::string&, const RequestContext&) { return LoaderResult{"", "no picture", ""}; },
                      [](const std::string&) { return std::string("<svg/>"); }, "image/svg+xml"};
  loaders_[".sniffed"] = {"", [](const std::string&, const RequestContext&) {
                            return LoaderResult{*osview::EncodePng(osview::Image::Blank(1, 1)), "", ""};
                          }};
  // The declared type is image/png but the bytes are JPEG, and the answer must say image/jpeg. The
  // ".good" loader shows the other side: its bytes are no known picture, and its declared type
  // stands.
  loaders_[".jpg-in-png"] = {"image/png", [](const std::string&, const RequestContext&) {
                               return LoaderResult{*osview::EncodeJpeg(osview::Image::Blank(8, 8), 90), "", ""};
                             }};
  // The empty key serves paths without an extension. "/a.d/file" lands here because a dot in a
  // folder name does not count.
  loaders_[""] = {"text/x-none", [](const std::string&, const RequestContext&) {
                    return LoaderResult{"no extension", "", ""};
                  }};
  struct Case {
    std::string path, type, bodyStart;
  } cases[] = {
      {"/a/b.good", "image/x-good", "picture of /a/b.good"},
      {"/a/b.bad", "image/svg+xml", "<svg/>"},
      {"/a/b.sniffed", "image/png", "\x89PNG"},
      {"/a/b.jpg-in-png", "image/jpeg", "\xFF\xD8\xFF"},
      {"/a.d/file", "text/x-none", "no extension"},
  };
  for (const Case& c : cases) {
    Response response = Get(Url(c.path));
    SCOPED_TRACE(c.path);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.Get("Content-Type"), c.type);
    EXPECT_EQ(response.body.substr(0, c.bodyStart.size()), c.bodyStart);
  }
  // ".GOOD" finds no loader, so the answer is the system's PNG and not the text the ".good" loader
  // would return.
  Response upper = Get(Url("/a/b.GOOD"));
  EXPECT_TRUE(osview::IsPng(upper.body)) << "extensions match with case";
}

// With format=base64 the response itself becomes plain text, and the loader's type moves into the
// data URL. The 7 bytes of "hello!?" encode to 12 characters, the last two being padding.
TEST_F(Handler, Base64AnswerIsADataUrl) {
  loaders_[".txt"] = {"text/x-test", [](const std::string&, const RequestContext&) {
                        return LoaderResult{"hello!?", "", ""};
                      }};
  Response response = Get(Url("/x.txt") + "&format=base64");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.Get("Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(response.body, "data:text/x-test;base64,aGVsbG8hPw==");
  EXPECT_EQ(response.Get("Cache-Control"), "public, max-age=1800");
}

// Parameter errors are answered with a bare JSON string, routing errors with a {"message": ...}
// object, and both end in a newline. An empty url counts as missing in a GET, but in a POST it
// gets as far as the absolute path check. The url "%25zz" passes the first unescaping as "%zz" and
// fails the second, which is why the error quotes "%zz". "%252Fa%2500b" ends as a path with a NUL
// byte inside and is refused although it starts with a slash.
TEST_F(Handler, RequestErrors) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string answer;
  } cases[] = {
      {"GET", "/get_thumbnail", "", 400, "\"missing url parameter\"\n"},
      {"GET", "/get_thumbnail?url=", "", 400, "\"missing url parameter\"\n"},
      {"GET", "/get_thumbnail?url=%25zz", "", 400, "\"invalid URL escape \\\"%zz\\\"\"\n"},
      {"GET", "/get_thumbnail?url=relative.png", "", 400, "\"url must be an absolute path\"\n"},
      {"GET", "/get_thumbnail?url=%252Fa%2500b", "", 400, "\"url must be an absolute path\"\n"},
      {"POST", "/get_thumbnail", "{\"url\": 5}", 400, "\"\\\"url\\\" must be a string\"\n"},
      {"POST", "/get_thumbnail", "{\"url\": \"\"}", 400, "\"url must be an absolute path\"\n"},
      {"POST", "/get_thumbnail", "{\"maxSize\": 1.5, \"url\": \"/a\"}", 400, "\"\\\"maxSize\\\" must be an integer\"\n"},
      {"PUT", "/get_thumbnail", "", 405, "{\"message\":\"Method Not Allowed\"}\n"},
      {"HEAD", "/get_thumbnail", "", 405, "{\"message\":\"Method Not Allowed\"}\n"},
      {"GET", "/get_thumbnail/", "", 404, "{\"message\":\"Not Found\"}\n"},
      {"GET", "/", "", 404, "{\"message\":\"Not Found\"}\n"},
  };
  for (const Case& c : cases) {
    Response response = Send(c.method, c.target, c.body);
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.answer);
    EXPECT_EQ(response.Get("Content-Type"), "application/json");
  }
  Response broken = Send("POST", "/get_thumbnail", "{not json");
  EXPECT_EQ(broken.status, 400);
  EXPECT_NE(broken.body.find("parse error"), std::string::npos) << broken.body;
}

// The path comes back with its space and plus intact, so a url from a JSON body is not unescaped
// as a GET's is. The format is still taken from the query string of the POST.
TEST_F(Handler, PostTakesItsMembersWithoutRegardToCase) {
  loaders_[".t"] = {"text/x", [](const std::string& p, const RequestContext&) { return LoaderResult{p, "", ""}; }};
  Response response = Send("POST", "/get_thumbnail?format=base64", R"({"URL": "/a b+c.t", "MaxSize": 64, "isdir": true})");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "data:text/x;base64," + Base64("/a b+c.t"));
}

TEST_F(Handler, ClientAlreadyGoneIs408) {
  clientGone_ = true;
  Response response = Get(Url("/a.png"));
  EXPECT_EQ(response.status, 408);
  EXPECT_EQ(response.body, "{\"message\":\"Connection interrupted\"}\n");
}

// Pins which answers Begin gives at once and which it defers. A folder without a repository is
// deferred because its picture has to be made, and so is a missing file, which still ends in 200.
TEST_F(Handler, OnlyAnswersThatMakeAPictureAreLeftForLater) {
  loaders_[".good"] = {"image/x-good", [](const std::string& p, const RequestContext&) {
                         return LoaderResult{"picture of " + p, "", ""};
                       }};
  {
    // The inner scope closes the stream, so the file is completely written before a request reads
    // it.
    std::ofstream photo(root_ / "photo.png", std::ios::binary);
    photo << *osview::EncodePng(osview::Image::Blank(4, 4));
  }
  struct Case {
    std::string name, method, target;
    bool deferred;
    int status;
  } cases[] = {
      {"folder emblem", "GET", Url((root_ / "repo").string()), false, 200},
      {"missing url", "GET", "/get_thumbnail", false, 400},
      {"bad body", "POST", "/get_thumbnail", false, 400},
      {"unknown path", "GET", "/", false, 404},
      {"preflight", "OPTIONS", "/get_thumbnail", false, 204},
      {"loader", "GET", Url("/a/b.good"), true, 200},
      {"loader for a folder's name", "GET", Url((root_ / "repo").string() + "/x.good"), true, 200},
      {"folder without a repository", "GET", Url((root_ / "plain").string()), true, 200},
      {"picture", "GET", Url((root_ / "photo.png").string()), true, 200},
      {"missing file", "GET", Url("/no/such/file.png"), true, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each request carries the body "{", which matters just for the POST, where it is broken JSON
    // and gives 400. The origin is sent each time because the deferred answer replaces the
    // placeholder and must carry the cross-origin headers itself.
    Response begun = Begin(Build(c.method, c.target, "{", {{"origin", "http://localhost:3000"}}), services_);
    EXPECT_EQ(bool(begun.deferred), c.deferred);
    Response done = begun.deferred ? begun.deferred() : begun;
    EXPECT_EQ(done.status, c.status);
    EXPECT_EQ(done.Get("Access-Control-Allow-Origin"), "*") << "cross-origin answers either way";
    EXPECT_FALSE(done.deferred);
  }
}

// The client leaves between Begin and the deferred work. The work has to ask again before it calls
// the loader, hence the count of 0. The request is a temporary that is gone when Begin returns, so
// the deferred work can rely on nothing but its own copies.
TEST_F(Handler, ClientGoneBeforeTheSlowPartRunsIs408) {
  int loads = 0;
  loaders_[".good"] = {"image/x-good", [&loads](const std::string&, const RequestContext&) {
                         ++loads;
                         return LoaderResult{"picture", "", ""};
                       }};
  Response begun = Begin(Build("GET", Url("/a/b.good"), ""), services_);
  ASSERT_TRUE(begun.deferred);
  clientGone_ = true;
  Response done = begun.deferred();
  EXPECT_EQ(done.status, 408);
  EXPECT_EQ(loads, 0);
}

TEST_F(Handler, OnlyLoopbackHostsAndOwnOriginsAreServed) {
  struct Case {
    std::string host, origin;
    int status;
  } cases[] = {
      {"127.0.0.1:4711", "", 200},
      {"localhost:4711", "", 200},
      {"LOCALHOST:4711", "http://localhost:3000", 200},
      {"127.0.0.1:4711", "http://127.0.0.1:5173", 200},
      {"127.0.0.1:4711", "file://", 200},
      {"127.0.0.1:4711", "null", 200},
      {"127.0.0.1:4711", "app://front-end", 200},
      {"evil.example:4711", "", 403},
      {"127.0.0.1:80", "", 403},
      {"127.0.0.1", "", 403},
      {"", "", 403},
      {"127.0.0.1:4711", "https://evil.example", 403},
      {"127.0.0.1:4711", "http://localhost.evil.example", 403},
      {"127.0.0.1:4711", "http://127.0.0.1@evil.example", 403},
  };
  for (const Case& c : cases) {
    Request request;
    request.method = "GET";
    request.target = Url((root_ / "repo").string());
    request.headers["host"] = c.host;
    // An empty origin in the table means the header is not sent, whereas an empty host is sent as
    // an empty header.
    if (!c.origin.empty()) request.headers["origin"] = c.origin;
    Response response = Handle(request, services_);
    EXPECT_EQ(response.status, c.status) << c.host << " " << c.origin;
  }
}

TEST_F(Handler, CrossOriginAnswers) {
  Response simple = Get(Url((root_ / "repo").string()), {{"origin", "http://localhost:3000"}});
  EXPECT_EQ(simple.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(simple.Get("Vary"), "Origin");

  // The preflight answer repeats the requested header names back and sets no
  // Access-Control-Max-Age.
  Response preflight = Send("OPTIONS", "/get_thumbnail", "",
                            {{"origin", "http://localhost:3000"},
                             {"access-control-request-method", "POST"},
                             {"access-control-request-headers", "content-type"}});
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.body, "");
  EXPECT_EQ(preflight.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(preflight.Get("Access-Control-Allow-Methods"), "GET,HEAD,PUT,PATCH,POST,DELETE");
  EXPECT_EQ(preflight.Get("Access-Control-Allow-Headers"), "content-type");
  EXPECT_EQ(preflight.Get("Access-Control-Max-Age"), "");
  int varies = 0;
  // Vary is sent as three separate entries, and Get would return just the first, so they are
  // counted here.
  for (const auto& [name, value] : preflight.headers) varies += name == "Vary";
  EXPECT_EQ(varies, 3);

  // OPTIONS is answered before routing: "/anything" gets 204 where a GET of an unknown path gets
  // 404. Without an Origin no cross-origin permission is given.
  Response noOrigin = Send("OPTIONS", "/anything", "");
  EXPECT_EQ(noOrigin.status, 204);
  EXPECT_EQ(noOrigin.Get("Access-Control-Allow-Origin"), "");
}

// The exception's text goes to the log on stderr, while the client sees just the general message.
// The capture has to start before the request and is collected before the checks.
TEST_F(Handler, FailureInsideIsAnswered500) {
  loaders_[".boom"] = {"", [](const std::string&, const RequestContext&) -> LoaderResult {
                         throw std::runtime_error("loader exploded");
                       }};
  testing::internal::CaptureStderr();
  Response response = Get(Url("/x.boom"));
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.body, "{\"message\":\"Internal Server Error\"}\n");
  EXPECT_NE(log.find("[PANIC RECOVER] loader exploded"), std::string::npos) << log;
}

// The error quotes the escape from its "%" on, at most three characters: "%4" when the text ends
// early, "%G1" without the "x" before it.
TEST(HandlerParts, QueryUnescape) {
  struct Case {
    std::string in, out, error;
  } cases[] = {
      {"%2Fa%2Bb.png", "/a+b.png", ""}, {"a+b", "a b", ""},        {"%7e", "~", ""},
      {"%", "", "invalid URL escape \"%\""}, {"%4", "", "invalid URL escape \"%4\""},
      {"x%G1", "", "invalid URL escape \"%G1\""},
  };
  for (const Case& c : cases) {
    std::string out, error;
    bool ok = QueryUnescape(c.in, &out, &error);
    EXPECT_EQ(ok, c.error.empty()) << c.in;
    // On success the decoded text is compared, on failure the error text; the output of a failed
    // call is not looked at.
    EXPECT_EQ(ok ? out : error, ok ? c.out : c.error) << c.in;
  }
}

// The extension runs from the last dot of the last path component and includes the dot. So ".git"
// is all extension, a trailing dot gives ".", and the dot in "/a.d/b" gives nothing.
TEST(HandlerParts, PathExtension) {
  struct Case {
    const char* path;
    const char* extension;
  } cases[] = {{"/a/b.tar.gz", ".gz"}, {"/a/.git", ".git"}, {"/a/b.", "."}, {"/a.d/b", ""}, {"b.png", ".png"},
               {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(PathExtension(c.path), c.extension) << c.path;
}

TEST(HandlerParts, SniffAndBase64) {
  EXPECT_EQ(SniffContentType("\x89PNG\r\n\x1a\nxxxx"), "image/png");
  EXPECT_EQ(SniffContentType("\xFF\xD8\xFF\xE0"), "image/jpeg");
  EXPECT_EQ(SniffContentType("GIF89a..."), "image/gif");
  EXPECT_EQ(SniffContentType("<?xml version"), "text/xml; charset=utf-8");
  EXPECT_EQ(SniffContentType("  <html>"), "text/html; charset=utf-8");
  EXPECT_EQ(SniffContentType("plain words"), "text/plain; charset=utf-8");
  // The length is passed explicitly because the text starts with a NUL byte, which would otherwise
  // end it at once and leave an empty string.
  EXPECT_EQ(SniffContentType(std::string("\x00\x01\x02\x03", 4)), "application/octet-stream");
  EXPECT_EQ(Base64(""), "");
  // One byte left over gives two padding signs, two bytes give one, and the 6 bytes of "foobar"
  // fill their groups of three and need none. For "f" the bits 01100110 split into 011001 (25,
  // "Z") and 10 filled up to 100000 (32, "g").
  EXPECT_EQ(Base64("f"), "Zg==");
  EXPECT_EQ(Base64("fo"), "Zm8=");
  EXPECT_EQ(Base64("foobar"), "Zm9vYmFy");
}

}  // namespace
}  // namespace service
