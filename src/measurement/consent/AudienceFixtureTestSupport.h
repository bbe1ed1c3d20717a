#pragma once
// Fixtures of the audience tests (header only): the measurement core's fresh
// process, or the measurement database's, each hearing every monitor report,
// and an evaluator over the database with helpers to store its rows.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "measurement/consent/AudienceTestSupport.h"
#include "measurement/consent/VUZAudience.h"
#include "measurement/core/MeasurementCoreTestSupport.h"
#include "measurement/storage/DatabaseTestSupport.h"

namespace audience_test {

// The reports are heard from after the base fixture's restart, which forgets earlier observers.
template <class Base>
class WithMonitorReports : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    reports_.emplace();
  }
  void TearDown() override {
    reports_.reset();
    Base::TearDown();
  }
  core_test::MonitorReports& reports() { return *reports_; }

 private:
  std::optional<core_test::MonitorReports> reports_;
};

using AudienceCoreTest = WithMonitorReports<core_test::MeasurementCoreTest>;

// The evaluator over a real measurement database in a fresh home.
class AudienceDatabaseTest : public WithMonitorReports<database_test::DatabaseTest> {
 protected:
  void SetUp() override {
    WithMonitorReports::SetUp();
    audience_ = VUZAudience::initWithDatabase(db_);
  }
  void TearDown() override {
    audience_.reset();
    WithMonitorReports::TearDown();
  }

  void storeEventFilters(std::int32_t audienceID, const std::vector<std::shared_ptr<ANMPBEventFilter>>& filters) {
    std::vector<std::shared_ptr<VUZEventFilter>> rows;
    for (const auto& filter : filters) rows.push_back(eventFilterRow(audienceID, filter));
    ns::Error e;
    ASSERT_TRUE(db_->updateEventFilters(rows, &e)) << database_test::describe(e);
  }
  void storePropertyFilters(std::int32_t audienceID,
                            const std::vector<std::shared_ptr<ANMPBPropertyFilter>>& filters) {
    std::vector<std::shared_ptr<VUZPropertyFilter>> rows;
    for (const auto& filter : filters) rows.push_back(propertyFilterRow(audienceID, filter));
    ns::Error e;
    ASSERT_TRUE(db_->updatePropertyFilters(rows, &e)) << database_test::describe(e);
  }
  // In one transaction: one sync for all rows.
  void storeResults(const std::vector<std::shared_ptr<VUZFilterResult>>& results) {
    ns::Error e;
    ASSERT_TRUE(db_->performTransaction([&] { return db_->updateFilterResults(results, &e); }))
        << database_test::describe(e);
  }
  void storeResult(std::int32_t audienceID, const ns::Data& current,
                   const std::optional<ns::Data>& previous = std::nullopt) {
    storeResults({VUZFilterResult::initWithAudienceID(audienceID, current, previous)});
  }
  std::shared_ptr<VUZFilterResult> result(std::int32_t audienceID) {
    return db_->filterResultForAudienceID(audienceID, nullptr);
  }

  std::shared_ptr<VUZAudience> audience_;
};

}  // namespace audience_test
