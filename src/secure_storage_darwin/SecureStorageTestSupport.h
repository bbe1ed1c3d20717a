#pragma once
// Helpers of the secure-storage tests: request parameters as the channel
// parses them, and the keychain file's rows read straight from the file.

#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "foundation/Unicode.h"
#include "secure_storage_darwin/KeychainQueryParameters.h"
#include "security/SecItem.h"
#include "sqlite/Connection.h"

namespace securestoragetest {

// A request as the channel makes it from "key" and "accountName" alone.
// A null key leaves the key out.
inline KeychainQueryParameters request(const char* key, std::optional<std::string> service = "svc") {
  KeychainQueryParameters p;
  if (key) p.key = key;
  p.service = std::move(service);
  p.shouldReturnData = true;
  return p;
}

inline KeychainQueryParameters sealedRequest(const char* key, std::optional<std::string> service = "svc") {
  KeychainQueryParameters p = request(key, std::move(service));
  p.useSecureEnclave = true;
  p.authenticationContext = std::make_shared<LAContext>();
  p.authenticationContext->setTouchIDAuthenticationAllowableReuseDuration(30);
  return p;
}

inline ns::Data bytes(const std::string& s) { return ns::Data(s.begin(), s.end()); }

// Runs a query on the keychain file itself and answers one line per row.
inline std::vector<std::string> fileRows(const std::string& sql) {
  std::vector<std::string> rows;
  if (access(SecKeychainPath().c_str(), F_OK) != 0) return rows;
  sqlite::Connection db;
  sqlite::OpenOptions readOnly;
  readOnly.readOnly = true;
  if (!db.open(SecKeychainPath(), readOnly, nullptr)) return {"<no keychain file>"};
  ns::Error error;
  sqlite::Statement statement = db.prepare(sql, &error);
  if (!statement) {
    rows.push_back("<bad query: " + error.localizedDescription() + ">");
  } else {
    while (statement.step(nullptr) == sqlite::Step::Row) {
      std::string line;
      for (int c = 0; c < statement.columnCount(); ++c) {
        if (statement.isNull(c)) continue;
        const std::string name = statement.columnName(c);
        const ns::Data bytes = statement.blob(c);
        const std::string value(bytes.begin(), bytes.end());
        if (!line.empty()) line += ' ';
        if (name == "row") {
          line += value;
        } else if (name == "data") {
          const bool printable = ns::isValidUTF8(value) && std::none_of(value.begin(), value.end(), [](char ch) {
                                   return static_cast<unsigned char>(ch) < 0x20;
                                 });
          line += printable ? "\"" + value + "\"" : std::to_string(value.size()) + " bytes";
        } else {
          line += name + "=" + value;
        }
      }
      rows.push_back(line);
    }
  }
  return rows;
}

// The generic-password rows: "service/account", then " sync" for a
// synchronizable one, the protection class, the access-control flags and the
// label when set, and the data (quoted text, or its size).
inline std::vector<std::string> passwordRows() {
  return fileRows(
      "SELECT svce || '/' || replace(acct, char(1), '^') || CASE sync WHEN 1 THEN ' sync' ELSE '' END || ' ' || pdmn "
      "AS row, acfl, labl, data FROM items WHERE cls = 'genp' ORDER BY svce, acct, sync");
}

// The key rows: application tag, token and key class.
inline std::vector<std::string> keyRows() {
  return fileRows(
      "SELECT CAST(atag AS TEXT) || ' ' || ifnull(tkid, 'no-token') || ' ' || kcls AS row FROM items "
      "WHERE cls = 'keys' ORDER BY id");
}

}  // namespace securestoragetest
