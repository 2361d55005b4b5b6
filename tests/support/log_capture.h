/*
 * Swaps a logger's filters for a single one at DEBUG level whose writer keeps messages in memory,
 * and puts the earlier filters back when the capture object is destroyed. Tests read the messages
 * through the capture object's pointer-like operators, and a mutex in the writer guards the lines
 * between logging and reading threads. The logger must outlive the capture, which holds only a
 * reference to it.
 */
#pragma once
// Collects the messages of a logger for assertions; restores the logger's filters after.
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"
#include "log/log_writer.h"

namespace tidemark::testing {

class CaptureWriter : public log::LogWriter {
 public:
  void LogWrite(std::shared_ptr<const log::LogRecord> rec) override {
    std::lock_guard<std::mutex> l(mu_);
    lines_.push_back(rec->Message);
  }
  void Close() override {}
  void Flush() override {}
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> l(mu_);
    return lines_;
  }
  // Counts messages equal to the whole text; Contains also accepts a part.
  size_t Count(const std::string& text) {
    std::lock_guard<std::mutex> l(mu_);
    return static_cast<size_t>(std::count(lines_.begin(), lines_.end(), text));
  }
  bool Contains(const std::string& part) {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& s : lines_) {
      if (s.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class LogCapture {
 public:
  explicit LogCapture(log::Logger& logger) : logger_(logger), saved_(logger.Filters()) {
    writer_ = std::make_shared<CaptureWriter>();
    logger_.SetFilters({{"capture", log::Filter{log::LevelType::DEBUG, writer_}}});
  }
  ~LogCapture() { logger_.SetFilters(saved_); }
  CaptureWriter& operator*() { return *writer_; }
  CaptureWriter* operator->() { return writer_.get(); }

 private:
  log::Logger& logger_;
  std::map<std::string, log::Filter> saved_;
  std::shared_ptr<CaptureWriter> writer_;
};

}  // namespace tidemark::testing
