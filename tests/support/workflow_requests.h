// What the fake service received for one recording: the announcement, the
// context and the upload, each exactly once and all under one workflow id.
#pragma once

#include <string>

#include "fakes/fake_service.h"

namespace qv::test {

struct WorkflowRequests {
  FakeRequest begin;
  FakeRequest complete;
  FakeRequest upload;
  std::string workflow_id;
};

// Fails the test (fatally, so wrap it in ASSERT_NO_FATAL_FAILURE) unless
// each of the three came once under the same workflow id.
void expect_one_workflow(const FakeService& svc, WorkflowRequests& out);

}  // namespace qv::test
