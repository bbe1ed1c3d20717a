/*
 * Names the error domain, the user-info key for the failing URL and the numeric codes with which a
 * URL load reports why it ended. The constants are inline, so several sources can include them and
 * still share one definition.
 */
#pragma once
// The error domain and codes of URL loading.

#include <cstdint>
#include <string>
#include <string_view>

namespace ns {

// A view of a literal; an Error that needs an owned string has to build one, as makeURLError does
// through urlErrorNames().
inline constexpr std::string_view NSURLErrorDomain = "NSURLErrorDomain";
// User-info key: the URL the load failed on (string).
inline constexpr char NSURLErrorFailingURLStringErrorKey[] = "NSErrorFailingURLStringKey";

inline constexpr std::int64_t NSURLErrorUnknown = -1;
// Covers a cancelled task and also a delegate that cancels the server's trust challenge; the
// description tells them apart.
inline constexpr std::int64_t NSURLErrorCancelled = -999;
inline constexpr std::int64_t NSURLErrorBadURL = -1000;
inline constexpr std::int64_t NSURLErrorTimedOut = -1001;
inline constexpr std::int64_t NSURLErrorUnsupportedURL = -1002;
inline constexpr std::int64_t NSURLErrorCannotFindHost = -1003;
inline constexpr std::int64_t NSURLErrorCannotConnectToHost = -1004;
inline constexpr std::int64_t NSURLErrorNetworkConnectionLost = -1005;
inline constexpr std::int64_t NSURLErrorHTTPTooManyRedirects = -1007;
inline constexpr std::int64_t NSURLErrorBadServerResponse = -1011;
inline constexpr std::int64_t NSURLErrorUserCancelledAuthentication = -1012;
inline constexpr std::int64_t NSURLErrorCannotDecodeContentData = -1016;
inline constexpr std::int64_t NSURLErrorCannotParseResponse = -1017;
inline constexpr std::int64_t NSURLErrorFileDoesNotExist = -1100;
inline constexpr std::int64_t NSURLErrorDataLengthExceedsMaximum = -1103;
inline constexpr std::int64_t NSURLErrorSecureConnectionFailed = -1200;
inline constexpr std::int64_t NSURLErrorServerCertificateUntrusted = -1202;
inline constexpr std::int64_t NSURLErrorCannotCreateFile = -3000;
inline constexpr std::int64_t NSURLErrorCannotWriteToFile = -3003;

}  // namespace ns
