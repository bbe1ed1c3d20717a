/*
 * Checks the header value from both ends: the exact JSON text, the date edge cases, the base64url
 * and gzip steps alone, and whole round trips. So that a mistake shared by writer and reader does
 * not go unnoticed, one test hands the header values to a Python script, which needs a shell and
 * python3 on the path. The failure tests tell apart a payload that cannot be encoded, which sends
 * the empty payload, from failed compression, which sends no header. The compression switch is
 * global to the process, so the test that turns it on also turns it off.
 */
#include "VivodivuCoreInternal/HeartbeatsPayload.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "VivodivuCoreInternal/Heartbeat.h"
#include "VivodivuCoreInternal/RIRHeartbeatsPayload.h"
#include "foundation/JSON.h"

namespace {

// An exact multiple of 86400 (19793 days). Round trips compare equal only for midnights, since the
// header keeps no time of day.
constexpr double kPayloadMarch11 = 1710115200;  // 2024-03-11T00:00:00Z
constexpr double kPayloadDay = 86400;

ns::Data payloadBytes(std::string_view s) { return ns::Data(s.begin(), s.end()); }
std::string payloadText(const ns::Data& d) { return std::string(d.begin(), d.end()); }

// Looks at the alphabet only: "=" fails, an empty string passes, and the length is not checked.
bool isBase64URLWithoutPadding(const std::string& s) {
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// An independent reader of header values: re-pad, base64url-decode, gunzip,
// parse; each printed back as one line of compact JSON with sorted keys. One
// interpreter for all of them: starting it is the slow part.
std::vector<std::string> decodeWithPython(const std::vector<std::string>& headers) {
  // The script stands in single quotes for the shell, so it may use only double quotes itself.
  // Python's % gives no negative result here: a length of 6 gives -6 % 4 = 2, so "==" is appended.
  std::string command =
      "python3 -c 'import sys,base64,gzip,json\n"
      "for s in sys.argv[1:]:\n"
      " s+=\"=\"*(-len(s)%4)\n"
      " raw=gzip.decompress(base64.b64decode(s, altchars=b\"-_\", validate=True))\n"
      " print(json.dumps(json.loads(raw), sort_keys=True, separators=(\",\",\":\"), ensure_ascii=False))'";
  for (auto& header : headers) {
    // Checked before the header goes on the command line: this alphabet has no quote or other
    // character that could end the single-quoted argument. Errors come back as a one-element list,
    // so the failed comparison prints the reason.
    if (!isBase64URLWithoutPadding(header)) return {"<not base64url: " + header + ">"};
    command += " '" + header + "'";
  }
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return {"<popen failed>"};
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  // The output is read to its end before this wait; otherwise the script could block on a full
  // pipe. The status is checked before the lines are split, as a script that fails midway may
  // already have printed some.
  int status = pclose(pipe);
  if (status != 0) return {"<python3 failed with status " + std::to_string(status) + ">"};
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Each print() ends its line with a newline, and JSON escapes newlines inside strings, so one
  // line is one header value.
  for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    lines.push_back(out.substr(start, nl - start));
  }
  return lines;
}

TEST(HeartbeatsPayloadTest, JSONForm) {
  EXPECT_EQ(HeartbeatsPayload::emptyPayload().jsonString(), R"({"heartbeats":[],"version":2})");
  // Covers an escaped slash, two days under one agent, and an agent without dates, which keeps its
  // empty array.
  HeartbeatsPayload payload{{{"a/1", {ns::Date{kPayloadMarch11}, ns::Date{kPayloadMarch11 + kPayloadDay}}}, {"b", {}}}, 2};
  EXPECT_EQ(payload.jsonString(),
            R"({"heartbeats":[{"agent":"a\/1","dates":["2024-03-11","2024-03-12"]},{"agent":"b","dates":[]}],"version":2})");
  EXPECT_EQ(HeartbeatsPayload::decode(payload.encode()), payload);
  // Well-formed JSON with one thing wrong in each: no "heartbeats", no "version", no "dates", a
  // month of one digit, a number as a date, and an object in place of the array.
  for (const char* bad : {R"({"version":2})", R"({"heartbeats":[]})", R"({"heartbeats":[{"agent":"a"}],"version":2})",
                          R"({"heartbeats":[{"agent":"a","dates":["2024-3-11"]}],"version":2})",
                          R"({"heartbeats":[{"agent":"a","dates":[1]}],"version":2})",
                          R"({"heartbeats":{},"version":2})"}) {
    EXPECT_THROW(HeartbeatsPayload::decode(*ns::JSON::parse(std::string_view(bad), nullptr)), HeartbeatCodingError)
        << bad;
  }
}

TEST(HeartbeatsPayloadTest, DatesAreTheGMTCalendarDay) {
  struct Case {
    double seconds;
    const char* day;
  };
  const auto& f = HeartbeatsPayload::dateFormatter();
  // The second case is 16200 s after midnight, 04:30 UTC, though still the evening before at
  // UTC-5. The cases at -1 s and -0.5 s check rounding down, and those around year 9999 check that
  // a fifth digit is printed rather than cut.
  for (auto c : std::vector<Case>{{kPayloadMarch11, "2024-03-11"},
                                  {1710131400, "2024-03-11"},  // 2024-03-10T23:30:00-05:00
                                  {kPayloadMarch11 - 1, "2024-03-10"},
                                  {0, "1970-01-01"},
                                  {-0.5, "1969-12-31"},
                                  {951782400, "2000-02-29"},
                                  {253402300799, "9999-12-31"},
                                  {253402300800, "10000-01-01"},
                                  {-62135596800, "0001-01-01"},
                                  {-62135596801, "0001-12-31"}}) {  // 1 BC: the year of the era
    EXPECT_EQ(f.stringFromDate(ns::Date{c.seconds}), c.day) << c.seconds;
  }
  EXPECT_EQ(f.stringFromDate(ns::Date{std::numeric_limits<double>::quiet_NaN()}), "");
  // Far outside any calendar: clamped, never undefined arithmetic.
  EXPECT_EQ(f.stringFromDate(ns::Date{1e300}), f.stringFromDate(ns::Date{1e200}));
  EXPECT_EQ(f.stringFromDate(ns::Date{-1e300}), f.stringFromDate(ns::Date{-1e200}));

  EXPECT_EQ(f.dateFromString("2024-03-11"), ns::Date{kPayloadMarch11});
  EXPECT_EQ(f.dateFromString("2000-02-29"), ns::Date{951782400});
  // The first five have the right shape but name no real day; the others break the shape with a
  // short year, a letter, wrong separators or an extra character.
  for (const char* bad : {"2023-02-29", "2024-13-01", "2024-00-10", "2024-01-32", "0000-01-01", "24-03-11",
                          "2024-03-1x", "2024/03/11", "2024-03-11T"}) {
    EXPECT_EQ(f.dateFromString(bad), std::nullopt) << bad;
  }
}

TEST(HeartbeatsPayloadTest, HeaderValueReadByAnIndependentDecoder) {
  const auto empty = HeartbeatsPayload::emptyPayload().headerValue();
  ASSERT_TRUE(empty);

  // The agents hold a slash, a space, quotes and a non-ASCII letter, the characters whose JSON
  // escaping could go wrong.
  HeartbeatsPayload payload{{{"a/1 lib/2", {ns::Date{kPayloadMarch11}, ns::Date{kPayloadMarch11 + kPayloadDay}}}, {"é \"q\"", {ns::Date{0}}}},
                            2};
  const auto header = payload.headerValue();
  ASSERT_TRUE(header);
  // Python prints "/" unescaped and, with ensure_ascii off, "é" as it is, so the expected text
  // differs from that of jsonString() although the content is the same.
  EXPECT_EQ(decodeWithPython({*empty, *header}),
            (std::vector<std::string>{
                R"({"heartbeats":[],"version":2})",
                R"({"heartbeats":[{"agent":"a/1 lib/2","dates":["2024-03-11","2024-03-12"]},)"
                R"({"agent":"é \"q\"","dates":["1970-01-01"]}],"version":2})"}));
}

TEST(HeartbeatsPayloadTest, HeaderValueUsesOnlyTheURLAlphabetAndComesBack) {
  bool sawReplacedCharacter = false;
  for (int n = 0; n < 60; ++n) {
    HeartbeatsPayload payload;
    // One to seven agents, so that the lengths vary. For n = 8 there are two, "agent-1048" and
    // "agent-1049", both dated 2024-03-19.
    for (int i = 0; i <= n % 7; ++i) {
      payload.userAgentPayloads.push_back({"agent-" + std::to_string(n * 131 + i), {ns::Date{kPayloadMarch11 + n * kPayloadDay}}});
    }
    const auto header = payload.headerValue();
    ASSERT_TRUE(header);
    EXPECT_TRUE(isBase64URLWithoutPadding(*header)) << *header;
    sawReplacedCharacter |= header->find_first_of("-_") != std::string::npos;
    auto zipped = heartbeat_data::dataFromBase64URLEncoded(*header);
    ASSERT_TRUE(zipped);
    // Compares the expanded text rather than the gzip bytes, which depend on the compressor.
    EXPECT_EQ(payloadText(heartbeat_data::unzipped(*zipped)), payload.jsonString());
  }
  EXPECT_TRUE(sawReplacedCharacter);  // the inputs did exercise "+" and "/"
}

TEST(HeartbeatsPayloadTest, AHeaderValueReadsBackAsItsPayload) {
  // Stored dates are UTC midnights, so the days of the header give them back exactly.
  HeartbeatsPayload payload{{{"a/1 lib/2", {ns::Date{kPayloadMarch11}, ns::Date{kPayloadMarch11 + kPayloadDay}}}, {"é \"q\"", {ns::Date{0}}}},
                            2};
  for (const auto& p : {payload, HeartbeatsPayload::emptyPayload()}) {
    EXPECT_EQ(HeartbeatsPayload::fromHeaderValue(*p.headerValue()), p);
  }
  const std::string notGzip = heartbeat_data::base64URLEncodedString(payloadBytes(R"({"heartbeats":[],"version":2})"));
  const std::string notAPayload =
      heartbeat_data::base64URLEncodedString(heartbeat_data::zipped(payloadBytes(R"({"heartbeats":[{"agent":"a"}]})")));
  // Each fails at a different point: characters outside the alphabet, zero bytes to expand, bytes
  // that are not gzip, and valid JSON whose entry has no "dates".
  for (const std::string& bad : {std::string("not base64!"), std::string(""), notGzip, notAPayload}) {
    EXPECT_THROW(HeartbeatsPayload::fromHeaderValue(bad), HeartbeatCodingError) << bad;
  }
}

TEST(HeartbeatsPayloadTest, Base64URL) {
  struct Case {
    const char* text;
    std::optional<std::string> decoded;
  };
  // "-_8" traced: the values 62, 63 and 60 are the bits 111110 111111 111100, which regroup as
  // 11111011 11111111 and two spare zeros, so the bytes are fb ff.
  for (auto& c : std::vector<Case>{{"", ""},
                                   {"QQ", "A"},       // 2 more than a multiple of 4: "==" appended
                                   {"QUI", "AB"},     // 3 more: "=" appended
                                   {"QUJD", "ABC"},   // a multiple of 4: nothing appended
                                   {"QUJDRA", "ABCD"},
                                   {"QQ==", "A"},     // padding already there
                                   {"QQ=", "A"},
                                   {"-_8", "\xfb\xff"},
                                   {"+/8", "\xfb\xff"},  // the standard alphabet is read too
                                   {"Q", std::nullopt},  // 1 more: no whole byte
                                   {"QUJDR", std::nullopt},
                                   {"Q=Q", std::nullopt},
                                   {"QQ==QQ", std::nullopt},
                                   {"QU I", std::nullopt},
                                   {"QU*I", std::nullopt}}) {
    auto decoded = heartbeat_data::dataFromBase64URLEncoded(c.text);
    if (c.decoded) {
      ASSERT_TRUE(decoded) << c.text;
      EXPECT_EQ(payloadText(*decoded), *c.decoded) << c.text;
    } else {
      EXPECT_EQ(decoded, std::nullopt) << c.text;
    }
  }
  EXPECT_EQ(heartbeat_data::base64URLEncodedString(payloadBytes("\xfb\xff")), "-_8");
  EXPECT_EQ(heartbeat_data::base64URLEncodedString(payloadBytes("A")), "QQ");
  EXPECT_EQ(heartbeat_data::base64URLEncodedString(payloadBytes("ABC")), "QUJD");
  EXPECT_EQ(heartbeat_data::base64URLEncodedString({}), "");
}

// The last input is 2 MiB of one repeated byte. It compresses without trouble, so what makes it
// throw is the output limit in unzipped().
TEST(HeartbeatsPayloadTest, ZipFailures) {
  EXPECT_THROW(heartbeat_data::zipped({}), HeartbeatCodingError);
  EXPECT_THROW(heartbeat_data::unzipped({}), HeartbeatCodingError);
  EXPECT_THROW(heartbeat_data::unzipped(payloadBytes("not gzip")), HeartbeatCodingError);
  // More than a header value ever holds.
  EXPECT_THROW(heartbeat_data::unzipped(heartbeat_data::zipped(ns::Data(2u << 20, 'x'))), HeartbeatCodingError);
}

TEST(HeartbeatsPayloadTest, NoHeaderWhenCompressionFails) {
  HeartbeatsPayload payload{{{"a", {ns::Date{kPayloadMarch11}}}}, 2};
  // The checks up to the reset are EXPECT, not ASSERT: an ASSERT that failed would leave the test
  // early, with the switch still on for the tests after it.
  heartbeat_data::setCompressionFailsForTest(true);
  EXPECT_EQ(payload.headerValue(), std::nullopt);
  EXPECT_EQ(RIRHeartbeatsPayload(payload).headerValue(), std::nullopt);
  heartbeat_data::setCompressionFailsForTest(false);
  EXPECT_TRUE(payload.headerValue());
}

TEST(HeartbeatsPayloadTest, AnUnencodablePayloadSendsTheEmptyPayload) {
  // An infinite date makes encode() throw. Compression still works here, so the result is the
  // empty payload's header and not nullopt.
  HeartbeatsPayload payload{{{"a", {ns::Date{std::numeric_limits<double>::infinity()}}}}, 2};
  EXPECT_THROW(payload.jsonString(), HeartbeatCodingError);
  EXPECT_EQ(payload.headerValue(), HeartbeatsPayload::emptyPayload().headerValue());
}

TEST(HeartbeatsPayloadTest, EmptinessAndEquality) {
  // Emptiness depends on the entries alone: version 7 does not matter, and an agent without dates
  // still counts as an entry.
  EXPECT_TRUE((HeartbeatsPayload{{}, 7}.isEmpty()));
  EXPECT_FALSE((HeartbeatsPayload{{{"a", {}}}, 2}.isEmpty()));
  HeartbeatsPayload ab{{{"a", {ns::Date{1}}}, {"b", {ns::Date{2}}}}, 2};
  HeartbeatsPayload ba{{{"b", {ns::Date{2}}}, {"a", {ns::Date{1}}}}, 2};
  // Entries are compared in order, so the same agents in another order make a different payload.
  EXPECT_NE(ab, ba);
  EXPECT_NE(ab, (HeartbeatsPayload{ab.userAgentPayloads, 3}));
  EXPECT_EQ(ab, (HeartbeatsPayload{{{"a", {ns::Date{1}}}, {"b", {ns::Date{2}}}}, 2}));

  RIRHeartbeatsPayload wrapped(HeartbeatsPayload::emptyPayload());
  EXPECT_TRUE(wrapped.isEmpty());
  EXPECT_EQ(wrapped.headerValue(), HeartbeatsPayload::emptyPayload().headerValue());
}

}  // namespace
