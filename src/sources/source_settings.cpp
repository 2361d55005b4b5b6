// The process-wide settings the sources read: written once by the worker's start-up, read by
// every task.
#include <mutex>

#include "sources/data_source.h"

namespace tidemark::sources {
namespace {

std::mutex gSettingsMu;
SourceSettings* gSettings = nullptr;  // process-wide, written at worker start-up

}  // namespace

const SourceSettings& CurrentSourceSettings() {
  std::lock_guard<std::mutex> lock(gSettingsMu);
  if (!gSettings) gSettings = new SourceSettings();
  return *gSettings;
}

kvo::BodyDigests SourceBodyDigests() {
  return CurrentSourceSettings().ContentProof ? kvo::BodyDigests::kMd5Crc64 : kvo::BodyDigests::kMd5;
}

void SetSourceSettings(SourceSettings settings) {
  std::lock_guard<std::mutex> lock(gSettingsMu);
  if (!gSettings) gSettings = new SourceSettings();
  *gSettings = std::move(settings);
}

}  // namespace tidemark::sources
