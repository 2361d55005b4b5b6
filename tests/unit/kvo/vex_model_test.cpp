// The listing replies' numbers: a number that does not fit its field is a refused reply, not
// another part number or size.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "kvo/vex_model.h"

namespace tidemark::kvo::vex {
namespace {

// The limits sit at both ends of each field: the extreme values decode exactly, and values just
// beyond are refused. Cutting 4294967297 to 32 bits would give part number 1, and
// 18446744073709551615 read as signed 64-bit would give size -1.
TEST(VexModel, ListPartsNumbersDecodeOnlyWhenTheyFit) {
  struct Case {
    const char* body;
    bool ok;
    int partNumber;
    int64_t size;
  } cases[] = {
      {R"({"parts":[{"partNumber":2147483647,"size":9223372036854775807}]})", true, 2147483647, INT64_MAX},
      {R"({"parts":[{"partNumber":-2147483648,"size":-9223372036854775808}]})", true, INT32_MIN, INT64_MIN},
      {R"({"parts":[{"partNumber":4294967297,"size":1}]})", false, 0, 0},
      {R"({"parts":[{"partNumber":-2147483649,"size":1}]})", false, 0, 0},
      {R"({"parts":[{"partNumber":1,"size":18446744073709551615}]})", false, 0, 0},
      {R"({"parts":[{"partNumber":1,"size":9223372036854775808}]})", false, 0, 0},
      {R"({"nextPartNumberMarker":4294967296,"parts":[]})", false, 0, 0},
  };
  for (const auto& c : cases) {
    ListPartsResult r;
    Status st = FromJson(nlohmann::json::parse(c.body), &r);
    ASSERT_EQ(st.ok(), c.ok) << c.body;
    if (c.ok) {
      // The assert ends the test on an empty list, before Parts[0] would be read out of range.
      ASSERT_EQ(r.Parts.size(), 1u) << c.body;
      EXPECT_EQ(r.Parts[0].PartNumber, c.partNumber) << c.body;
      EXPECT_EQ(r.Parts[0].Size, c.size) << c.body;
    } else {
      // Refused cases compare the error text alone, so their zero partNumber and size are
      // placeholders.
      EXPECT_NE(st.error().text.find("cannot unmarshal number"), std::string::npos) << st.error().text;
    }
  }
}

// 4294968296 is 2^32 + 1000, so a 32-bit cut would pass as a believable limit of 1000.
TEST(VexModel, ListUploadsMaxUploadsOutOfRangeIsRefused) {
  ListMultipartUploadsResult r;
  Status st = FromJson(nlohmann::json::parse(R"({"maxUploads":4294968296,"uploads":[]})"), &r);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().text.find("maxUploads"), std::string::npos) << st.error().text;
}

}  // namespace
}  // namespace tidemark::kvo::vex
