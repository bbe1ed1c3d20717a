#pragma once
// A pair of callbacks a Vivodivu plugin can hand on for one method call: one
// for the result, one for an error. The record only holds them.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "foundation/Error.h"
#include "foundation/Value.h"

class FLTVivodivuMethodCallResult {
 public:
  using SuccessBlock = std::function<void(const ns::Value& result)>;
  // The parts of FLTVivodivuPlugin::createFlutterErrorFromCode.
  using ErrorBlock = std::function<void(const std::string& code, const std::optional<std::string>& message,
                                        const std::optional<ns::Dictionary>& details,
                                        const std::optional<ns::Error>& error)>;

  static std::shared_ptr<FLTVivodivuMethodCallResult> createWithSuccess(SuccessBlock success, ErrorBlock error);

  const SuccessBlock& success() const { return success_; }
  void setSuccess(SuccessBlock success) { success_ = std::move(success); }
  const ErrorBlock& error() const { return error_; }
  void setError(ErrorBlock error) { error_ = std::move(error); }

 private:
  SuccessBlock success_;
  ErrorBlock error_;
};
