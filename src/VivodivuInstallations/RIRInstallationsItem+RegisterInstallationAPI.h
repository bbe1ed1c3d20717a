#pragma once
// Reading the installations service's JSON replies into records and auth
// tokens. Every function answers the parsed value, or nothing with the error
// in the out-parameter (which may be null).
//
// What is accepted beyond presence:
//  - "expiresIn" is a count of seconds, digits with an optional trailing "s"
//    ("3600s", "3600"); anything else is an invalid field, named like a
//    missing one, rather than a token that is always due.
//  - A "fid" the service assigns must have the generated form (22 URL-safe
//    Base64 characters), since it later goes into request paths; the
//    identifier that was sent is always accepted back.

#include <optional>
#include <string>

#include "VivodivuInstallations/RIRInstallationsItem.h"
#include "VivodivuInstallations/RIRInstallationsStoredAuthToken.h"
#include "foundation/Date.h"
#include "foundation/Error.h"
#include "foundation/Value.h"

// The record the create reply makes of `installation` (the record that was
// sent): status registered, the reply's refresh token and auth token, its
// "fid" when present, else the sent VID; the legacy token is not carried.
RIRInstallationsItemPtr registeredInstallationWithJSONData(const RIRInstallationsItem& installation,
                                                           const ns::Data& data, ns::Date date, ns::Error* error);

// The generate-token reply: the whole body is the auth-token object.
std::shared_ptr<RIRInstallationsStoredAuthToken> authTokenWithGenerateTokenAPIJSONData(const ns::Data& data,
                                                                                       ns::Date date,
                                                                                       ns::Error* error);

// "token" and "expiresIn" of an auth-token object; the expiry is `date` plus
// the seconds.
std::shared_ptr<RIRInstallationsStoredAuthToken> authTokenWithJSONDict(const ns::Dictionary& dict, ns::Date date,
                                                                       ns::Error* error);

// The body as a JSON object; else "Failed to serialize JSON data." with the
// reader's error underneath (which says where reading stopped, but does not
// quote the reply).
std::optional<ns::Dictionary> dictionaryFromJSONData(const ns::Data& data, ns::Error* error);

// The value when it is a string of at least one character.
std::optional<std::string> validStringOrNilForKey(const std::string& key, const ns::Dictionary& dict);

// Seconds of an "expiresIn" text: digits with an optional trailing "s".
std::optional<double> expiresInSecondsFromString(const std::string& text);

// 22 characters of the URL-safe Base64 alphabet.
bool isGeneratedVIDForm(const std::string& VID);
