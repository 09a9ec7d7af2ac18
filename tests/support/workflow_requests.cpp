/*
 * Collects from the fake service's log the begin, complete and upload posts of one recording and
 * asserts one of each under a shared 36-character workflow id.
 */
#include "support/workflow_requests.h"

#include <gtest/gtest.h>

namespace qv::test {

void expect_one_workflow(const FakeService& svc, WorkflowRequests& out) {
  auto begin = svc.requests_to("POST", "/transcriptions/context/begin");
  auto complete = svc.requests_to("POST", "/transcriptions/context/complete");
  auto upload = svc.requests_to("POST", "/transcriptions");
  ASSERT_EQ(begin.size(), 1u);
  ASSERT_EQ(complete.size(), 1u);
  ASSERT_EQ(upload.size(), 1u);
  const auto wf = begin[0].header("x-workflow-id");
  ASSERT_TRUE(wf && wf->size() == 36);
  EXPECT_EQ(complete[0].header("x-workflow-id"), wf);
  EXPECT_EQ(upload[0].header("x-workflow-id"), wf);
  // ASSERT_* returns early from this void function, so `out` is filled only when every check above
  // passed.
  out = {begin[0], complete[0], upload[0], *wf};
}

}  // namespace qv::test
