// Feeds peer bytes through the frame parser and every record decoder of the task
// service, the way a server or a worker reads them off the wire. A decoded record must
// survive encoding and decoding again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dispatch/messages.h"
#include "rpc/frame.h"

namespace {

using namespace tidemark;

// Small enough that the fuzzer reaches the limit checks, large enough for real records.
constexpr size_t kMaxFrame = 1 << 16;

void Check(bool cond) {
  if (!cond) std::abort();
}

template <typename T>
void DecodeAny(std::string_view body) {
  T m;
  (void)dispatch::Decode(body, m);
}

void DecodeRecords(std::string_view body) {
  DecodeAny<dispatch::GetTaskRequest>(body);
  DecodeAny<dispatch::CompleteTaskRequest>(body);
  DecodeAny<dispatch::CompleteTaskResponse>(body);
  DecodeAny<dispatch::RenewTaskRequest>(body);

  dispatch::TaskInfo t;
  if (dispatch::Decode(body, t)) {
    dispatch::TaskInfo again;
    Check(static_cast<bool>(dispatch::Decode(dispatch::Encode(t), again)));
    Check(again == t);
  }
  dispatch::GetTaskResponse rsp;
  if (dispatch::Decode(body, rsp)) {
    dispatch::GetTaskResponse again;
    Check(static_cast<bool>(dispatch::Decode(dispatch::Encode(rsp), again)));
    Check(again.Tasks == rsp.Tasks && again.Code == rsp.Code);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The raw input as one record body, as a handler would see it.
  DecodeRecords(in);
  // The input as a byte stream of frames, as a connection reads it.
  size_t off = 0;
  while (off < in.size()) {
    rpc::Frame f;
    auto took = rpc::ParseFrame(in.substr(off), kMaxFrame, f);
    if (!took.ok() || *took == 0) break;
    Check(*took <= in.size() - off);
    std::string again = rpc::EncodeFrame(f.kind, f.seq, f.name, f.body);
    Check(again == in.substr(off, *took));
    off += *took;
    DecodeRecords(f.body);
  }
  return 0;
}
