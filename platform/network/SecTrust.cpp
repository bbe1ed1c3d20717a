/*
 * Checks a server's certificate chain: it decodes the DER blobs into an OpenSSL stack, gets an
 * anchor store, verifies the chain for purpose, time and host, and maps the verify error to an
 * OSStatus with text. Anchor stores are cached per file and shared by all threads under one mutex.
 * Each evaluation takes its own reference to a store, so the verification itself runs outside the
 * lock.
 */
#include "network/SecTrust.h"

#include <arpa/inet.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cmath>
#include <ctime>
#include <map>
#include <tuple>

#include "dispatch/ThreadSafety.h"
#include "foundation/Date.h"

namespace {

// Loaded anchor stores, by file (the empty name is the system's store). A
// file is loaded again when it changed on disk.
struct StoreEntry {
  X509_STORE* store = nullptr;
  // Device, inode, size and modification time (seconds, nanoseconds). It stays all zero for the
  // system's store, which is therefore loaded successfully once and then kept.
  std::tuple<dev_t, ino_t, off_t, std::int64_t, long> identity{};
};
constinit dispatch::Mutex gStoresMutex;
std::map<std::string, StoreEntry>& stores() TV_REQUIRES(gStoresMutex) {
  static auto* map = new std::map<std::string, StoreEntry>();  // kept for the life of the process
  return *map;
}

// A reference to the store for the anchors; null with a reason when they cannot be loaded.
X509_STORE* copyStore(const std::optional<std::string>& file, std::string* problem) {
  std::tuple<dev_t, ino_t, off_t, std::int64_t, long> identity{};
  if (file) {
    struct stat st{};
    if (stat(file->c_str(), &st) != 0) {
      *problem = "the trusted certificates file cannot be read: " + *file;
      return nullptr;
    }
    // Taken before the load: if the file is replaced in between, the older identity is recorded
    // and the next call loads again.
    identity = {st.st_dev, st.st_ino, st.st_size, static_cast<std::int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec};
  }
  const std::string key = file ? *file : std::string();
  dispatch::MutexLock lock(gStoresMutex);
  // Creates an entry with a null store on first use. A failed load leaves the entry as it was, so
  // a later call tries again.
  StoreEntry& entry = stores()[key];
  if (!entry.store || entry.identity != identity) {
    X509_STORE* store = X509_STORE_new();
    const bool loaded = store && (file ? X509_STORE_load_file(store, file->c_str()) == 1
                                       : X509_STORE_set_default_paths(store) == 1);
    if (!loaded) {
      X509_STORE_free(store);
      *problem = file ? "the trusted certificates file holds no certificate: " + *file
                      : "the system's trusted certificates cannot be loaded";
      return nullptr;
    }
    // Drops only the cache's reference; evaluations still using the old store hold their own.
    X509_STORE_free(entry.store);
    entry.store = store;
    entry.identity = identity;
  }
  // Taken under the lock, or a reload on another thread could free the store before the caller
  // owns a reference.
  X509_STORE_up_ref(entry.store);
  return entry.store;
}

bool isIPAddress(const std::string& host) {
  unsigned char buffer[16];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

OSStatus statusFor(int verifyError) {
  switch (verifyError) {
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return errSecHostNameMismatch;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    // A certificate that is not valid yet shares the code for an expired one; the error text still
    // tells them apart.
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return errSecCertificateExpired;
    default:
      return errSecNotTrusted;
  }
}

void setError(std::optional<ns::Error>* error, OSStatus status, const std::string& text) {
  if (error) *error = SecErrorMake(status, text);
}

}  // namespace

SecTrustRef SecTrustCreateForSSLServer(std::vector<ns::Data> certificates, std::string host,
                                       std::optional<std::string> anchorCertificatesFile) {
  return std::make_shared<SecTrust>(std::move(certificates), std::move(host), std::move(anchorCertificatesFile));
}

std::int64_t SecTrustGetCertificateCount(const SecTrustRef& trust) {
  return trust ? static_cast<std::int64_t>(trust->certificates().size()) : 0;
}

bool SecTrustEvaluateWithError(const SecTrustRef& trust, std::optional<ns::Error>* error) {
  if (error) error->reset();
  if (!trust || trust->certificates().empty()) {
    setError(error, errSecCreateChainFailed, "The server presented no certificate.");
    return false;
  }
  STACK_OF(X509)* chain = sk_X509_new_null();
  X509* leaf = nullptr;
  for (const auto& der : trust->certificates()) {
    const unsigned char* p = der.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // d2i_X509 moves p past what it parsed, so trailing bytes are refused too: a 900-byte blob
    // holding an 896-byte certificate leaves p 4 short of the end.
    if (!cert || p != der.data() + der.size()) {
      X509_free(cert);
      sk_X509_pop_free(chain, X509_free);
      setError(error, errSecCreateChainFailed, "A certificate of the server cannot be read.");
      return false;
    }
    // Borrowed, not owned: the stack frees the leaf along with the rest.
    if (!leaf) leaf = cert;
    sk_X509_push(chain, cert);
  }

  std::string problem;
  X509_STORE* store = copyStore(trust->anchorCertificatesFile(), &problem);
  if (!store) {
    sk_X509_pop_free(chain, X509_free);
    setError(error, errSecNotTrusted, "The certificate for this server is invalid: " + problem);
    return false;
  }

  X509_STORE_CTX* context = X509_STORE_CTX_new();
  bool trusted = false;
  int verifyError = X509_V_ERR_UNSPECIFIED;
  // The presented chain only helps to build a path; trust comes from the store. If this setup
  // fails, the unspecified error remains and maps to errSecNotTrusted.
  if (context && X509_STORE_CTX_init(context, store, leaf, chain) == 1) {
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context);
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    const double now = std::floor(ns::Clock::now());
    // Keeps the cast to time_t in range; for other values OpenSSL uses the system's time.
    if (std::isfinite(now) && now >= 0 && now < 1e12) {
      X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(now));
    }
    const std::string& host = trust->host();
    if (!host.empty()) {
      if (isIPAddress(host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
      } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
      }
    }
    trusted = X509_verify_cert(context) == 1;
    verifyError = X509_STORE_CTX_get_error(context);
  }
  // The context goes first, since it points into the store and the chain.
  X509_STORE_CTX_free(context);
  X509_STORE_free(store);
  sk_X509_pop_free(chain, X509_free);

  if (!trusted) {
    setError(error, statusFor(verifyError),
             std::string("The certificate for this server is invalid: ") + X509_verify_cert_error_string(verifyError) +
                 (!trust->host().empty() ? " (host \"" + trust->host() + "\")" : ""));
  }
  return trusted;
}
