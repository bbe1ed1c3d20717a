/*
 * Exercises gzip compression and expansion against zlib itself, the system gzip tool and
 * hand-damaged streams. Helpers build repeatable input (pseudo-random, text-like, zeros) and
 * reference streams made by direct zlib calls, so the library is not checked only against itself.
 * The tests then cover round trips, reuse of pooled compression state across threads, error codes
 * with their user info, and the input and output size limits. Error values start as a sentinel
 * where a test must tell "nothing written" from "written". The system gzip tests need a shell with
 * gzip on its path.
 */
#include "RarureUtilities/DUVGzip.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/TestHome.h"

namespace {

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define DUV_UNDER_TSAN 1
#endif
#endif

// Tens of megabytes cost seconds under ThreadSanitizer and hold no threads to
// check; the AddressSanitizer run covers them.
#ifdef DUV_UNDER_TSAN
#define SKIP_LARGE_BUFFERS_UNDER_TSAN() GTEST_SKIP() << "large buffers: covered by the AddressSanitizer run"
#else
// Expands to an expression so that the semicolon after the macro still ends a statement. The other
// form returns from the enclosing function, so it belongs directly in a test body, ahead of the
// costly work.
#define SKIP_LARGE_BUFFERS_UNDER_TSAN() (void)0
#endif

ns::Data bytes(std::string_view s) { return ns::Data(s.begin(), s.end()); }

// xorshift64: cheap enough to fill megabytes even in sanitizer builds.
struct Bits {
  // Must not be zero: shifts and XORs of zero give zero, and the sequence would never leave it.
  std::uint64_t state;
  std::uint64_t next() {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  }
};

ns::Data randomBytes(std::size_t n, unsigned seed) {
  // Adding 1 keeps seed 0 from producing the zero state. The same seed gives the same bytes on
  // every run, so failures repeat.
  Bits bits{0x9E3779B97F4A7C15ull * (seed + 1)};
  ns::Data d(n);
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t w = bits.next();
    // The last word is cut to what is left: for n = 1025 the final step has i = 1024 and copies
    // one byte.
    std::memcpy(d.data() + i, &w, std::min<std::size_t>(8, n - i));
  }
  return d;
}

// Text-like data: compresses well but is not one repeated byte.
ns::Data textBytes(std::size_t n) {
  static const std::string words[] = {"tunnel ", "event ", "bundle ", "upload ", "session ", "value "};
  std::string text;
  // The loop may overshoot n by less than one word, and the longest word has 8 characters, so 16
  // spare bytes avoid a reallocation.
  text.reserve(n + 16);
  Bits bits{7};
  while (text.size() < n) text += words[bits.next() % std::size(words)];
  text.resize(n);
  return ns::Data(text.begin(), text.end());
}

ns::Data zlibWrapped(const ns::Data& plain) {
  uLongf size = compressBound(static_cast<uLong>(plain.size()));
  // compressBound gives the worst-case size. compress2 reads size as the room available and
  // overwrites it with the bytes written, hence the resize afterwards.
  ns::Data out(size);
  EXPECT_EQ(compress2(out.data(), &size, plain.data(), static_cast<uLong>(plain.size()), 6), Z_OK);
  out.resize(size);
  return out;
}

void writeFile(const std::string& path, const ns::Data& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

ns::Data readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return ns::Data(std::istreambuf_iterator<char>(f), {});
}

// A fatal assertion leaves only this helper, so the calling test carries on after a failed command
// and reports its own mismatch too.
void run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// An error value that no call of the library produces, to see whether a call wrote one.
ns::Error untouched() { return ns::Error("untouched", -1); }

std::int64_t zlibStatus(const ns::Error& e) { return e.userInfo.at(DUVNSDataZlibErrorKey).asInteger(); }

// A gzip stream whose expansion is `size` zero bytes, made without holding the expansion in memory.
ns::Data gzipOfZeros(std::size_t size) {
  // Window bits 31 are 15 + 16, the gzip wrapper. Input is fed from one 64 KiB block of zeros used
  // again and again, so memory use follows the compressed size and not the expanded one.
  z_stream s{};
  // Run-length matching only: quick to make, and still about 1000 to 1.
  EXPECT_EQ(deflateInit2(&s, 9, Z_DEFLATED, 31, 9, Z_RLE), Z_OK);
  static const Bytef zeros[1 << 16] = {};
  ns::Data out;
  Bytef buf[1 << 14];
  std::size_t left = size;
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    const std::size_t n = std::min(left, sizeof zeros);
    s.next_in = const_cast<Bytef*>(zeros);
    s.avail_in = static_cast<uInt>(n);
    left -= n;
    // The last block must carry Z_FINISH, or the stream gets no end. For size 100000 the first
    // pass feeds 65536 bytes with Z_NO_FLUSH, the second feeds 34464 and finishes.
    const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    // A full output buffer means zlib may hold more output, so it is drained before next_in is set
    // again; moving on earlier would drop unread input. Once finishing, the loop runs until zlib
    // reports the end.
    do {
      s.next_out = buf;
      s.avail_out = sizeof buf;
      status = deflate(&s, flush);
      out.insert(out.end(), buf, buf + (sizeof buf - s.avail_out));
    } while (s.avail_out == 0 || (flush == Z_FINISH && status != Z_STREAM_END));
  }
  deflateEnd(&s);
  return out;
}

TEST(DUVGzip, EmptyInputGivesNothingAndNoError) {
  // The sentinel shows that neither call touches the caller's error: a default error could not be
  // told from one that was reset.
  ns::Error error = untouched();
  EXPECT_EQ(duv_dataByGzippingData({}, &error), std::nullopt);
  EXPECT_EQ(error, untouched());
  EXPECT_EQ(duv_dataByInflatingGzippedData({}, &error), std::nullopt);
  EXPECT_EQ(error, untouched());
}

TEST(DUVGzip, SmallInputHasTheGzipMagicAndComesBack) {
  auto zipped = duv_dataByGzippingData(bytes("abc"));
  ASSERT_TRUE(zipped);
  ASSERT_GE(zipped->size(), 2u);
  // 1F 8B are the two identification bytes of a gzip header; a zlib wrapper would not start with
  // them.
  EXPECT_EQ((*zipped)[0], 0x1F);
  EXPECT_EQ((*zipped)[1], 0x8B);
  EXPECT_EQ(duv_dataByInflatingGzippedData(*zipped), bytes("abc"));
}

TEST(DUVGzip, RoundTripsFromOneByteToTenMegabytes) {
  SKIP_LARGE_BUFFERS_UNDER_TSAN();
  struct Case {
    const char* name;
    ns::Data data;
  };
  // The sizes around 1024 probe an edge at a round buffer size. The 10 MB random body hardly
  // shrinks, so compression must empty its 16 KiB output buffer hundreds of times.
  const Case cases[] = {
      {"1 B", bytes("x")},
      {"1023 B random", randomBytes(1023, 1)},
      {"1024 B random", randomBytes(1024, 2)},
      {"1025 B random", randomBytes(1025, 3)},
      {"100 KB text", textBytes(100 * 1024)},
      {"100 KB random", randomBytes(100 * 1024, 4)},
      {"10 MB text", textBytes(10 * 1024 * 1024)},
      {"10 MB random", randomBytes(10 * 1024 * 1024, 5)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ns::Error error;
    auto zipped = duv_dataByGzippingData(c.data, &error);
    // Fatal, because the next call dereferences the result.
    ASSERT_TRUE(zipped) << error.description();
    auto back = duv_dataByInflatingGzippedData(*zipped, &error);
    ASSERT_TRUE(back) << error.description();
    EXPECT_TRUE(*back == c.data);
  }
}

// What a fresh deflate stream at the default level writes for `plain`, as gzip.
ns::Data freshGzip(const ns::Data& plain) {
  z_stream stream{};
  // These parameters must stay equal to those in DeflaterPool::take; another level, window or
  // memory setting could change the bytes and break the comparison.
  EXPECT_EQ(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // deflateBound needs the initialised stream, since the bound depends on its settings and
  // wrapper. With that much room a single Z_FINISH call reaches the end.
  ns::Data out(deflateBound(&stream, static_cast<uLong>(plain.size())));
  stream.next_in = const_cast<Bytef*>(plain.data());
  stream.avail_in = static_cast<uInt>(plain.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

// Compression state is kept between bodies: each body still gets the bytes of
// a fresh stream, whatever came before it on this thread or on others.
TEST(DUVGzip, EachBodyGetsTheBytesOfAFreshStream) {
  // Text, random and tiny bodies alternate, so a reused state follows input unlike its own;
  // leftover window or hash contents would show up as different bytes.
  const std::vector<ns::Data> bodies = {textBytes(40 * 1024), bytes("x"), randomBytes(1024, 9), textBytes(1024),
                                        randomBytes(20 * 1024, 10), textBytes(3)};
  std::vector<ns::Data> expected;
  for (const auto& body : bodies) expected.push_back(freshGzip(body));
  // The second round lets the first body also run on a state that has already been used, here
  // right after the 3-byte text.
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(duv_dataByGzippingData(bodies[i]), expected[i]) << i;
  }
  // More threads at once than states are kept.
  std::vector<std::thread> threads;
  // Threads only count mismatches, and the one expectation runs after the join, which keeps the
  // assertion on the main thread.
  std::atomic<int> mismatches{0};
  for (int t = 0; t < 8; ++t) {
    // t is copied because the loop goes on changing it; the vectors and the counter are captured
    // by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int k = 0; k < 6; ++k) {
        // Each thread starts at a different body and wraps around: t = 7 and k = 5 give 12 % 6 =
        // 0. Different bodies are thus compressed at the same time.
        std::size_t i = static_cast<std::size_t>(t + k) % bodies.size();
        if (duv_dataByGzippingData(bodies[i]) != expected[i]) ++mismatches;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST(DUVGzip, OutputReadsWithTheSystemGzip) {
  testsupport::TempDir dir;
  const auto plain = textBytes(300 * 1024);
  auto zipped = duv_dataByGzippingData(plain);
  ASSERT_TRUE(zipped);
  writeFile(dir.path() + "/ours.gz", *zipped);
  // With -c the tool writes to standard output, so the shell chooses the output name; the quotes
  // keep a path with spaces in one piece.
  run("gzip -dc '" + dir.path() + "/ours.gz' > '" + dir.path() + "/ours'");
  EXPECT_TRUE(readFile(dir.path() + "/ours") == plain);
}

TEST(DUVGzip, InflatesSystemGzipOutputAndZlibWrappedData) {
  testsupport::TempDir dir;
  const auto plain = textBytes(200 * 1024);
  writeFile(dir.path() + "/plain", plain);
  run("gzip -c '" + dir.path() + "/plain' > '" + dir.path() + "/plain.gz'");
  // An empty optional compares unequal to the plain bytes, so a failed expansion fails the
  // expectation without being dereferenced.
  EXPECT_TRUE(duv_dataByInflatingGzippedData(readFile(dir.path() + "/plain.gz")) == plain);

  ns::Error error;
  auto fromZlib = duv_dataByInflatingGzippedData(zlibWrapped(plain), &error);
  ASSERT_TRUE(fromZlib) << error.description();
  EXPECT_TRUE(*fromZlib == plain);
}

TEST(DUVGzip, InflateErrors) {
  const auto plain = textBytes(5000);
  const auto zipped = *duv_dataByGzippingData(plain);

  // Half of the stream is a valid start with no end. The first inflate call uses up the input and
  // returns Z_OK; the next can make no progress and returns Z_BUF_ERROR, for which zlib sets no
  // message.
  ns::Data truncated(zipped.begin(), zipped.begin() + static_cast<std::ptrdiff_t>(zipped.size() / 2));
  ns::Data trailing = zipped;
  trailing.insert(trailing.end(), {'t', 'a', 'i', 'l'});
  ns::Data twoMembers = zipped;
  const auto second = *duv_dataByGzippingData(bytes("second member"));
  twoMembers.insert(twoMembers.end(), second.begin(), second.end());
  ns::Data corrupt = zipped;
  // XOR with a non-zero mask is certain to change a byte, whatever the compressor wrote there. The
  // middle of the stream lies past the header, so the damage hits the compressed body.
  corrupt[zipped.size() / 2] ^= 0xFF;
  corrupt[zipped.size() / 2 + 1] ^= 0x55;

  struct Case {
    const char* name;
    ns::Data input;
    std::int64_t code;
    std::int64_t zlibStatus;  // 0: not a zlib failure
    std::int64_t remaining;   // for 1026
    bool hasMessage;
  };
  // In the last two rows the first member expands fully and the call still fails: the result is
  // dropped and the count of unread bytes reported, 4 for "tail" and the whole second member for
  // the other.
  const Case cases[] = {
      {"plain text", bytes("this is not compressed at all"), 1025, Z_DATA_ERROR, 0, true},
      {"truncated stream", truncated, 1025, Z_BUF_ERROR, 0, false},
      {"corrupted body", corrupt, 1025, Z_DATA_ERROR, 0, true},
      {"extra bytes after the end", trailing, 1026, 0, 4, false},
      {"second gzip member", twoMembers, 1026, 0, static_cast<std::int64_t>(second.size()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ns::Error error;
    EXPECT_EQ(duv_dataByInflatingGzippedData(c.input, &error), std::nullopt);
    // The literal is spelled out so that a change to the constant's text fails here.
    EXPECT_EQ(error.domain, "com.rarure.DUVNSDataZlibErrorDomain");
    EXPECT_EQ(error.code, c.code);
    if (c.code == 1025) {
      EXPECT_EQ(zlibStatus(error), c.zlibStatus);
      EXPECT_EQ(error.userInfo.contains(ns::NSLocalizedDescriptionKey), c.hasMessage);
    } else {
      EXPECT_EQ(error.userInfo.at(DUVNSDataZlibRemainingBytesKey).asInteger(), c.remaining);
    }
    // Without an out-parameter the result is the same.
    EXPECT_EQ(duv_dataByInflatingGzippedData(c.input), std::nullopt);
  }
}

TEST(DUVGzip, PlainTextErrorCarriesZlibsMessage) {
  ns::Error error;
  EXPECT_EQ(duv_dataByInflatingGzippedData(bytes("hello, world"), &error), std::nullopt);
  // With automatic detection, bytes that are not the gzip magic are checked as a zlib header,
  // whose first two bytes must form a multiple of 31. "he" is 0x6865 = 26725, which leaves 3.
  EXPECT_EQ(error.localizedDescription(), "incorrect header check");
}

TEST(DUVGzip, PresetDictionaryStreamIsAZlibFailure) {
  z_stream s{};
  ASSERT_EQ(deflateInit(&s, 6), Z_OK);
  const Bytef dict[] = "dictionary";
  // The dictionary includes the terminating null, 11 bytes in all. Setting it before the first
  // deflate call marks the zlib header as needing a dictionary.
  ASSERT_EQ(deflateSetDictionary(&s, dict, sizeof dict), Z_OK);
  auto plain = bytes("dictionary dictionary");
  ns::Data out(256);
  s.next_in = plain.data();
  s.avail_in = static_cast<uInt>(plain.size());
  s.next_out = out.data();
  s.avail_out = static_cast<uInt>(out.size());
  ASSERT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);

  ns::Error error;
  EXPECT_EQ(duv_dataByInflatingGzippedData(out, &error), std::nullopt);
  EXPECT_EQ(error.code, 1025);
  // Z_NEED_DICT is a positive status and not one of zlib's negative errors. The inflate loop
  // accepts only Z_OK and Z_STREAM_END, so it ends up as code 1025.
  EXPECT_EQ(zlibStatus(error), Z_NEED_DICT);
}

TEST(DUVGzip, InputBeyondThirtyTwoBitsIsRefusedBothWays) {
  // Address space only: the pages are never touched, so nothing is committed.
  const std::size_t size = std::size_t{1} << 32;
  // 2^32 is one more than the largest 32-bit length, 4294967295. Both functions compare the size
  // before reading any byte, so a read-only mapping without reserved swap is enough.
  void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  std::span<const std::uint8_t> huge(static_cast<const std::uint8_t*>(p), size);
  ns::Error error;
  EXPECT_EQ(duv_dataByGzippingData(huge, &error), std::nullopt);
  EXPECT_EQ(error, ns::Error(DUVNSDataZlibErrorDomain, 1024));
  // Reset so that the second check cannot pass on the error left by compression.
  error = untouched();
  EXPECT_EQ(duv_dataByInflatingGzippedData(huge, &error), std::nullopt);
  EXPECT_EQ(error, ns::Error(DUVNSDataZlibErrorDomain, 1024));
  // Must come after the last use of the span, which only points into the mapping.
  munmap(p, size);
}

TEST(DUVGzip, OutputCapRejectsABombAndAllowsExactlyTheLimit) {
  SKIP_LARGE_BUFFERS_UNDER_TSAN();
  // About 100 KB that would expand to well past the default limit.
  const auto bomb = gzipOfZeros(kDUVGzipDefaultInflateLimit + 1024 * 1024);
  // Confirms that the input really is small, so the refusal below comes from the size of the
  // output.
  ASSERT_LT(bomb.size(), 1024u * 1024);
  ns::Error error;
  EXPECT_EQ(duv_dataByInflatingGzippedData(bomb, &error), std::nullopt);
  EXPECT_EQ(error.code, 1027);
  EXPECT_EQ(error.userInfo.at(DUVNSDataZlibOutputLimitKey).asInteger(),
            static_cast<std::int64_t>(kDUVGzipDefaultInflateLimit));

  const auto tenK = gzipOfZeros(10000);
  // The buffer may grow to limit + 1 = 10001 bytes. The output fills 10000 of them, which is not
  // over the limit, so the call succeeds.
  auto exact = duv_dataByInflatingGzippedData(tenK, &error, 10000);
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->size(), 10000u);
  // Here the buffer stops at 10000 bytes and the output fills it, one byte over the limit of 9999;
  // that extra byte is how the excess is noticed.
  EXPECT_EQ(duv_dataByInflatingGzippedData(tenK, &error, 9999), std::nullopt);
  EXPECT_EQ(error.code, 1027);
}

}  // namespace
