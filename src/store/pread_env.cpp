#include "store/pread_env.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

namespace txg::store {
namespace {

// Files that keep their descriptor open; beyond that a file opens itself for
// each read, so that a large index cannot use up the process's descriptors.
class DescriptorBudget {
 public:
  explicit DescriptorBudget(long descriptors) : left_(descriptors) {}
  bool Take() {
    if (left_.fetch_sub(1, std::memory_order_relaxed) > 0) return true;
    Give();
    return false;
  }
  void Give() { left_.fetch_add(1, std::memory_order_relaxed); }

 private:
  std::atomic<long> left_{0};
};

leveldb::Status IoError(const std::string& name, int error) {
  return error == ENOENT ? leveldb::Status::NotFound(name, std::strerror(error))
                         : leveldb::Status::IOError(name, std::strerror(error));
}

class PreadFile : public leveldb::RandomAccessFile {
 public:
  // `fd` is open and owned, or -1 for a file opened at each read.
  PreadFile(std::string name, int fd, DescriptorBudget& budget, bool read_ahead)
      : name_(std::move(name)), fd_(fd), budget_(budget), read_ahead_(read_ahead) {}
  ~PreadFile() override {
    if (fd_ >= 0) {
      ::close(fd_);
      budget_.Give();
    }
  }

  leveldb::Status Read(uint64_t offset, size_t n, leveldb::Slice* result,
                       char* scratch) const override {
    int fd = fd_;
    if (fd < 0) {
      fd = ::open(name_.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return IoError(name_, errno);
      if (!read_ahead_) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    }
    size_t got = 0;
    int error = 0;
    while (got < n) {
      ssize_t r = ::pread(fd, scratch + got, n - got, static_cast<off_t>(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) error = errno;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    if (fd != fd_) ::close(fd);
    *result = leveldb::Slice(scratch, got);
    return error != 0 ? IoError(name_, error) : leveldb::Status::OK();
  }

 private:
  const std::string name_;
  const int fd_;
  DescriptorBudget& budget_;
  const bool read_ahead_;
};

class Env : public leveldb::EnvWrapper {
 public:
  Env(long kept_descriptors, bool read_ahead)
      : EnvWrapper(leveldb::Env::Default()), budget_(kept_descriptors), read_ahead_(read_ahead) {}

  leveldb::Status NewRandomAccessFile(const std::string& name,
                                      leveldb::RandomAccessFile** result) override {
    *result = nullptr;
    int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return IoError(name, errno);
    // Advice belongs to the open file: a kept descriptor gets it once, one
    // opened per read gets it at each open.
    if (!read_ahead_) (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    if (!budget_.Take()) {
      ::close(fd);
      fd = -1;
    }
    *result = new PreadFile(name, fd, budget_, read_ahead_);
    return leveldb::Status::OK();
  }

 private:
  DescriptorBudget budget_;
  const bool read_ahead_;
};

long FifthOfDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1000;
  return static_cast<long>(limit.rlim_cur / 5);
}

}  // namespace

leveldb::Env* PreadEnv() {
  static Env* env =
      new Env(FifthOfDescriptorLimit(), true);  // outlives every store, like the default Env
  return env;
}

leveldb::Env* PreadEnvWithoutReadAhead() {
  static Env* env = new Env(FifthOfDescriptorLimit(), false);
  return env;
}

std::unique_ptr<leveldb::Env> NewPreadEnv(long kept_descriptors, bool read_ahead) {
  return std::make_unique<Env>(kept_descriptors, read_ahead);
}

}  // namespace txg::store
