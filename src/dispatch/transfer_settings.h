#pragma once
// What every transfer task of one migration task carries alike: where the objects come from and
// go to, with which credentials and options. A migration task's records share one copy instead
// of each holding its own (with encrypted credentials that copy was most of a record's memory).
#include <cstdint>
#include <memory>
#include <string>

namespace tidemark::dispatch {

// Thread safety: immutable once shared; read it from any thread.
struct TransferSettings {
  int32_t SrcType = 0;
  std::string SrcAkEncrypt;        // bytes
  std::string SrcSkEncrypt;        // bytes
  std::string SrcStsTokenEncrypt;  // bytes
  std::string SrcEndpoint;
  std::string SrcBucketName;
  std::string SrcRegion;
  std::string SrcPrefix;
  std::string DstAkEncrypt;  // bytes
  std::string DstSkEncrypt;  // bytes
  std::string DstEndpoint;
  std::string DstBucketName;
  std::string DstRegion;
  std::string DstPrefix;
  std::string DstStorageClass;
  std::string DstBucketStorageClass;
  std::string DstACL;
  int64_t EncryptionType = 0;
  std::string MigTaskInfoID;
  std::string UserID;
  int32_t Strategy = 0;
  std::string TaskPerformanceSetting;

  bool operator==(const TransferSettings&) const = default;
};

using TransferSettingsPtr = std::shared_ptr<const TransferSettings>;

// Settings with every field empty, never null. Holding or copying it counts no references, so a
// record reset to it costs no shared counter.
const TransferSettingsPtr& NoTransferSettings();

// Settings of their own, to be filled in before they are shared.
inline std::shared_ptr<TransferSettings> NewTransferSettings() { return std::make_shared<TransferSettings>(); }

// New settings as `fill(TransferSettings&)` sets them.
template <class Fill>
TransferSettingsPtr MakeTransferSettings(Fill fill) {
  std::shared_ptr<TransferSettings> s = NewTransferSettings();
  fill(*s);
  return s;
}

}  // namespace tidemark::dispatch
