/*
 * Checks the error factories of RIRInstallationsErrorUtil and the HTTP error object that some of
 * those errors carry. Errors are built from fixed inputs, then compared on domain, code, whole
 * reason text and underlying error, so one changed space in a message fails a test. Replies are
 * made in memory by a small helper, and one test sends an HTTP error through the keyed archiver
 * and back. The coding class registered there stays registered for the process; otherwise the
 * tests share no state and may run in any order.
 */
#include "VivodivuInstallations/RIRInstallationsErrorUtil.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "VivodivuInstallations/InstallationsTestSupport.h"
#include "VivodivuInstallations/RIRInstallationsHTTPError.h"
#include "foundation/KeyedArchiver.h"
#include "network/URLResponse.h"

namespace {

using installations_test::reasonOf;
using installations_test::settle;

// The parsed URL is dereferenced unchecked, so `url` must be text that parses. The archiving test
// relies on the mixed-case header name here, which it looks up in lower case.
std::shared_ptr<ns::HTTPURLResponse> response(std::int64_t status, const std::string& url = "https://vis.example/v1/x") {
  return std::make_shared<ns::HTTPURLResponse>(*ns::URL::URLWithString(url), status, "HTTP/1.1",
                                               std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}});
}

// Copies the characters without a terminator, so "x" becomes one byte.
ns::Data bytes(const std::string& text) { return ns::Data(text.begin(), text.end()); }

TEST(RIRInstallationsErrorUtilTest, FactoriesGiveTheirCodeAndReason) {
  // The description is set because the last row of the table expects it inside the fallback
  // reason.
  const ns::Error session("NSURLErrorDomain", -1004, {{ns::NSLocalizedDescriptionKey, "Could not connect to the server."}});
  // An empty `underlying` asserts that the error carries none; it does not skip the check.
  struct Case {
    ns::Error error;
    std::int64_t code;
    std::string reason;
    std::optional<ns::Error> underlying;
  };
  // The two JSONSerializationError rows expect the same reason with and without a cause, so a
  // cause shows only underneath. networkErrorWithError shares code 2 with the back-off wait, so
  // the code alone cannot tell these two apart.
  const std::vector<Case> cases = {
      {RIRInstallationsErrorUtil::keychainErrorWithFunction("SecItemDelete", -25293), 1, "SecItemDelete (-25293)", {}},
      {RIRInstallationsErrorUtil::installationItemNotFoundForAppID("1:1:ios:a", "app"), 0,
       "Installation for appID 1:1:ios:a appName app not found", {}},
      {RIRInstallationsErrorUtil::corruptedIIDTokenData(), 0,
       "IID token data stored in Keychain is corrupted or in an incompatible format.", {}},
      {RIRInstallationsErrorUtil::JSONSerializationError(session), 0, "Failed to serialize JSON data.", session},
      {RIRInstallationsErrorUtil::JSONSerializationError(std::nullopt), 0, "Failed to serialize JSON data.", {}},
      {RIRInstallationsErrorUtil::VIDRegistrationErrorWithResponseMissingField("refreshToken"), 0,
       "A required response field with name refreshToken is missing", {}},
      {RIRInstallationsErrorUtil::backoffIntervalWaitError(), 2, "Too many server requests.", {}},
      {RIRInstallationsErrorUtil::networkErrorWithError(session), 2, "Network connection error.", session},
      {RIRInstallationsErrorUtil::keyedArchiverErrorWithError(session), 0, "NSKeyedArchiver error.", session},
      {RIRInstallationsErrorUtil::keyedArchiverErrorWithException(ns::Exception("NSInvalidArchiveOperationException", "bad")),
       0, "NSKeyedArchiver exception with name: NSInvalidArchiveOperationException, reason: bad, userInfo: {}", {}},
      {RIRInstallationsErrorUtil::installationsErrorWithCode(1, std::nullopt, session), 1,
       "Underlying error: Could not connect to the server.", session},
  };
  for (const auto& c : cases) {
    // Names the failing row in the test output, since the loop runs the same expectations for
    // each.
    SCOPED_TRACE(c.reason);
    // Spelled out instead of using the constant, so a change to the constant's value fails here.
    EXPECT_EQ(c.error.domain, "com.vivodivu.installations");
    EXPECT_EQ(c.error.code, c.code);
    EXPECT_EQ(reasonOf(c.error), c.reason);
    EXPECT_EQ(c.error.underlyingError(), c.underlying);
  }
}

// Two replies with different statuses give errors with the same domain and code, so the status has
// to be read from the object carried in the details.
TEST(RIRInstallationsErrorUtilTest, HTTPErrorsKeepResponseAndBodyAndAreToldApartOnlyByStatus) {
  const ns::Error e500 = RIRInstallationsErrorUtil::APIErrorWithHTTPResponse(response(500), bytes("{\"error\":1}"));
  const ns::Error e404 = RIRInstallationsErrorUtil::APIErrorWithHTTPResponse(response(404), ns::Data{});
  EXPECT_EQ(e500.domain, kVivodivuInstallationsErrorDomain);
  EXPECT_EQ(e500.code, 0);
  EXPECT_EQ(e404.code, 0);
  EXPECT_TRUE(RIRInstallationsErrorUtil::isAPIError(e500, 500));
  EXPECT_FALSE(RIRInstallationsErrorUtil::isAPIError(e500, 404));
  EXPECT_TRUE(RIRInstallationsErrorUtil::isAPIError(e404, 404));
  EXPECT_EQ(reasonOf(e500),
            "The server responded with an error: \n - URL: https://vis.example/v1/x \n - HTTP status code: 500 \n"
            " - Response body: {\"error\":1}");
  auto kept = RIRInstallationsHTTPError::fromError(e500);
  // Stops the test on null, because the next lines dereference the pointer.
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->HTTPResponse()->statusCode(), 500);
  EXPECT_EQ(kept->data(), bytes("{\"error\":1}"));

  // Its description names the reply (and ends: the error holds the HTTP error object).
  EXPECT_NE(e500.description().find("<RIRInstallationsHTTPError URL: https://vis.example/v1/x, status: 500>"),
            std::string::npos)
      << e500.description();

  // Another class of error with the same code is no API error.
  EXPECT_FALSE(RIRInstallationsErrorUtil::isAPIError(ns::Error("NSURLErrorDomain", 404), 404));
  // Domain and code both match the question asked, yet the details hold no HTTP error. isAPIError
  // must therefore look at the carried object and not at the code.
  EXPECT_FALSE(RIRInstallationsErrorUtil::isAPIError(ns::Error(kVivodivuInstallationsErrorDomain, 404), 404));
}

// The byte 0xff cannot occur in UTF-8, so the body has no text form. The reason then shows
// "(null)", and the status can still be matched.
TEST(RIRInstallationsErrorUtilTest, HTTPErrorWithBodyThatIsNotUTF8StillBuilds) {
  const ns::Error e = RIRInstallationsErrorUtil::APIErrorWithHTTPResponse(response(503), ns::Data{0xff, 0xfe, 0x00});
  EXPECT_EQ(reasonOf(e),
            "The server responded with an error: \n - URL: https://vis.example/v1/x \n - HTTP status code: 503 \n"
            " - Response body: (null)");
  EXPECT_TRUE(RIRInstallationsErrorUtil::isAPIError(e, 503));
}

TEST(RIRInstallationsErrorUtilTest, HTTPErrorArchivesAndNeedsItsResponseToDecode) {
  // Must come before decoding, which asks for the class by its name.
  RIRInstallationsHTTPError::registerCodingClass();
  auto original = std::make_shared<RIRInstallationsHTTPError>(response(429), bytes("slow down"));
  ns::Error error;
  auto archive = ns::KeyedArchiver::archivedDataWithRootObject(ns::Value(original), &error);
  ASSERT_TRUE(archive) << error.description();
  auto decoded = ns::KeyedUnarchiver::unarchivedObjectOfClass("RIRInstallationsHTTPError", *archive, &error)
                     .ifObject<RIRInstallationsHTTPError>();
  ASSERT_TRUE(decoded) << error.description();
  EXPECT_EQ(decoded->HTTPResponse()->statusCode(), 429);
  EXPECT_EQ(decoded->HTTPResponse()->url().absoluteString(), "https://vis.example/v1/x");
  // The header was stored as "Content-Type", so this shows both that header lines survive the
  // archive and that lookup ignores case.
  EXPECT_EQ(decoded->HTTPResponse()->valueForHTTPHeaderField("content-type"), "application/json");
  EXPECT_EQ(decoded->data(), bytes("slow down"));
  // The archive holds no reason text. It is built anew from the decoded URL, status and body, so
  // equality here covers all three together.
  EXPECT_EQ(reasonOf(decoded->error()), reasonOf(original->error()));

  // Without a response the encoder writes just the body. Archiving therefore succeeds, and it is
  // decoding that refuses.
  auto withoutResponse = std::make_shared<RIRInstallationsHTTPError>(nullptr, bytes("x"));
  archive = ns::KeyedArchiver::archivedDataWithRootObject(ns::Value(withoutResponse), &error);
  ASSERT_TRUE(archive);
  EXPECT_TRUE(ns::KeyedUnarchiver::unarchivedObjectOfClass("RIRInstallationsHTTPError", *archive, &error).isNull());
}

TEST(RIRInstallationsErrorUtilTest, PublicDomainErrorKeepsOwnErrorsAndWrapsOthersAsCodeZero) {
  const ns::Error own = RIRInstallationsErrorUtil::backoffIntervalWaitError();
  // Wrapping an error that is already in this domain would hide its code 2 behind code 0.
  EXPECT_EQ(RIRInstallationsErrorUtil::publicDomainErrorWithError(own), own);

  // A transport failure reaches callers as code 0 with the session error underneath.
  const ns::Error session("NSURLErrorDomain", -1004);
  const ns::Error wrapped = RIRInstallationsErrorUtil::publicDomainErrorWithError(session);
  EXPECT_EQ(wrapped.domain, kVivodivuInstallationsErrorDomain);
  EXPECT_EQ(wrapped.code, 0);
  EXPECT_EQ(wrapped.underlyingError(), session);
  // This session error was given no description, so the expected text is taken from
  // localizedDescription instead of being written out.
  EXPECT_EQ(reasonOf(wrapped), "Underlying error: " + session.localizedDescription());
}

TEST(RIRInstallationsErrorUtilTest, RejectedPromiseIsRejectedAtOnce) {
  const ns::Error e = RIRInstallationsErrorUtil::corruptedIIDTokenData();
  // The result type is named because the error argument gives nothing to deduce it from. The state
  // is read straight after the call, with no queue run in between.
  auto promise = RIRInstallationsErrorUtil::rejectedPromiseWithError<ns::Value>(e);
  EXPECT_TRUE(promise->isRejected());
  EXPECT_EQ(promise->error(), e);
}

}  // namespace
