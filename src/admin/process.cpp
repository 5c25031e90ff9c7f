#include "admin/process.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace txg::admin {
namespace {

std::optional<uint64_t> ResidentBytes() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return std::nullopt;
  unsigned long long size = 0, resident = 0;
  const bool read = std::fscanf(f, "%llu %llu", &size, &resident) == 2;
  std::fclose(f);
  const long page = ::sysconf(_SC_PAGESIZE);
  if (!read || page <= 0) return std::nullopt;
  return static_cast<uint64_t>(resident) * static_cast<uint64_t>(page);
}

// The entries of /proc/self/fd, less the one the listing itself holds open.
std::optional<uint64_t> OpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  const int own = ::dirfd(dir);
  uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    int fd = -1;
    if (std::sscanf(entry->d_name, "%d", &fd) == 1 && fd == own) continue;
    ++count;
  }
  ::closedir(dir);
  return count;
}

std::optional<uint64_t> DescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
    return std::nullopt;
  return static_cast<uint64_t>(limit.rlim_cur);
}

}  // namespace

ProcessStats ReadProcessStats() {
  return ProcessStats{ResidentBytes(), OpenDescriptors(), DescriptorLimit()};
}

}  // namespace txg::admin
