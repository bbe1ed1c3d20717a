/*
 * Feeds literal lines to the head reader and checks the step each one returns, then the status,
 * version and fields gathered so far. Redirect targets go through a table against one base URL. A
 * reader carries state from line to line, so the order of the calls within a test is part of what
 * it checks.
 */
#include "network/HTTPResponseHead.h"

#include <gtest/gtest.h>

namespace ns::http {
namespace {

using Step = ResponseHeadReader::Step;

TEST(ResponseHeadReaderTest, StatusLines) {
  struct Case {
    const char* line;
    bool valid;
    std::int64_t status;
  };
  // The reason phrase is optional, with or without the space before it. The refused lines break
  // one rule each, such as too few digits, too many digits, a code below 100 or a version that is
  // not numeric.
  const Case cases[] = {
      {"HTTP/1.1 200 OK\r\n", true, 200},
      {"HTTP/1.0 404 Not Found\r\n", true, 404},
      {"HTTP/1.1 204\r\n", true, 204},
      {"HTTP/2 500 \r\n", true, 500},
      {"HTTP/1.1 20 OK\r\n", false, 0},
      {"HTTP/1.1 2000 OK\r\n", false, 0},
      {"HTTP/1.1 099 Low\r\n", false, 0},
      {"HTTP/1.1 abc\r\n", false, 0},
      {"HTTP/x.y 200 OK\r\n", false, 0},
      {"ICY 200 OK\r\n", false, 0},
      {"\r\n", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // A new reader for each case: one that already had its status line would treat the next as a
    // field line and answer NeedMore.
    ResponseHeadReader reader;
    EXPECT_EQ(reader.feed(c.line), c.valid ? Step::NeedMore : Step::Invalid);
    if (c.valid) EXPECT_EQ(reader.statusCode(), c.status);
  }
}

TEST(ResponseHeadReaderTest, FieldsFoldingInterimHeadsAndTrailers) {
  ResponseHeadReader reader;
  EXPECT_EQ(reader.feed("HTTP/1.1 100 Continue\r\n"), Step::NeedMore);
  // The blank line resets the reader, which is why the 302 line after it is accepted as a status
  // line.
  EXPECT_EQ(reader.feed("\r\n"), Step::Interim);
  EXPECT_EQ(reader.feed("HTTP/1.1 302 Found\r\n"), Step::NeedMore);
  EXPECT_EQ(reader.feed("Location:  /next \r\n"), Step::NeedMore);
  EXPECT_EQ(reader.feed("X-Long: one\r\n"), Step::NeedMore);
  EXPECT_EQ(reader.feed("\t two\r\n"), Step::NeedMore);
  // This line and the next two are dropped without failing the head: one has no colon, one a space
  // in its name, one a control byte in its value.
  EXPECT_EQ(reader.feed("not a field\r\n"), Step::NeedMore);
  EXPECT_EQ(reader.feed("Bad Name: x\r\n"), Step::NeedMore);
  EXPECT_EQ(reader.feed("X-Ctl: a\x01b\r\n"), Step::NeedMore);
  // A field with nothing after the colon is kept, with an empty value.
  EXPECT_EQ(reader.feed("Empty:\r\n"), Step::NeedMore);
  EXPECT_EQ(reader.feed("\r\n"), Step::Complete);
  EXPECT_TRUE(reader.isComplete());
  EXPECT_EQ(reader.statusCode(), 302);
  EXPECT_EQ(reader.version(), "1.1");
  using Fields = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(reader.fields(), (Fields{{"Location", "/next"}, {"X-Long", "one two"}, {"Empty", ""}}));
  EXPECT_EQ(reader.feed("Trailer: ignored\r\n"), Step::Complete);
  EXPECT_EQ(reader.fields().size(), 3u);
}

TEST(ResponseHeadReaderTest, SizeLimits) {
  ResponseHeadReader many;
  many.feed("HTTP/1.1 200 OK\r\n");
  Step step = Step::NeedMore;
  // Allows one line more than kMaxFields, so the last would find the list full; the loop stops at
  // the first step that is not NeedMore.
  for (std::size_t i = 0; i <= ResponseHeadReader::kMaxFields && step == Step::NeedMore; ++i) {
    step = many.feed("X-F: v\r\n");
  }
  EXPECT_EQ(step, Step::Invalid);

  ResponseHeadReader large;
  large.feed("HTTP/1.1 200 OK\r\n");
  const std::string line = "X-Big: " + std::string(100000, 'v') + "\r\n";
  step = Step::NeedMore;
  // Each line is 100009 bytes (7 + 100000 + 2), so four of them come to 400036 and the byte limit
  // has to refuse one on the way.
  for (int i = 0; i < 4 && step == Step::NeedMore; ++i) step = large.feed(line);
  EXPECT_EQ(step, Step::Invalid);
}

TEST(ResolveLocationTest, Table) {
  const URL base = *URL::URLWithString("http://127.0.0.1:8080/a/b?q=1");
  struct Case {
    std::string location;
    std::optional<std::string> resolved;
  };
  // "../up" climbs from /a/ to the root, "?page=2" keeps the path and replaces the query, and
  // "//localhost:9/x" takes only the scheme from the base.
  const Case cases[] = {
      {"/target", "http://127.0.0.1:8080/target"},
      {"next", "http://127.0.0.1:8080/a/next"},
      {"../up", "http://127.0.0.1:8080/up"},
      {"?page=2", "http://127.0.0.1:8080/a/b?page=2"},
      {"//localhost:9/x", "http://localhost:9/x"},
      {"https://localhost/secure", "https://localhost/secure"},
      {"  /spaced  ", "http://127.0.0.1:8080/spaced"},
      {"ftp://127.0.0.1/file", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"", std::nullopt},
      {"/with space", "http://127.0.0.1:8080/with%20space"},
      {"/ctl\x01", std::nullopt},
      {"/" + std::string(9000, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    // Cut to 40 characters so that the 9001-character case does not flood a failure message.
    SCOPED_TRACE(c.location.substr(0, 40));
    auto resolved = resolveLocation(base, c.location);
    EXPECT_EQ(resolved ? std::optional(resolved->absoluteString()) : std::nullopt, c.resolved);
  }
}

}  // namespace
}  // namespace ns::http
