/*
 * Builds the shared record and moves both callbacks into it through the setters, calling neither;
 * an empty callback is stored as it is.
 */
#include "vivodivu_core/FLTVivodivuMethodCallResult.h"

std::shared_ptr<FLTVivodivuMethodCallResult> FLTVivodivuMethodCallResult::createWithSuccess(SuccessBlock success,
                                                                                          ErrorBlock error) {
  auto result = std::make_shared<FLTVivodivuMethodCallResult>();
  result->setError(std::move(error));
  result->setSuccess(std::move(success));
  return result;
}
