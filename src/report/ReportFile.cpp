// Replacing a report file in one step: mkostemp beside it, write, fsync, rename, and the folder
// synced so that the rename itself survives a crash.
#include "ReportFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace qm {

namespace {

bool Failed(const std::string& path, const char* what, int code, std::string& error) {
  error = path + ": " + what + ": " + std::strerror(code);
  return false;
}

}  // namespace

bool WriteReportFile(const std::string& path, std::string_view text, std::string& error) {
  if (path.empty()) {
    error = "no file name given";
    return false;
  }
  std::string target = path;
  mode_t mode = 0644;
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      char resolved[PATH_MAX];
      if (realpath(path.c_str(), resolved) == nullptr) {
        return Failed(path, "the link cannot be followed", errno, error);
      }
      target = resolved;
      if (stat(target.c_str(), &st) != 0) return Failed(path, "cannot be read", errno, error);
    }
    // Renaming over a device or a folder would replace it, not write into it.
    if (!S_ISREG(st.st_mode)) {
      error = path + ": not a regular file";
      return false;
    }
    mode = st.st_mode & 07777;
  } else if (errno != ENOENT) {
    return Failed(path, "cannot be read", errno, error);
  }

  size_t slash = target.rfind('/');
  std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  if (name.empty()) {
    error = path + ": not a file name";
    return false;
  }
  std::string temp = (slash == std::string::npos ? "" : folder) + "." + name + ".XXXXXX";
  int fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Failed(path, "cannot be written", errno, error);
  int code = 0;
  if (fchmod(fd, mode) != 0) code = errno;
  for (size_t done = 0; code == 0 && done < text.size();) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) code = errno;
    if (n == 0) code = EIO;
    if (n > 0) done += static_cast<size_t>(n);
  }
  if (code == 0 && fsync(fd) != 0) code = errno;
  if (close(fd) != 0 && code == 0) code = errno;
  if (code == 0 && rename(temp.c_str(), target.c_str()) != 0) code = errno;
  if (code != 0) {
    unlink(temp.c_str());
    return Failed(path, "cannot be written", code, error);
  }
  // The new name is in place; syncing the folder only makes it last through a crash, which some
  // file systems do not offer for folders.
  int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return true;
}

}  // namespace qm
