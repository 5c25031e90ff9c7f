// For tests: a file system for the index store (Options::env) whose writes
// fail on demand, as on a full disk. A failing append writes the first half
// of its data and then fails, so that the store's log is left with a torn
// record, as a write cut short by a full disk leaves it; new files cannot be
// made meanwhile.
#pragma once

#include <leveldb/env.h>
#include <leveldb/status.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace txg::store::testing {

class FailingEnv : public leveldb::EnvWrapper {
 public:
  FailingEnv() : EnvWrapper(leveldb::Env::Default()) {}

  // Every write fails from now on, until Heal.
  void FailWrites() { failing_ = true; }
  // Writes fail from the first append whose data holds `marker` on.
  void FailFrom(std::string marker) {
    std::lock_guard lock(mutex_);
    marker_ = std::move(marker);
  }
  // Writes work again.
  void Heal() {
    std::lock_guard lock(mutex_);
    marker_.clear();
    failing_ = false;
  }
  bool failing() const { return failing_; }

  leveldb::Status NewWritableFile(const std::string& name,
                                  leveldb::WritableFile** result) override {
    if (failing_) return NoSpace(name);
    return Wrap(name, target()->NewWritableFile(name, result), result);
  }
  leveldb::Status NewAppendableFile(const std::string& name,
                                    leveldb::WritableFile** result) override {
    if (failing_) return NoSpace(name);
    return Wrap(name, target()->NewAppendableFile(name, result), result);
  }

 private:
  class File : public leveldb::WritableFile {
   public:
    File(FailingEnv& env, std::string name, leveldb::WritableFile* target)
        : env_(env), name_(std::move(name)), target_(target) {}
    leveldb::Status Append(const leveldb::Slice& data) override {
      if (!env_.FailsAppend(data)) return target_->Append(data);
      (void)target_->Append(leveldb::Slice(data.data(), data.size() / 2));
      return NoSpace(name_);
    }
    leveldb::Status Close() override { return target_->Close(); }
    leveldb::Status Flush() override { return env_.failing() ? NoSpace(name_) : target_->Flush(); }
    leveldb::Status Sync() override { return env_.failing() ? NoSpace(name_) : target_->Sync(); }

   private:
    FailingEnv& env_;
    std::string name_;
    std::unique_ptr<leveldb::WritableFile> target_;
  };

  static leveldb::Status NoSpace(const std::string& name) {
    return leveldb::Status::IOError(name, "No space left on device");
  }

  leveldb::Status Wrap(const std::string& name, leveldb::Status opened,
                       leveldb::WritableFile** result) {
    if (!opened.ok()) return opened;
    *result = new File(*this, name, *result);
    return opened;
  }

  bool FailsAppend(const leveldb::Slice& data) {
    if (failing_) return true;
    std::lock_guard lock(mutex_);
    if (marker_.empty() ||
        std::string_view(data.data(), data.size()).find(marker_) == std::string_view::npos) {
      return false;
    }
    failing_ = true;
    return true;
  }

  std::atomic<bool> failing_{false};
  std::mutex mutex_;
  std::string marker_;  // guarded by mutex_
};

}  // namespace txg::store::testing
