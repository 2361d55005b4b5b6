#pragma once
// Per-task preparation on the worker: credentials decrypted, the record checked and the
// destination name completed; plus small helpers shared by the worker (log ids, the worker's
// own address, HMAC-SHA1, the Kodo public-URL check).
// Thread safety: all functions are safe to call from many task threads at once; each works on
// the caller's own copy of the task record.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dispatch/task.h"
#include "net/address_guard.h"
#include "util/result.h"

namespace tidemark::worker {

// Decrypts one credential field; util::RsaDecrypt (the configured key file) in the process.
using Decryptor = std::function<Result<std::string>(std::string_view ciphertext)>;

// Fills SrcAk/SrcSk/SrcStsToken/DstAk/DstSk from their encrypted forms. A failed field is left
// empty and its error returned.
Status TransferTaskRsaDecrypt(dispatch::TaskInfo& t);
Status TransferTaskRsaDecrypt(dispatch::TaskInfo& t, const Decryptor& decrypt);

// Refuses incomplete or internal-address tasks; `checkInternalIP` is the worker setting
// IsCheckInternalIP (the one-argument form in worker/static_vars.h uses the process setting).
Status checkTaskInfo(const dispatch::TaskInfo& t, bool checkInternalIP,
                     const net::AddressGuard& guard = net::DefaultAddressGuard());

// Builds the final destination object name (and the COS bucket host); always succeeds.
Status completeTaskInfo(dispatch::TaskInfo& t);

// A 32-bit id for log correlation: low 12 bits of the process id in the top bits, random below.
uint32_t getNewLogid();

// The first IPv4 address of an interface that is up and not loopback, in system order.
Result<std::string> ExternalIP();
// The IPv4 text of an interface address (a mapped IPv6 address counts); none for loopback,
// IPv6 and unparsable texts. Accepts "a.b.c.d" and "a.b.c.d/len".
std::optional<std::string> getIPFromAddr(std::string_view address);

// HMAC-SHA1 of data keyed by key: the raw 20-byte digest.
Result<std::string> HmacSHA1(std::string_view key, std::string_view data);

// Succeeds when domain (trailing "/" removed) + "/" + key parses as a URL.
Status KodoMakePublicURL(std::string_view domain, std::string_view key);

}  // namespace tidemark::worker
