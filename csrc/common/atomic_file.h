// Atomic file replacement.
//
// A checkpoint or result file rewritten in place is lost when the process dies
// or the disk fills up during the write: the old contents are truncated before
// the new ones are complete.  AtomicFile writes into a fresh temporary file in
// the target's own directory (the same file system, so the final rename is
// atomic), flushes it to disk with fsync and renames it over the target.  A
// reader sees the old file or the new one, never a mixture; on any failure the
// temporary is removed and the target stays as it was.
//
// The contents come either from C++ (`write`) or from a Python writer handed a
// binary file object over the temporary (`python_file`), e.g. torch.save.
// Errors are the interpreter's OSError family naming the target path.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include <pybind11/pybind11.h>

namespace vornic {

namespace py = pybind11;

class AtomicFile {
 public:
  // `path` is anything os.fspath accepts (str, bytes, pathlib.Path).
  explicit AtomicFile(py::handle path) {
    const py::module_ os = py::module_::import("os");
    display_path_ = os.attr("fspath")(path);
    target_ = os.attr("fsencode")(display_path_).cast<std::string>();
    open_temporary();
  }

  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Not committed: the temporary goes, the target is untouched.
  ~AtomicFile() {
    if (python_file_) {
      py::error_scope pending;
      try {
        python_file_.attr("close")();
      } catch (py::error_already_set& error) {
        error.discard_as_unraisable("closing an abandoned temporary file");
      }
    }
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(temporary_.c_str());
    }
  }

  // Appends `bytes`; the interpreter lock is released while the disk works.
  void write(std::string_view bytes) {
    int error = 0;
    {
      py::gil_scoped_release released;
      while (!bytes.empty()) {
        const ssize_t written = ::write(fd_, bytes.data(), bytes.size());
        if (written < 0) {
          if (errno == EINTR) {
            continue;
          }
          error = errno;
          break;
        }
        bytes.remove_prefix(static_cast<size_t>(written));
      }
    }
    raise_if(error);
  }

  // A binary Python file object writing into the temporary.  It does not own
  // the descriptor; commit() flushes and closes it.
  py::object python_file() {
    if (!python_file_) {
      python_file_ = py::module_::import("io").attr("open")(fd_, "wb", py::arg("closefd") = false);
    }
    return python_file_;
  }

  // Flushes everything to disk and renames the temporary over the target.
  void commit() {
    if (python_file_) {
      const py::object file = std::exchange(python_file_, py::object());
      file.attr("close")();
    }
    int error = 0;
    {
      py::gil_scoped_release released;
      if (::fsync(fd_) != 0) {
        error = errno;
      } else {
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0 || ::rename(temporary_.c_str(), target_.c_str()) != 0) {
          error = errno;
          ::unlink(temporary_.c_str());
        } else {
          sync_directory();
        }
      }
    }
    raise_if(error);
  }

 private:
  // "<dir>/.<name>.<random>.tmp": hidden, so globs over the directory skip
  // it, and created exclusively, so concurrent writers never share one.
  void open_temporary() {
    const size_t slash = target_.find_last_of('/');
    directory_ = slash == std::string::npos ? std::string(".") : target_.substr(0, slash + 1);
    // Keep the name within the file system's limit once the affixes are added.
    const std::string name = target_.substr(slash == std::string::npos ? 0 : slash + 1, 200);
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      char suffix[16];
      std::snprintf(suffix, sizeof(suffix), "%08x", static_cast<unsigned>(random()));
      temporary_ = (slash == std::string::npos ? std::string() : directory_) + "." + name + "." +
                   suffix + ".tmp";
      // 0666 before the umask, as an ordinary open() for writing creates files.
      fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ >= 0 || errno != EEXIST) {
        break;
      }
    }
    raise_if(fd_ < 0 ? errno : 0);
    // A replaced file keeps its permission bits, as rewriting it in place would.
    struct stat existing;
    if (::stat(target_.c_str(), &existing) == 0) {
      ::fchmod(fd_, existing.st_mode & 07777);
    }
  }

  // Makes the rename itself durable.  Best effort: the new file is already in
  // place, and some file systems refuse fsync on directories.
  void sync_directory() const {
    const int dir = ::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
      ::fsync(dir);
      ::close(dir);
    }
  }

  void raise_if(int error) const {
    if (error != 0) {
      errno = error;
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, display_path_.ptr());
      throw py::error_already_set();
    }
  }

  py::object display_path_;
  std::string target_;
  std::string directory_;
  std::string temporary_;
  int fd_ = -1;
  py::object python_file_;
};

// Replaces the file at `path` with `bytes`.
inline void write_file_atomically(py::handle path, std::string_view bytes) {
  AtomicFile file(path);
  file.write(bytes);
  file.commit();
}

// Replaces the file at `path` with what writer(file) writes into the binary
// Python file object it is given; an exception from the writer leaves the
// target as it was.
template <typename Writer>
void write_file_atomically_with(py::handle path, Writer&& writer) {
  AtomicFile file(path);
  writer(file.python_file());
  file.commit();
}

}  // namespace vornic
