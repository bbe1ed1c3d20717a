/*
 * Adds, finds, changes and deletes keychain items in the SQLite table items, and stores and loads
 * generated private keys there. The public calls first turn their dictionaries into a Parsed,
 * refusing bad input before the file is opened. The work then runs inside
 * keychain::runTransaction, which holds the process-wide lock and rolls a write back unless its
 * body answers errSecSuccess. Searches build their condition in whereClause and read rows through
 * selectRows, except the delete, which runs the condition directly. In searches and updates,
 * AuthGate stands between a protected row and the reading of its data or its change.
 */
#include "security/SecItem.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "foundation/Date.h"
#include "security/CommonDigest.h"
#include "security/KeychainDatabase.h"
#include "security/KeychainInternal.h"
#include "security/SecTestHooks.h"

namespace {

using SqlValue = sqlite::Value;
using sqlite::Statement;

// One application per home root: every item belongs to this namespace. The
// column is kept so that another application sharing the file gets its own.
constexpr char kNamespace[] = "tarvolen-vpn";
// Where items go when no access group is given.
constexpr char kDefaultAccessGroup[] = "default";

enum class Mode { Add, Query, Update };
enum class AuthUI { Allow, Fail, Skip };

enum class Kind { Text, Blob, Bool, Integer, Accessible, Sync, KeyType, KeyClass, Token, AccessControl };
constexpr unsigned kGeneric = 1;
constexpr unsigned kKey = 2;

// One attribute key, the column that holds it and how its value is checked. The column name is
// pasted into SQL text, so it must come from this table or a literal, with values going in as
// bound parameters.
struct AttributeRule {
  std::string_view key;
  const char* column;
  Kind kind;
  unsigned classes;
  bool updatable;
};

// A key that is neither here nor handled by name in parse is refused with errSecParam. The five
// attributes marked false describe the key itself and cannot change after the item is added. A new
// row needs a matching column in the schema, and in kColumns, Col and readRow if it is to be
// returned.
constexpr AttributeRule kAttributeRules[] = {
    {kSecAttrAccount, "acct", Kind::Text, kGeneric, true},
    {kSecAttrService, "svce", Kind::Text, kGeneric, true},
    {kSecAttrAccessGroup, "agrp", Kind::Text, kGeneric | kKey, true},
    {kSecAttrAccessible, "pdmn", Kind::Accessible, kGeneric | kKey, true},
    {kSecAttrAccessControl, "acfl", Kind::AccessControl, kGeneric | kKey, true},
    {kSecAttrSynchronizable, "sync", Kind::Sync, kGeneric | kKey, true},
    {kSecAttrLabel, "labl", Kind::Text, kGeneric | kKey, true},
    {kSecAttrDescription, "descr", Kind::Text, kGeneric, true},
    {kSecAttrComment, "icmt", Kind::Text, kGeneric, true},
    {kSecAttrIsInvisible, "invi", Kind::Bool, kGeneric, true},
    {kSecAttrIsNegative, "nega", Kind::Bool, kGeneric, true},
    {kSecAttrGeneric, "gena", Kind::Blob, kGeneric, true},
    {kSecAttrApplicationTag, "atag", Kind::Blob, kKey, true},
    {kSecAttrKeyType, "type", Kind::KeyType, kKey, false},
    {kSecAttrKeySizeInBits, "bsiz", Kind::Integer, kKey, false},
    {kSecAttrKeyClass, "kcls", Kind::KeyClass, kKey, false},
    {kSecAttrTokenID, "tkid", Kind::Token, kKey, false},
    {kSecAttrIsPermanent, "perm", Kind::Bool, kKey, false},
};

// The same five values are tested in SecAccessControlCreateWithFlags; one added here alone could
// be stored on its own but not inside an access control.
bool isAccessible(const std::string& s) {
  return s == kSecAttrAccessibleWhenUnlocked || s == kSecAttrAccessibleAfterFirstUnlock ||
         s == kSecAttrAccessibleWhenPasscodeSetThisDeviceOnly || s == kSecAttrAccessibleWhenUnlockedThisDeviceOnly ||
         s == kSecAttrAccessibleAfterFirstUnlockThisDeviceOnly;
}

// Callers must test the optional and not just the value: empty means the input was neither a
// boolean nor an integer, while false is a valid answer. An integer counts as true unless it is 0,
// so 2 is true.
std::optional<bool> asBoolean(const ns::Value& v) {
  if (auto b = v.ifBool()) return *b;
  if (auto i = v.ifInteger()) return *i != 0;
  return std::nullopt;
}

// Fills the klbl column, which is part of the unique index. Two keys with the same tag but
// different bytes therefore differ in klbl and can both be stored, while adding the same bytes
// under the same attributes again is a duplicate.
ns::Data sha1(const ns::Data& bytes) {
  ns::Data out(CC_SHA1_DIGEST_LENGTH);
  CC_SHA1(bytes.data(), static_cast<CC_LONG>(bytes.size()), out.data());
  return out;
}

struct Assignment {
  std::string column;
  SqlValue value;
  bool absentIsFalse = false;  // a boolean attribute that an item without it has as false
};

struct Parsed {
  std::string cls;
  std::vector<Assignment> attributes;  // every attribute given except synchronizable and access control
  // Empty means not given, which an add and a search both take as false but an update takes as
  // leave alone.
  std::optional<bool> synchronizable;
  bool synchronizableAny = false;
  bool accessibleGiven = false;
  SecAccessControlRef accessControl;
  std::optional<ns::Data> valueData;
  bool returnData = false;
  bool returnAttributes = false;
  bool returnRef = false;
  bool returnPersistentRef = false;
  std::int64_t limit = 1;  // 0: all
  AuthUI authUI = AuthUI::Allow;
  std::shared_ptr<LAContext> context;

  bool isKey() const { return cls == kSecClassKey; }
  int returnCount() const {
    return int(returnData) + int(returnAttributes) + int(returnRef) + int(returnPersistentRef);
  }
  const SqlValue* find(const char* column) const {
    for (const auto& a : attributes) {
      if (a.column == column) return &a.value;
    }
    return nullptr;
  }
};

OSStatus parseClass(const ns::Dictionary& dict, std::string* cls) {
  auto it = dict.find(kSecClass);
  if (it == dict.end()) return errSecParam;
  const std::string* s = it->second.ifString();
  if (!s || (*s != kSecClassGenericPassword && *s != kSecClassKey)) return errSecParam;
  *cls = *s;
  return errSecSuccess;
}

// Checks the value by the rule's kind and stores it in out. out->cls must be set beforehand, since
// the class picks the bit to test: kSecAttrAccount on a key, for example, fails here with
// errSecParam.
OSStatus parseAttribute(const AttributeRule& rule, const ns::Value& value, Mode mode, Parsed* out) {
  const unsigned classBit = out->isKey() ? kKey : kGeneric;
  if ((rule.classes & classBit) == 0) return errSecParam;
  if (mode == Mode::Update && !rule.updatable) return errSecParam;
  auto push = [&](SqlValue v) {
    out->attributes.push_back({rule.column, std::move(v), rule.kind == Kind::Bool});
    return errSecSuccess;
  };
  switch (rule.kind) {
    case Kind::Text:
      if (auto s = value.ifString()) return push(*s);
      return errSecParam;
    case Kind::Blob:
      if (auto d = value.ifData()) return push(*d);
      // A string is stored as its bytes because SQLite never treats TEXT and BLOB as equal: a tag
      // added as data would otherwise not be found by the same tag given as a string.
      if (auto s = value.ifString()) return push(ns::Data(s->begin(), s->end()));
      return errSecParam;
    case Kind::Bool:
      if (auto b = asBoolean(value)) return push(std::int64_t(*b ? 1 : 0));
      return errSecParam;
    case Kind::Integer:
      if (auto i = value.ifInteger()) return push(*i);
      return errSecParam;
    case Kind::Accessible:
      if (auto s = value.ifString(); s && isAccessible(*s)) {
        out->accessibleGiven = true;
        return push(*s);
      }
      return errSecParam;
    case Kind::KeyType:
      if (auto s = value.ifString(); s && (*s == kSecAttrKeyTypeECSECPrimeRandom || *s == kSecAttrKeyTypeRSA)) {
        return push(*s);
      }
      return errSecParam;
    case Kind::KeyClass:
      if (auto s = value.ifString();
          s && (*s == kSecAttrKeyClassPublic || *s == kSecAttrKeyClassPrivate || *s == kSecAttrKeyClassSymmetric)) {
        return push(*s);
      }
      return errSecParam;
    case Kind::Token:
      if (auto s = value.ifString(); s && *s == kSecAttrTokenIDSecureEnclave) return push(*s);
      return errSecParam;
    case Kind::Sync:
      // The wildcard makes sense only in a search. In an add or an update it falls through to
      // asBoolean, which finds no boolean or integer in it, and ends as errSecParam.
      if (auto s = value.ifString(); s && *s == kSecAttrSynchronizableAny && mode == Mode::Query) {
        out->synchronizableAny = true;
        return errSecSuccess;
      }
      if (auto b = asBoolean(value)) {
        out->synchronizable = *b;
        return errSecSuccess;
      }
      return errSecParam;
    case Kind::AccessControl:
      if (auto ac = value.ifObject<SecAccessControl>()) {
        out->accessControl = ac;
        return errSecSuccess;
      }
      return errSecParam;
  }
  return errSecParam;
}

// Reads a query (Mode::Query), a new item (Mode::Add) or the attributes to
// change (Mode::Update, with the class of the query).
OSStatus parse(const ns::Dictionary& dict, Mode mode, const std::string& updateClass, Parsed* out) {
  if (mode == Mode::Update) {
    out->cls = updateClass;
  } else if (OSStatus s = parseClass(dict, &out->cls); s != errSecSuccess) {
    return s;
  }
  for (const auto& [key, value] : dict) {
    if (key == kSecClass) {
      if (mode == Mode::Update) return errSecParam;
      continue;
    }
    const bool control = key == kSecReturnData || key == kSecReturnAttributes || key == kSecReturnRef ||
                         key == kSecReturnPersistentRef || key == kSecMatchLimit || key == kSecUseAuthenticationUI ||
                         key == kSecUseAuthenticationContext || key == kSecUseDataProtectionKeychain;
    if (control && mode == Mode::Update) return errSecParam;
    if (key == kSecReturnData || key == kSecReturnAttributes || key == kSecReturnRef ||
        key == kSecReturnPersistentRef) {
      auto b = asBoolean(value);
      if (!b) return errSecParam;
      if (key == kSecReturnData) out->returnData = *b;
      if (key == kSecReturnAttributes) out->returnAttributes = *b;
      if (key == kSecReturnRef) out->returnRef = *b;
      if (key == kSecReturnPersistentRef) out->returnPersistentRef = *b;
    } else if (key == kSecMatchLimit) {
      if (auto s = value.ifString(); s && *s == kSecMatchLimitOne) {
        out->limit = 1;
      } else if (s && *s == kSecMatchLimitAll) {
        out->limit = 0;
      } else if (auto i = value.ifInteger(); i && *i >= 1) {
        out->limit = *i;
      } else {
        return errSecParam;
      }
    } else if (key == kSecUseAuthenticationUI) {
      const std::string* s = value.ifString();
      if (s && *s == kSecUseAuthenticationUIAllow) {
        out->authUI = AuthUI::Allow;
      } else if (s && *s == kSecUseAuthenticationUIFail) {
        out->authUI = AuthUI::Fail;
      } else if (s && *s == kSecUseAuthenticationUISkip) {
        out->authUI = AuthUI::Skip;
      } else {
        return errSecParam;
      }
    } else if (key == kSecUseAuthenticationContext) {
      out->context = value.ifObject<LAContext>();
      if (!out->context) return errSecParam;
    } else if (key == kSecUseDataProtectionKeychain) {
      if (!asBoolean(value)) return errSecParam;
    } else if (key == kSecValueData) {
      // Never a search criterion: a query may carry it and it is ignored there.
      if (mode == Mode::Query) continue;
      const ns::Data* d = value.ifData();
      if (!d) return errSecParam;
      out->valueData = *d;
    } else if (key == kSecValueRef || key == kSecValuePersistentRef) {
      // Recognised keys that this layer does not support for adding or searching get
      // errSecUnimplemented, to set them apart from an unknown key, which is errSecParam.
      return mode == Mode::Update ? errSecParam : errSecUnimplemented;
    } else {
      const AttributeRule* rule = nullptr;
      for (const auto& s : kAttributeRules) {
        if (s.key == key) rule = &s;
      }
      if (!rule) return errSecParam;
      if (OSStatus s = parseAttribute(*rule, value, mode, out); s != errSecSuccess) return s;
    }
  }
  // Both would set pdmn, so an add or update must choose one. In a search they are just two
  // conditions and may stand together.
  if (mode != Mode::Query && out->accessibleGiven && out->accessControl) return errSecParam;
  if (out->returnRef && !out->isKey()) return errSecParam;
  return errSecSuccess;
}

// ---- matching ----

struct Where {
  std::string table;  // the table, with the index to search it by
  std::string sql;
  std::vector<SqlValue> values;
};

// Each condition appends its text and its value together, so the question marks and values stay in
// the same order for bindAll. With account "a" and nothing else given, the condition is on ns,
// cls, acct = "a" and sync = 0. The return keys, the limit and the authentication settings play no
// part here.
Where whereClause(const Parsed& q) {
  Where w;
  // Without statistics SQLite prefers the identity index, which covers the
  // columns but narrows only to the class, over the account index: an account
  // given, the search goes through the account index.
  w.table = q.find("acct") ? "items INDEXED BY items_account" : "items";
  w.sql = " WHERE ns = ? AND cls = ?";
  w.values.push_back(std::string(kNamespace));
  w.values.push_back(q.cls);
  for (const auto& a : q.attributes) {
    // An unset boolean is NULL, and NULL = 0 is not true in SQL. ifnull makes a search for false
    // find items that were added without the attribute.
    w.sql += a.absentIsFalse ? " AND ifnull(" + a.column + ", 0) = ?" : " AND " + a.column + " = ?";
    w.values.push_back(a.value);
  }
  // A search that says nothing about synchronizable sees only items with sync 0; the others need
  // true or the wildcard.
  if (!q.synchronizableAny) {
    w.sql += " AND sync = ?";
    w.values.push_back(std::int64_t(q.synchronizable.value_or(false) ? 1 : 0));
  }
  if (q.accessControl) {
    // An item added without an access control has a NULL acfl and is matched by one with the same
    // protection and no flags.
    w.sql += " AND pdmn = ? AND ifnull(acfl, 0) = ?";
    w.values.push_back(q.accessControl->protection());
    w.values.push_back(static_cast<std::int64_t>(q.accessControl->flags()));
  }
  return w;
}

// Leaves out secret, so a private scalar never gets into a Row; loadPrivateKey reads it by its own
// statement. The order must match Col, which gives the position of each column: id is 0, pdmn 10
// and oid 22.
constexpr char kColumns[] =
    "id, cls, agrp, svce, acct, sync, kcls, atag, type, bsiz, pdmn, acfl, labl, descr, icmt, invi, nega, gena, tkid, "
    "perm, data, pubk, oid";
enum Col {
  cId,
  cCls,
  cAgrp,
  cSvce,
  cAcct,
  cSync,
  cKcls,
  cAtag,
  cType,
  cBsiz,
  cPdmn,
  cAcfl,
  cLabl,
  cDescr,
  cIcmt,
  cInvi,
  cNega,
  cGena,
  cTkid,
  cPerm,
  cData,
  cPubk,
  cOid
};

struct Row {
  std::int64_t id = 0;
  std::string cls, agrp, svce, acct, kcls, type, pdmn;
  bool sync = false;
  ns::Data atag, data, pubk, oid;
  std::int64_t bsiz = 0;
  std::optional<std::int64_t> acfl, invi, nega, perm;
  std::optional<std::string> labl, descr, icmt, tkid;
  std::optional<ns::Data> gena;

  bool requiresUserAuthentication() const {
    return acfl && (static_cast<SecAccessControlCreateFlags>(*acfl) & kSecAccessControlUserAuthenticationFlags) != 0;
  }
  // oid is filled only by storeGeneratedKey, so its presence tells a generated key from one added
  // with its bytes.
  bool isGeneratedKey() const { return !oid.empty(); }
};

Row readRow(const Statement& s) {
  Row r;
  r.id = s.integer(cId);
  r.cls = s.text(cCls);
  r.agrp = s.text(cAgrp);
  r.svce = s.text(cSvce);
  r.acct = s.text(cAcct);
  r.sync = s.integer(cSync) != 0;
  r.kcls = s.text(cKcls);
  r.atag = s.blob(cAtag);
  r.type = s.text(cType);
  r.bsiz = s.integer(cBsiz);
  r.pdmn = s.text(cPdmn);
  auto optInt = [&](int c) { return s.isNull(c) ? std::nullopt : std::optional<std::int64_t>(s.integer(c)); };
  auto optText = [&](int c) { return s.isNull(c) ? std::nullopt : std::optional<std::string>(s.text(c)); };
  r.acfl = optInt(cAcfl);
  r.labl = optText(cLabl);
  r.descr = optText(cDescr);
  r.icmt = optText(cIcmt);
  r.invi = optInt(cInvi);
  r.nega = optInt(cNega);
  if (!s.isNull(cGena)) r.gena = s.blob(cGena);
  r.tkid = optText(cTkid);
  r.perm = optInt(cPerm);
  r.data = s.blob(cData);
  if (!s.isNull(cPubk)) r.pubk = s.blob(cPubk);
  if (!s.isNull(cOid)) r.oid = s.blob(cOid);
  return r;
}

// Holds neither data nor secret: resultOf puts the data in, and only when it is asked for, so
// reading attributes needs no prompt.
ns::Dictionary attributesOf(const Row& r) {
  ns::Dictionary a;
  a[kSecClass] = r.cls;
  a[kSecAttrAccessGroup] = r.agrp;
  a[kSecAttrAccessible] = r.pdmn;
  a[kSecAttrSynchronizable] = r.sync;
  if (r.acfl) {
    a[kSecAttrAccessControl] =
        std::make_shared<SecAccessControl>(r.pdmn, static_cast<SecAccessControlCreateFlags>(*r.acfl));
  }
  if (r.labl) a[kSecAttrLabel] = *r.labl;
  if (r.cls == kSecClassGenericPassword) {
    a[kSecAttrService] = r.svce;
    a[kSecAttrAccount] = r.acct;
    if (r.descr) a[kSecAttrDescription] = *r.descr;
    if (r.icmt) a[kSecAttrComment] = *r.icmt;
    if (r.invi) a[kSecAttrIsInvisible] = *r.invi != 0;
    if (r.nega) a[kSecAttrIsNegative] = *r.nega != 0;
    if (r.gena) a[kSecAttrGeneric] = *r.gena;
  } else {
    if (!r.kcls.empty()) a[kSecAttrKeyClass] = r.kcls;
    a[kSecAttrApplicationTag] = r.atag;
    a[kSecAttrKeyType] = r.type;
    if (r.bsiz > 0) a[kSecAttrKeySizeInBits] = r.bsiz;
    if (r.tkid) a[kSecAttrTokenID] = *r.tkid;
    if (r.perm) a[kSecAttrIsPermanent] = *r.perm != 0;
  }
  return a;
}

// The reference to a generated key carries its identity, by which loadPrivateKey can find the
// secret, and its public key; an added key carries its bytes. Making a reference asks for nobody:
// the need for a prompt travels along in requiresUserAuthentication.
SecKeyRef keyRefOf(const Row& r) {
  SecKeyFactory::StoredKey k;
  k.keyType = r.type;
  k.keyClass = r.kcls;
  k.sizeInBits = r.bsiz;
  k.tokenID = r.tkid.value_or("");
  k.applicationTag = r.atag;
  k.requiresUserAuthentication = r.requiresUserAuthentication();
  if (r.isGeneratedKey()) {
    k.objectID = r.oid;
    k.publicKey = r.pubk;
  } else {
    k.keyData = r.data;
  }
  return SecKeyFactory::fromStoredItem(std::move(k));
}

// The class's bytes followed by the row id as eight bytes, highest first: id 258 ends in 0, 0, 0,
// 0, 0, 0, 1, 2. AUTOINCREMENT keeps SQLite from giving a deleted item's id to a new one, so an
// old reference cannot come to mean another item.
ns::Data persistentRefOf(const Row& r) {
  ns::Data out(r.cls.begin(), r.cls.end());
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>((r.id >> shift) & 0xff));
  return out;
}

// What one matching item gives back, shaped by the return keys.
ns::Value resultOf(const Row& r, const Parsed& q) {
  // One return key gives the bare value; attributes alone, or two or more keys, give a dictionary.
  // Callers come here only with at least one return key, since with none an empty dictionary would
  // come out.
  if (q.returnCount() == 1 && !q.returnAttributes) {
    if (q.returnData) return r.data;
    if (q.returnRef) return keyRefOf(r);
    return persistentRefOf(r);
  }
  ns::Dictionary d = q.returnAttributes ? attributesOf(r) : ns::Dictionary{};
  if (q.returnData) d[kSecValueData] = r.data;
  if (q.returnRef) d[kSecValueRef] = keyRefOf(r);
  if (q.returnPersistentRef) d[kSecValuePersistentRef] = persistentRefOf(r);
  return d;
}

// Asks for the user at most once per call, when an item protected by user
// authentication is about to be read or changed.
class AuthGate {
 public:
  AuthGate(AuthUI ui, std::shared_ptr<LAContext> context) : ui_(ui), context_(std::move(context)) {}
  // errSecSuccess to go on with the item; *skip set when the item is to be left out.
  OSStatus check(bool protectedItem, bool* skip) {
    *skip = false;
    if (!protectedItem) return errSecSuccess;
    // Fail and Skip differ for the caller: Fail ends the whole call at the first protected item,
    // Skip leaves that item out and goes on with the rest.
    if (ui_ == AuthUI::Fail) return errSecInteractionNotAllowed;
    if (ui_ == AuthUI::Skip) {
      *skip = true;
      return errSecSuccess;
    }
    // The answer is kept for the gate's lifetime, so three protected items cause one prompt.
    if (!outcome_) outcome_ = keychain::authenticateUser(context_);
    return *outcome_;
  }

 private:
  AuthUI ui_;
  std::shared_ptr<LAContext> context_;
  std::optional<OSStatus> outcome_;
};

// The matching rows in id order; false when the search failed. The rows come
// in the order of the index the search goes through and are put in id order
// here: an ORDER BY would have SQLite copy every row, data included, into a
// temporary sort tree first, which costs more than the search itself.
bool selectRows(sqlite::Connection& db, const Parsed& q, std::vector<Row>* rows) {
  // The whole match is read, whatever the limit: the caller may skip rows, so a limit applied here
  // could leave too few. After a failure rows may hold part of the result and is not to be used.
  const Where w = whereClause(q);
  Statement s = db.cached(std::string("SELECT ") + kColumns + " FROM " + w.table + w.sql, nullptr);
  if (!s) return false;
  s.bindAll(w.values);
  sqlite::Step step;
  while ((step = s.step(nullptr)) == sqlite::Step::Row) rows->push_back(readRow(s));
  if (step != sqlite::Step::Done) return false;
  const auto byID = [](const Row& a, const Row& b) { return a.id < b.id; };
  if (std::is_sorted(rows->begin(), rows->end(), byID)) return true;
  // Sorted by their ids, then moved once each: a row is two dozen fields.
  std::vector<std::pair<std::int64_t, std::size_t>> order;
  order.reserve(rows->size());
  // For ids 7, 3, 5 the sorted pairs are (3, 1), (5, 2), (7, 0), and the rows are then taken from
  // places 1, 2 and 0.
  for (std::size_t i = 0; i < rows->size(); ++i) order.emplace_back((*rows)[i].id, i);
  std::sort(order.begin(), order.end());
  std::vector<Row> sorted;
  sorted.reserve(rows->size());
  for (const auto& entry : order) sorted.push_back(std::move((*rows)[entry.second]));
  rows->swap(sorted);
  return true;
}

// Runs an INSERT of the given columns; the new row id in *rowid.
OSStatus insertRow(sqlite::Connection& db, const std::vector<Assignment>& columns, std::int64_t* rowid) {
  // Names and marks grow in step, so columns[i] belongs to mark i + 1; bound parameters count from
  // 1. A uniqueness violation comes back as errSecDuplicateItem through statusForError.
  std::string names, marks;
  for (const auto& c : columns) {
    names += (names.empty() ? "" : ", ") + c.column;
    marks += marks.empty() ? "?" : ", ?";
  }
  Statement s = db.cached("INSERT INTO items (" + names + ") VALUES (" + marks + ")", nullptr);
  if (!s) return errSecIO;
  for (std::size_t i = 0; i < columns.size(); ++i) s.bind(static_cast<int>(i + 1), columns[i].value);
  ns::Error error;
  if (s.step(&error) != sqlite::Step::Done) return keychain::statusForError(error);
  *rowid = db.lastInsertRowid();
  return errSecSuccess;
}

OSStatus rowById(sqlite::Connection& db, std::int64_t id, Row* out) {
  Statement s = db.cached(std::string("SELECT ") + kColumns + " FROM items WHERE id = ?", nullptr);
  if (!s) return errSecIO;
  s.bindInteger(1, id);
  // No row is an input/output error here, not errSecItemNotFound: the caller has just inserted
  // this id in the same transaction.
  if (s.step(nullptr) != sqlite::Step::Row) return errSecIO;
  *out = readRow(s);
  return errSecSuccess;
}

}  // namespace

OSStatus SecItemAdd(const ns::Dictionary& attributes, ns::Value* result) {
  if (result) *result = nullptr;
  if (OSStatus injected = SecTestHooks::takeInjectedFailure(SecItemOperation::Add); injected != errSecSuccess) {
    return injected;
  }
  Parsed item;
  if (OSStatus s = parse(attributes, Mode::Add, {}, &item); s != errSecSuccess) return s;

  std::vector<Assignment> columns = {{"ns", std::string(kNamespace)}, {"cls", item.cls}};
  // The group and the protection have no default in the schema, so one is supplied when the caller
  // gives none. The test keeps the column from being named twice, since a given group is appended
  // from item.attributes below.
  if (!item.find("agrp")) columns.push_back({"agrp", std::string(kDefaultAccessGroup)});
  if (item.accessControl) {
    columns.push_back({"pdmn", item.accessControl->protection()});
    columns.push_back({"acfl", static_cast<std::int64_t>(item.accessControl->flags())});
  } else if (!item.accessibleGiven) {
    columns.push_back({"pdmn", kSecAttrAccessibleWhenUnlocked});
  }
  columns.push_back({"sync", std::int64_t(item.synchronizable.value_or(false) ? 1 : 0)});
  if (item.isKey()) {
    // Keys in a token are made there (SecKeyCreateRandomKey), never imported.
    if (item.find("tkid") || !item.find("type") || !item.valueData) return errSecParam;
    columns.push_back({"klbl", sha1(*item.valueData)});
  }
  if (item.valueData) columns.push_back({"data", *item.valueData});
  for (const auto& a : item.attributes) columns.push_back(a);

  return keychain::runTransaction(true, [&](sqlite::Connection& db) {
    std::int64_t rowid = 0;
    if (OSStatus s = insertRow(db, columns, &rowid); s != errSecSuccess) return s;
    // The row is read back rather than built from the input, so that defaults show in the result.
    // A failure there also undoes the insert.
    if (result && item.returnCount() > 0) {
      Row row;
      if (OSStatus s = rowById(db, rowid, &row); s != errSecSuccess) return s;
      *result = resultOf(row, item);
    }
    return errSecSuccess;
  });
}

OSStatus SecItemCopyMatching(const ns::Dictionary& query, ns::Value* result) {
  if (result) *result = nullptr;
  if (OSStatus injected = SecTestHooks::takeInjectedFailure(SecItemOperation::CopyMatching);
      injected != errSecSuccess) {
    return injected;
  }
  Parsed q;
  if (OSStatus s = parse(query, Mode::Query, {}, &q); s != errSecSuccess) return s;

  ns::Array found;
  OSStatus status = keychain::runTransaction(false, [&](sqlite::Connection& db) {
    std::vector<Row> rows;
    if (!selectRows(db, q, &rows)) return errSecIO;
    AuthGate gate(q.authUI, q.context);
    for (const Row& row : rows) {
      bool skip = false;
      // Only a request for the data asks for the user; attributes and references of protected
      // items are given out without a prompt.
      if (OSStatus s = gate.check(q.returnData && row.requiresUserAuthentication(), &skip); s != errSecSuccess) {
        return s;
      }
      if (skip) continue;
      found.push_back(q.returnCount() > 0 ? resultOf(row, q) : ns::Value());
      // Counted after skipping, so a limit of 2 with the first item skipped still yields the next
      // two.
      if (q.limit > 0 && static_cast<std::int64_t>(found.size()) >= q.limit) break;
    }
    return found.empty() ? errSecItemNotFound : errSecSuccess;
  });
  if (status != errSecSuccess || !result || q.returnCount() == 0) return status;
  // The shape follows the limit, not the number found: a limit of 5 with one match still gives an
  // array of one.
  if (q.limit == 1) {
    *result = std::move(found.front());
  } else {
    *result = std::move(found);
  }
  return errSecSuccess;
}

OSStatus SecItemUpdate(const ns::Dictionary& query, const ns::Dictionary& attributesToUpdate) {
  if (OSStatus injected = SecTestHooks::takeInjectedFailure(SecItemOperation::Update); injected != errSecSuccess) {
    return injected;
  }
  Parsed q;
  if (OSStatus s = parse(query, Mode::Query, {}, &q); s != errSecSuccess) return s;
  Parsed change;
  if (OSStatus s = parse(attributesToUpdate, Mode::Update, q.cls, &change); s != errSecSuccess) return s;
  if (attributesToUpdate.empty()) return errSecParam;

  std::vector<Assignment> sets = change.attributes;
  if (change.synchronizable) sets.push_back({"sync", std::int64_t(*change.synchronizable ? 1 : 0)});
  if (change.accessControl) {
    sets.push_back({"pdmn", change.accessControl->protection()});
    sets.push_back({"acfl", static_cast<std::int64_t>(change.accessControl->flags())});
  } else if (change.accessibleGiven) {
    // An accessibility alone is the whole protection: it replaces an access control.
    sets.push_back({"acfl", nullptr});
  }
  if (change.valueData) sets.push_back({"data", *change.valueData});

  // The rows are read in full before the first UPDATE, so changing an indexed column cannot
  // disturb the search. A refusal, a duplicate or an error on a later row ends the call and rolls
  // back the rows already changed.
  return keychain::runTransaction(true, [&](sqlite::Connection& db) {
    std::vector<Row> rows;
    if (!selectRows(db, q, &rows)) return errSecIO;
    AuthGate gate(q.authUI, q.context);
    int updated = 0;
    for (const Row& row : rows) {
      bool skip = false;
      // Unlike a search, an update asks for the user for a protected item whatever is being
      // changed, even a label.
      if (OSStatus s = gate.check(row.requiresUserAuthentication(), &skip); s != errSecSuccess) return s;
      if (skip) continue;
      // A copy, since a key whose data changes gets one more assignment: klbl must follow the new
      // bytes, or the unique index would go on comparing the old ones.
      std::vector<Assignment> rowSets = sets;
      if (change.valueData && row.cls == kSecClassKey) {
        // A generated key's data is its identity, not key bytes: it cannot be replaced.
        if (row.isGeneratedKey()) return errSecParam;
        rowSets.push_back({"klbl", sha1(*change.valueData)});
      }
      std::string assignments;
      for (const auto& a : rowSets) assignments += (assignments.empty() ? "" : ", ") + a.column + " = ?";
      Statement s = db.cached("UPDATE items SET " + assignments + " WHERE id = ?", nullptr);
      if (!s) return errSecIO;
      int index = 1;
      for (const auto& a : rowSets) s.bind(index++, a.value);
      s.bindInteger(index, row.id);
      ns::Error error;
      if (s.step(&error) != sqlite::Step::Done) return keychain::statusForError(error);
      ++updated;
    }
    return updated == 0 ? errSecItemNotFound : errSecSuccess;
  });
}

OSStatus SecItemDelete(const ns::Dictionary& query) {
  if (OSStatus injected = SecTestHooks::takeInjectedFailure(SecItemOperation::Delete); injected != errSecSuccess) {
    return injected;
  }
  Parsed q;
  if (OSStatus s = parse(query, Mode::Query, {}, &q); s != errSecSuccess) return s;
  const Where w = whereClause(q);
  // Looked for first under a read lock: a delete that finds nothing (most
  // clean-ups) takes no write lock and waits for no disk.
  const OSStatus found = keychain::runTransaction(false, [&](sqlite::Connection& db) {
    Statement s = db.cached("SELECT 1 FROM " + w.table + w.sql + " LIMIT 1", nullptr);
    if (!s) return errSecIO;
    s.bindAll(w.values);
    switch (s.step(nullptr)) {
      case sqlite::Step::Row:
        return errSecSuccess;
      case sqlite::Step::Done:
        return errSecItemNotFound;
      case sqlite::Step::Error:
        break;
    }
    return errSecIO;
  });
  if (found != errSecSuccess) return found;
  return keychain::runTransaction(true, [&](sqlite::Connection& db) {
    Statement s = db.cached("DELETE FROM " + w.table + w.sql, nullptr);
    if (!s) return errSecIO;
    s.bindAll(w.values);
    if (s.step(nullptr) != sqlite::Step::Done) return errSecIO;
    // Another process may have deleted the items between the two transactions; then no row changes
    // and the answer is as if the first look had found nothing.
    return db.changes() > 0 ? errSecSuccess : errSecItemNotFound;
  });
}

namespace keychain {

OSStatus storeGeneratedKey(const GeneratedKeyItem& item) {
  // data holds the object identity and not the key, so a search that returns data hands out the
  // identity; the scalar goes only into secret. klbl is the digest of the public key here, where
  // an added key has that of its bytes.
  std::vector<Assignment> columns = {
      {"ns", std::string(kNamespace)},
      {"cls", kSecClassKey},
      {"agrp", item.accessGroup.value_or(kDefaultAccessGroup)},
      {"pdmn", item.accessControl ? item.accessControl->protection() : kSecAttrAccessibleWhenUnlocked},
      {"sync", std::int64_t(0)},
      {"kcls", kSecAttrKeyClassPrivate},
      {"atag", item.applicationTag},
      {"type", kSecAttrKeyTypeECSECPrimeRandom},
      {"bsiz", std::int64_t(256)},
      {"klbl", sha1(item.publicKey)},
      {"perm", std::int64_t(1)},
      {"data", item.objectID},
      {"pubk", item.publicKey},
      {"secret", item.secret},
      {"oid", item.objectID},
  };
  if (item.accessControl) columns.push_back({"acfl", static_cast<std::int64_t>(item.accessControl->flags())});
  if (item.label) columns.push_back({"labl", *item.label});
  if (!item.tokenID.empty()) columns.push_back({"tkid", item.tokenID});
  return runTransaction(true, [&](sqlite::Connection& db) {
    std::int64_t rowid = 0;
    return insertRow(db, columns, &rowid);
  });
}

// Reports whether the user must be asked but does not ask; that is left to the caller. Both
// outputs are set only once a secret has been found.
OSStatus loadPrivateKey(const ns::Data& objectID, ns::Data* secret, bool* requiresUserAuthentication) {
  return runTransaction(false, [&](sqlite::Connection& db) {
    Statement s = db.cached("SELECT secret, acfl FROM items WHERE ns = ? AND cls = ? AND oid = ?", nullptr);
    if (!s) return errSecIO;
    s.bindText(1, kNamespace);
    s.bindText(2, kSecClassKey);
    s.bindBlob(3, objectID);
    const sqlite::Step step = s.step(nullptr);
    if (step == sqlite::Step::Done) return errSecItemNotFound;
    // storeGeneratedKey writes secret together with oid, so a NULL here is an error and not a
    // missing item.
    if (step != sqlite::Step::Row || s.isNull(0)) return errSecIO;
    *secret = s.blob(0);
    *requiresUserAuthentication = !s.isNull(1) && (static_cast<SecAccessControlCreateFlags>(s.integer(1)) &
                                                   kSecAccessControlUserAuthenticationFlags) != 0;
    return errSecSuccess;
  });
}

OSStatus authenticateUser(const std::shared_ptr<LAContext>& context) {
  // Read once, before the prompt, so the reuse window runs from the moment of asking and the time
  // spent in the prompt counts against it.
  const double now = ns::Clock::uptime();
  // A reuse does not record a new time, so repeated calls cannot stretch the window: with 10
  // seconds and a prompt at 100, a reuse at 109 still leaves 111 to ask again.
  if (context && context->hasRecentAuthentication(now)) return errSecSuccess;
  const OSStatus status = SecTestHooks::askUserAuthentication();
  if (status == errSecSuccess && context) context->recordAuthentication(now);
  return status;
}

}  // namespace keychain
