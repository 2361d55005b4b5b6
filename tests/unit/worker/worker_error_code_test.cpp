/*
 * Pins the code-to-name table of StatusCodeName: codes 1 to 18 each have a fixed name, and the
 * values tried outside that range give an empty one.
 */
#include "worker/worker_error_code.h"

#include <gtest/gtest.h>

namespace tidemark::worker {
namespace {

TEST(WorkerErrorCode, NamesOfEveryCode) {
  struct Case {
    int32_t code;
    const char* name;
  } cases[] = {
      {0, ""},
      {1, "VEX_OK"},
      {2, "VEX_PUT_OBJECT_ERROR"},
      {3, "VEX_NEW_BODY_STREAM_ERROR"},
      {4, "VEX_INIT_MULTIPART_UPLOAD_ERROR"},
      {5, "VEX_MULTIPART_UPLOAD_ERROR"},
      {6, "VEX_COMPLETE_MULTIPART_UPLOAD_ERROR"},
      {7, "MAXIMUM_PART_LIMIT_EXCEEDED"},
      {8, "GET_OBJECT_META_ERROR"},
      {9, "GET_OBJECT_LASTMODIFIED_ERROR"},
      {10, "GET_OBJECT_ERROR"},
      {11, "INIT_TASK_INSTANCE_ERROR"},
      {12, "DESTINATION_STORAGE_CLASS_ERROR"},
      {13, "CONTENT_LENGTH_NOT_EQUAL"},
      {14, "GET_DST_OBJECT_LASTMODIFIED_ERROR"},
      {15, "NOT_SUPPORT_UPLOAD_TYPE_ERROR"},
      {16, "OBJECT_SIZE_OUT_OF_RANGE"},
      {17, "VEX_CHECK_OBJECT_ERROR"},
      {18, "VEX_PUT_ACL_ERROR"},
      {19, ""},
      {-1, ""},
  };
  // The rows 0, 19 and -1 probe both edges of the range, so giving 19 a name means changing its
  // row here. The streamed code tells which row failed, as the loop goes on after a mismatch.
  for (const auto& c : cases) {
    EXPECT_EQ(StatusCodeName(c.code), c.name) << "code " << c.code;
  }
}

}  // namespace
}  // namespace tidemark::worker
