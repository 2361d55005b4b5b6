/*
 * Turns fault rule text into FaultRule values and decides, request by request, which fault to
 * inject. ParseFaultRule checks one comma-separated rule; Replace applies it line by line and
 * swaps the list in only once the whole text has parsed, while Add appends a rule unchecked. Pick
 * walks the list in order, updates the counters kept inside the rules and returns a FaultAction
 * holding its own copies, so the caller needs no lock to use it. The rules, their counters, the
 * random generator and the running total share one mutex.
 */
#include "common/fault_plan.h"

#include <charconv>
#include <sstream>

#include "common/http_message.h"

namespace tidemark::devstack {

namespace {

// The whole string must be a decimal number: from_chars skips no blanks and takes no '+', and for
// "12x" it stops at the 'x', which the end check refuses. A value beyond int64_t comes back
// through ec.
std::optional<int64_t> ParseInt(const std::string& s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseProbability(const std::string& s) {
  try {
    size_t used = 0;
    double v = std::stod(s, &used);
    // The negated range test also refuses NaN, which stod can parse: both comparisons are false
    // for it. Empty or out-of-range text makes stod throw and ends in the catch below.
    if (used != s.size() || !(v >= 0.0 && v <= 1.0)) return std::nullopt;
    return v;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::string FaultModeName(FaultMode mode) {
  switch (mode) {
    case FaultMode::kStatus500: return "500";
    case FaultMode::kStatus503: return "503";
    case FaultMode::kHttp400: return "http400";
    case FaultMode::kStatus: return "status";
    case FaultMode::kReset: return "reset";
    case FaultMode::kTruncate: return "truncate";
    case FaultMode::kDelay: return "delay";
    case FaultMode::kFlip: return "flip";
  }
  return "unknown";
}

// Settings still at their defaults are left out. A count of 0 is printed, since only a negative
// count means no limit.
std::string FaultRule::ToString() const {
  std::ostringstream ss;
  ss << "mode=" << FaultModeName(mode);
  if (count >= 0) ss << ",count=" << count;
  if (probability < 1.0) ss << ",prob=" << probability;
  if (skip > 0) ss << ",skip=" << skip;
  if (mode == FaultMode::kDelay) ss << ",ms=" << delayMs;
  if (mode == FaultMode::kStatus) ss << ",status=" << status;
  if (!code.empty()) ss << ",code=" << code;
  if (body != "json") ss << ",body=" << body;
  if (!method.empty()) ss << ",method=" << method;
  if (!pathPrefix.empty()) ss << ",path=" << pathPrefix;
  if (!param.empty()) ss << ",param=" << param;
  if (after) ss << ",after=1";
  return ss.str();
}

Result<FaultRule> ParseFaultRule(const std::string& text) {
  FaultRule rule;
  bool haveMode = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string item = TrimSpace(rest.substr(0, comma));
    // Without a further comma the rest becomes empty and the loop ends after this item.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // Doubled or trailing commas are tolerated: "mode=503,,count=4," gives the same rule as
    // "mode=503,count=4".
    if (item.empty()) continue;
    // Splits at the first '=', so a value may contain more of them: "path=/a=b" gives the prefix
    // "/a=b".
    size_t eq = item.find('=');
    if (eq == std::string::npos) return Error("fault rule item without '=': " + item);
    std::string key = ToLowerAscii(TrimSpace(item.substr(0, eq)));
    std::string value = TrimSpace(item.substr(eq + 1));
    if (key == "mode") {
      std::string m = ToLowerAscii(value);
      // The comma operator keeps both assignments in one statement, as the else-if chain has no
      // braces.
      if (m == "500") rule.mode = FaultMode::kStatus500, rule.status = 500;
      else if (m == "503") rule.mode = FaultMode::kStatus503, rule.status = 503;
      else if (m == "http400") rule.mode = FaultMode::kHttp400, rule.status = 400;
      else if (m == "status") rule.mode = FaultMode::kStatus;
      else if (m == "reset") rule.mode = FaultMode::kReset;
      else if (m == "truncate") rule.mode = FaultMode::kTruncate;
      else if (m == "delay") rule.mode = FaultMode::kDelay;
      else if (m == "flip") rule.mode = FaultMode::kFlip;
      else return Error("unknown fault mode: " + value);
      haveMode = true;
    } else if (key == "count" || key == "skip" || key == "ms" || key == "status") {
      auto v = ParseInt(value);
      // Negative numbers are refused, so "no limit" can only be expressed by leaving count out.
      if (!v || *v < 0) return Error("fault rule: bad " + key + ": " + value);
      if (key == "count") rule.count = *v;
      if (key == "skip") rule.skip = *v;
      if (key == "ms") rule.delayMs = *v;
      if (key == "status") {
        if (*v < 100 || *v > 599) return Error("fault rule: bad status: " + value);
        rule.status = static_cast<int>(*v);
      }
    } else if (key == "prob") {
      auto v = ParseProbability(value);
      if (!v) return Error("fault rule: bad prob (0..1): " + value);
      rule.probability = *v;
    } else if (key == "code") {
      rule.code = value;
    } else if (key == "body") {
      std::string b = ToLowerAscii(value);
      if (b != "json" && b != "empty" && b != "garbage") return Error("fault rule: bad body (json|empty|garbage): " + value);
      rule.body = b;
    } else if (key == "method") {
      rule.method = value;
    } else if (key == "path") {
      rule.pathPrefix = value;
    } else if (key == "param") {
      rule.param = value;
    } else if (key == "after") {
      if (value != "0" && value != "1") return Error("fault rule: bad after (0|1): " + value);
      rule.after = value == "1";
    } else {
      return Error("fault rule: unknown key: " + key);
    }
  }
  // Tested after the loop because mode may stand anywhere in the text. Without this test the
  // default kStatus500 would turn a rule lacking a mode into a 500 fault.
  if (!haveMode) return Error("fault rule without mode: " + text);
  // This also has to wait for the end, since after=1 may come before the mode it conflicts with.
  if (rule.after && (rule.mode == FaultMode::kReset || rule.mode == FaultMode::kTruncate ||
                     rule.mode == FaultMode::kDelay || rule.mode == FaultMode::kFlip)) {
    return Error("fault rule: after=1 only replaces a reply by a status: " + text);
  }
  return rule;
}

// The new rule goes last, so rules already in the list get the first chance at a request.
void FaultPlan::Add(FaultRule rule) {
  std::lock_guard<std::mutex> lk(mu_);
  rules_.push_back(std::move(rule));
}

Status FaultPlan::Replace(const std::string& text) {
  std::vector<FaultRule> fresh;
  std::istringstream in(text);
  std::string line;
  // Counts blank and comment lines too, so the number in an error matches the line in the text.
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    std::string t = TrimSpace(line);
    if (t.empty() || t[0] == '#') continue;
    auto r = ParseFaultRule(t);
    if (!r) return Error("line " + std::to_string(n) + ": " + r.error().text);
    fresh.push_back(std::move(r.value()));
  }
  // Locked only after parsing succeeded: a concurrent Pick sees the old list or the new one, never
  // a mixture. The new rules start with zero counters, while fired_ runs on.
  std::lock_guard<std::mutex> lk(mu_);
  rules_ = std::move(fresh);
  return Ok();
}

void FaultPlan::Clear() {
  std::lock_guard<std::mutex> lk(mu_);
  rules_.clear();
}

// A rule that matches but is still skipping, used up or loses its draw passes the request on to
// later rules. With "mode=503,count=4,method=PUT" followed by "mode=delay", the first four PUTs
// get 503 and the fifth is delayed.
std::optional<FaultAction> FaultPlan::Pick(const std::string& method, const std::string& rawPath,
                                           const std::vector<std::string>& params) {
  std::lock_guard<std::mutex> lk(mu_);
  for (auto& r : rules_) {
    if (!r.method.empty() && !EqualsIgnoreCase(r.method, method)) continue;
    // The prefix is compared byte for byte with the undecoded path; a path shorter than the prefix
    // compares unequal.
    if (!r.pathPrefix.empty() && rawPath.compare(0, r.pathPrefix.size(), r.pathPrefix) != 0) continue;
    if (!r.param.empty()) {
      bool found = false;
      for (const auto& p : params) found = found || p == r.param;
      if (!found) continue;
    }
    // Comes before ++r.seen, so a used-up rule stops counting. With skip=2,count=1 the third match
    // fires and seen stays at 3.
    if (r.count >= 0 && r.fired >= r.count) continue;
    ++r.seen;
    if (r.seen <= r.skip) continue;
    // The generator advances only for rules with a probability below 1. A lost draw raises seen
    // but not fired, so it uses up none of count.
    if (r.probability < 1.0) {
      std::uniform_real_distribution<double> dist(0.0, 1.0);
      if (dist(rng_) >= r.probability) continue;
    }
    ++r.fired;
    ++fired_;
    FaultAction a;
    a.mode = r.mode;
    a.delayMs = r.delayMs;
    a.status = r.status;
    a.body = r.body;
    a.code = r.code;
    a.after = r.after;
    // A code given in the rule wins; kStatus without one leaves the code empty.
    if (a.code.empty()) {
      if (r.mode == FaultMode::kStatus500) a.code = "InternalError";
      if (r.mode == FaultMode::kStatus503) a.code = "ServiceUnavailable";
      if (r.mode == FaultMode::kHttp400) a.code = "Http400";
    }
    a.rule = r.ToString();
    return a;
  }
  return std::nullopt;
}

// Returns a snapshot, including each rule's seen and fired counters at that moment.
std::vector<FaultRule> FaultPlan::Rules() const {
  std::lock_guard<std::mutex> lk(mu_);
  return rules_;
}

// The total covers rules since removed: neither Replace nor Clear resets it.
int64_t FaultPlan::Fired() const {
  std::lock_guard<std::mutex> lk(mu_);
  return fired_;
}

}  // namespace tidemark::devstack
