/*
 * Checks identifier generation, the Base64 variant, validation messages, copying, and the path
 * through the archive. Most cases start from registeredItem(), a complete valid record, and change
 * only what they are about. The archive test goes further: it writes objects under the library's
 * class names with a higher storage version and expects the known fields back along with logged
 * warnings. That test uses the shared fixture, while the others are plain tests.
 */
#include "VivodivuInstallations/RIRInstallationsItem.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "VivodivuInstallations/InstallationsTestSupport.h"
#include "VivodivuInstallations/RIRInstallationsErrorUtil.h"
#include "foundation/KeyedArchiver.h"

namespace {

using installations_test::reasonOf;
using RIRInstallationsItemTest = installations_test::InstallationsTest;

// The expiry is optional so that a case can build a token with text but no expiration date.
std::shared_ptr<RIRInstallationsStoredAuthToken> token(const std::string& text, std::optional<ns::Date> expiry) {
  auto t = std::make_shared<RIRInstallationsStoredAuthToken>();
  t->setStatus(RIRInstallationsAuthTokenStatusTokenReceived);
  t->setToken(text);
  t->setExpirationDate(expiry);
  return t;
}

// Fills in every field so that each validation case can break a single rule. The texts "refresh"
// and "legacy" double as markers that the description checks search for.
RIRInstallationsItemPtr registeredItem() {
  auto item = std::make_shared<RIRInstallationsItem>("1:123:ios:abc", "__RIRAPP_DEFAULT");
  item->setVivodivuInstallationID("dGVzdC1pbnN0YWxsYXRpb24");
  item->setRefreshToken("refresh");
  item->setAuthToken(token("auth", ns::Date{1'800'000'000}));
  item->setRegistrationStatus(RIRInstallationStatusRegistered);
  item->setIIDDefaultToken("legacy");
  return item;
}

TEST(RIRInstallationsItemVIDTest, GeneratedIDsAre22URLSafeCharactersStartingWithCToF) {
  std::set<std::string> seen;
  // The first character depends on random bits, so one draw would show only one of its four
  // possible values.
  for (int i = 0; i < 2000; ++i) {
    const std::string vid = RIRInstallationsItem::generateVID();
    // Stops the test on a wrong length, so that vid[0] below is read only from a full identifier.
    ASSERT_EQ(vid.size(), 22u) << vid;
    EXPECT_NE(std::string("cdef").find(vid[0]), std::string::npos) << vid;
    EXPECT_EQ(vid.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos)
        << vid;
    seen.insert(vid);
  }
  // A version-4 UUID has 122 random bits and the identifier keeps them all, so a repeat among 2000
  // would point to lost randomness, not chance.
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(RIRInstallationsItemVIDTest, Base64URLReplacesSlashAndPlusAndKeepsPadding) {
  struct Case {
    ns::Data data;
    std::string text;
  };
  // The bytes 0xfb 0xff split into the six-bit values 62, 63 and 60, so that single case covers
  // both replaced characters and the padding. Empty input must give empty text.
  const std::vector<Case> cases = {
      {{}, ""},
      {{0xfb, 0xff}, "-_8="},  // standard "+/8="
      {{0xff, 0xef, 0xbe}, "_---"},  // standard "/+++"
      {{'a'}, "YQ=="},
  };
  for (const auto& c : cases) EXPECT_EQ(RIRInstallationsItem::base64URLEncodedStringWithData(c.data), c.text);
}

// The two pairs differ only in where the text is split; without the separator both would read
// "1:9:ios:abc".
TEST(RIRInstallationsItemVIDTest, IdentifiersOfDifferentAppsNeverMeet) {
  // Plain concatenation made these two the same text, so the apps shared one stored item.
  EXPECT_NE(RIRInstallationsItem::identifierWithAppID("1:9:ios:a", "bc"),
            RIRInstallationsItem::identifierWithAppID("1:9:ios:ab", "c"));
  RIRInstallationsItem item("1:9:ios:a", "bc");
  EXPECT_EQ(item.identifier(), RIRInstallationsItem::identifierWithAppID("1:9:ios:a", "bc"));
}

// Compares the whole message, so the wording, the order of the rules and the ", " between them are
// all fixed by this test.
TEST(RIRInstallationsItemVIDTest, ValidationListsEveryFailedRule) {
  struct Case {
    const char* name;
    std::function<void(RIRInstallationsItem&)> change;
    std::string failures;  // empty: valid
  };
  const std::string registered = "registered installation must have non-empty ";
  const std::vector<Case> cases = {
      {"registered and complete", [](RIRInstallationsItem&) {}, ""},
      {"unregistered without tokens",
       [](RIRInstallationsItem& i) {
         // The next case removes the same two fields but stays registered and fails; here the
         // status alone makes their absence acceptable.
         i.setRegistrationStatus(RIRInstallationStatusUnregistered);
         i.setRefreshToken("");
         i.setAuthToken(nullptr);
       },
       ""},
      {"registered without tokens",
       [](RIRInstallationsItem& i) {
         // Removing the auth token breaks two rules, its text and its expiry, so two cleared
         // fields give three messages.
         i.setRefreshToken("");
         i.setAuthToken(nullptr);
       },
       registered + "`refreshToken`, " + registered + "`authToken.token`, " + registered + "`authToken.expirationDate`"},
      {"registered with a token without expiry",
       [](RIRInstallationsItem& i) { i.setAuthToken(token("auth", std::nullopt)); },
       registered + "`authToken.expirationDate`"},
      {"status unknown with every field set",
       [](RIRInstallationsItem& i) { i.setRegistrationStatus(RIRInstallationStatusUnknown); },
       "invalid `registrationStatus`"},
      {"no VID", [](RIRInstallationsItem& i) { i.setVivodivuInstallationID(""); }, "`vivodivuInstallationID` must not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new record for each case keeps one case's change from reaching the next.
    auto item = registeredItem();
    c.change(*item);
    ns::Error error;
    EXPECT_EQ(item->isValid(&error), c.failures.empty());
    // A null error pointer must be accepted and must not alter the verdict.
    EXPECT_EQ(item->isValid(nullptr), c.failures.empty());
    if (!c.failures.empty()) {
      EXPECT_EQ(error.domain, kVivodivuInstallationsErrorDomain);
      EXPECT_EQ(error.code, 0);
      EXPECT_EQ(reasonOf(error), "RIRInstallationsItem validation errors: " + c.failures);
    }
  }
  ns::Error error;
  // A newly constructed record has status unknown, so the status rule fails as well. The token
  // rules are absent from the message because they apply only to registered records.
  EXPECT_FALSE(RIRInstallationsItem("", "").isValid(&error));
  EXPECT_EQ(reasonOf(error),
            "RIRInstallationsItem validation errors: `appID` must not be empty, `vivodivuAppName` must not be empty, "
            "`vivodivuInstallationID` must not be empty, invalid `registrationStatus`");
}

TEST(RIRInstallationsItemVIDTest, CopyIsIndependentAndStoredItemCarriesTheFiveFields) {
  auto item = registeredItem();
  auto copy = item->copy();
  // authToken() hands out the shared object itself, so this changes it in place. If copy() shared
  // the pointer, the original would read "changed" too.
  copy->authToken()->setToken("changed");
  copy->setRefreshToken("other");
  EXPECT_EQ(item->authToken()->token(), "auth");
  EXPECT_EQ(item->refreshToken(), "refresh");

  // The stored form has no app ID or name, so the new record must get them from the constructor.
  auto back = std::make_shared<RIRInstallationsItem>(item->appID(), item->vivodivuAppName());
  back->updateWithStoredItem(*item->storedItem());
  EXPECT_EQ(back->vivodivuInstallationID(), item->vivodivuInstallationID());
  EXPECT_EQ(back->refreshToken(), "refresh");
  // Compares by content, since the token has been copied on the way out and again on the way in.
  EXPECT_TRUE(back->authToken()->isEqual(*item->authToken()));
  EXPECT_EQ(back->registrationStatus(), RIRInstallationStatusRegistered);
  EXPECT_EQ(back->IIDDefaultToken(), "legacy");
  // Descriptions never carry a secret.
  for (const std::string& text : {item->description(), item->authToken()->description(), item->storedItem()->description()}) {
    EXPECT_EQ(text.find("refresh"), std::string::npos) << text;
    EXPECT_EQ(text.find("auth\""), std::string::npos) << text;
    EXPECT_EQ(text.find("legacy"), std::string::npos) << text;
  }
}

// Writes a stored item or token as a later version of the library would.
class FutureObject : public ns::SecureCoding {
 public:
  FutureObject(std::string name, ns::Dictionary fields) : name_(std::move(name)), fields_(std::move(fields)) {}
  // The archive records this name as the object's class, so decoding builds the library's type
  // from fields written here.
  std::string className() const override { return name_; }
  void encodeWithCoder(ns::KeyedArchiver& coder) const override {
    for (const auto& [key, value] : fields_) {
      // Integers and other values go through different encoder calls, so one field table can mix
      // numbers, strings, dates and nested objects.
      if (value.isInteger()) coder.encodeInteger(value.asInteger(), key);
      else coder.encodeObject(value, key);
    }
  }

 private:
  std::string name_;
  ns::Dictionary fields_;
};

TEST_F(RIRInstallationsItemTest, ArchiveRoundTripsAndNewerVersionsDecodeWithAWarning) {
  // Registration has to come before decoding, because the unarchiver is asked for the class by
  // name.
  RIRInstallationsStoredItem::registerCodingClasses();
  auto item = registeredItem();
  ns::Error error;
  auto archive = ns::KeyedArchiver::archivedDataWithRootObject(ns::Value(item->storedItem()), &error);
  // The archive is dereferenced next, so a failed encode must end the test here.
  ASSERT_TRUE(archive);
  auto decoded = ns::KeyedUnarchiver::unarchivedObjectOfClass("RIRInstallationsStoredItem", *archive, &error)
                     .ifObject<RIRInstallationsStoredItem>();
  ASSERT_TRUE(decoded) << error.description();
  EXPECT_EQ(decoded->vivodivuInstallationID(), item->vivodivuInstallationID());
  EXPECT_TRUE(decoded->authToken()->isEqual(*item->authToken()));
  EXPECT_EQ(decoded->IIDDefaultToken(), "legacy");

  // Version 2 is one above the current version, and "scope" is an extra key. The token must still
  // decode with the fields it shares with the present format.
  auto futureToken = std::make_shared<FutureObject>(
      "RIRInstallationsStoredAuthToken",
      ns::Dictionary{{"status", 1}, {"token", "t"}, {"expirationDate", ns::Date{1e9}}, {"storageVersion", 2}, {"scope", "x"}});
  // The newer token is nested inside a newer item, so one decode exercises the version handling of
  // both classes.
  auto future = std::make_shared<FutureObject>(
      "RIRInstallationsStoredItem", ns::Dictionary{{"vivodivuInstallationID", "fid"},
                                                   {"registrationStatus", 2},
                                                   {"authToken", ns::Value(futureToken)},
                                                   {"storageVersion", 2},
                                                   {"newField", "ignored"}});
  archive = ns::KeyedArchiver::archivedDataWithRootObject(ns::Value(future), &error);
  ASSERT_TRUE(archive);
  decoded = ns::KeyedUnarchiver::unarchivedObjectOfClass("RIRInstallationsStoredItem", *archive, &error)
                .ifObject<RIRInstallationsStoredItem>();
  ASSERT_TRUE(decoded) << error.description();
  EXPECT_EQ(decoded->vivodivuInstallationID(), "fid");
  EXPECT_EQ(decoded->registrationStatus(), 2);
  EXPECT_EQ(decoded->authToken()->token(), "t");
  // The item and its nested token each report their own version, so a single decode logs two
  // different warnings, each exactly once.
  EXPECT_EQ(core_test::countLogged(
                "I-VIS003000] RIRInstallationsStoredItem was encoded by a newer coder version 2. Current coder version "
                "is 1. Some installation data may be lost."),
            1u);
  EXPECT_EQ(core_test::countLogged("I-VIS004000] RIRInstallationsStoredAuthToken was encoded by a newer coder version 2. "
                                   "Current coder version is 1. Some auth token data may be lost."),
            1u);
}

}  // namespace
