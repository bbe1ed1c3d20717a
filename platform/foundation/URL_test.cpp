/*
 * Checks which texts parse as URLs, how the accepted ones split into parts, and that a path turned
 * into a file URL decodes back to the same path. Refused texts are expected to give no value at
 * all, not a URL with empty parts.
 */
#include "foundation/URL.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

TEST(URLTest, ParsesOrRefuses) {
  struct Case {
    const char* text;
    bool valid;
    const char* scheme;
    const char* host;
  };
  const Case cases[] = {
      {"", false, "", ""},
      {"https://example.com/a?b=c#d", true, "https", "example.com"},
      {"HTTPS://Example.com", true, "https", "Example.com"},
      {"mailto:someone@example.com", true, "mailto", ""},
      {"file:///tmp/x%20y", true, "file", ""},
      {"relative/path", true, "", ""},
      {"http://[::1]:8080/", true, "http", "::1"},
      {"has space", false, "", ""},
      {"http://example.com/ä", false, "", ""},
      {"http://example.com/%zz", false, "", ""},
      {"http://example.com/%4", false, "", ""},
      {"1http://x", false, "", ""},
      {"http://host:99999/", false, "", ""},
      {"http://host:12a/", false, "", ""},
      {"a<b", false, "", ""},
  };
  for (const auto& c : cases) {
    auto url = ns::URL::URLWithString(c.text);
    EXPECT_EQ(url.has_value(), c.valid) << c.text;
    if (url && c.valid) {
      EXPECT_EQ(url->scheme(), c.scheme) << c.text;
      EXPECT_EQ(url->host(), c.host) << c.text;
      // The text itself is kept as given, upper-case scheme included.
      EXPECT_EQ(url->absoluteString(), c.text);
    }
  }
}

TEST(URLTest, PartsAndFileURLs) {
  auto url = ns::URL::URLWithString("http://u:p@h.example:81/p%20q?x=1#f");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->port(), 81);
  EXPECT_EQ(url->path(), "/p q");
  EXPECT_EQ(url->query(), "x=1");
  EXPECT_EQ(url->fragment(), "f");
  auto file = ns::URL::fileURLWithPath("/tmp/a b#c");
  // The "#" must come out as "%23", or "c" would be parsed as a fragment and lost from the path.
  EXPECT_EQ(file.absoluteString(), "file:///tmp/a%20b%23c");
  EXPECT_TRUE(file.isFileURL());
  EXPECT_EQ(file.path(), "/tmp/a b#c");
  auto relative = ns::URL::fileURLWithPath("a/b.txt");
  EXPECT_EQ(relative.host(), "");
  // The expected value depends on the folder the test runs in, so it is worked out here.
  EXPECT_EQ(relative.path(), std::filesystem::current_path().string() + "/a/b.txt");
}

}  // namespace
