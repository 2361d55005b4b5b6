#pragma once
// The source over a file on the worker's own file system (source types 13 and 15). The size
// recorded in the task is the contract: every read is checked against it.
// Thread safety: immutable after construction; each read opens its own file handle.
#include <cstdint>
#include <memory>
#include <string>

#include "kvo/body_digester.h"
#include "sources/data_source.h"

namespace tidemark::sources {

class FSDataSource : public DataSource {
 public:
  FSDataSource(uint32_t logID, std::string objectName, std::string lastModified, std::shared_ptr<PutObjectArgs> args)
      : logID_(logID), objectName_(std::move(objectName)), lastModified_(std::move(lastModified)), args_(std::move(args)) {}

  Result<kvo::Body> getBodyStream(const VexUploadInfo& info) override;
  std::string getLastModified() override { return lastModified_; }
  std::pair<std::string, std::shared_ptr<PutObjectArgs>> getMeta() override { return {"unknown", args_}; }

 private:
  const uint32_t logID_;
  const std::string objectName_;
  const std::string lastModified_;
  const std::shared_ptr<PutObjectArgs> args_;
};

Result<DataSourcePtr> NewFSDataSource(dispatch::TaskInfo& taskInfo, uint32_t logID);

// The inclusive byte range startOffset..endOffset of a file (endOffset = startOffset - 1
// gives no bytes). Fails when the file holds fewer bytes than asked for. With `digest` every
// chunk is fed to it right after it is read.
Result<std::string> ReadFileRange(const std::string& filePath, int64_t startOffset, int64_t endOffset,
                                  kvo::BodyDigester* digest = nullptr);

// The file from its start, at most `limit` bytes (all when below 0); *sizeOnDisk gets the
// size of a regular file. With `digest` every chunk is fed to it right after it is read.
Result<std::string> ReadWholeFile(const std::string& filePath, int64_t limit = -1, int64_t* sizeOnDisk = nullptr,
                                  kvo::BodyDigester* digest = nullptr);

}  // namespace tidemark::sources
