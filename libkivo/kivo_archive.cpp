#include "kivo_archive.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kivo_archive_api.h"
#include "kivo_common.h"
#include "kivo_file.h"
#include "kivo_handle.h"
#include "libkivo_log.h"

namespace {

// The loaded library; only reached after an entry point found it loaded.
const kivo_archive_api &la() { return *kivo_archive_api_get(); }

struct read_free {
  void operator()(archive *a) const noexcept { la().archive_read_free(a); }
};
struct write_free {
  void operator()(archive *a) const noexcept { la().archive_write_free(a); }
};
using archive_reader = std::unique_ptr<archive, read_free>;
using archive_writer = std::unique_ptr<archive, write_free>;
using file_ptr = kivo::c_handle<FILE, fclose>;

constexpr size_t block_size = 10240;
constexpr size_t path_size = 4096;  // formed destinations, NUL included

// libarchive's text of A's last error ("Write failed", "Truncated input file"), with the system's
// text of its errno when it has one ("No space left on device").
std::string error_text(archive *a) {
  if (a == nullptr) {
    return "out of memory";
  }
  const char *text = la().archive_error_string(a);
  std::string out = text != nullptr ? text : "unknown error";
  // A format fault (EILSEQ) or a misuse (EINVAL) is libarchive's own code, not the system's cause.
  if (const int e = la().archive_errno(a); e > 0 && e != EILSEQ && e != EINVAL) {
    if (const std::string system = strerror(e); out.find(system) == std::string::npos) {
      out += ": " + system;
    }
  }
  return out;
}

// How many times each archive was opened for reading (kivo_archive_reads); guarded by reads_mutex.
std::mutex reads_mutex;
std::unordered_map<std::string, unsigned> reads_count;

void count_read(const char *path) {
  std::lock_guard lk(reads_mutex);
  ++reads_count[path];
}

// A reader of every format and filter, opened on PATH; none after an ERROR when it cannot be (the
// reason in REASON when given).
archive_reader open_reader(const char *path, std::string *reason = nullptr) {
  count_read(path);
  archive_reader reader(la().archive_read_new());
  if (!reader || la().archive_read_support_filter_all(reader.get()) == ARCHIVE_FATAL ||
      la().archive_read_support_format_all(reader.get()) == ARCHIVE_FATAL ||
      la().archive_read_open_filename(reader.get(), path, block_size) != ARCHIVE_OK) {
    const std::string why = error_text(reader.get());
    KLOG_ERROR("cannot open archive %s: %s", path, why.c_str());
    if (reason != nullptr) {
      *reason = why;
    }
    reader.reset();
  }
  return reader;
}

// NAME split at "/" without "." and empty components; none when a component is "..".
std::optional<std::vector<std::string_view>> components(std::string_view name) {
  std::vector<std::string_view> parts;
  while (!name.empty()) {
    const size_t slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    name.remove_prefix(slash == std::string_view::npos ? name.size() : slash + 1);
    if (part == "..") {
      return std::nullopt;
    }
    if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
  }
  return parts;
}

// The first COUNT of PARTS joined by "/".
std::string joined(const std::vector<std::string_view> &parts, size_t count) {
  std::string path;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) {
      path += '/';
    }
    path += parts[i];
  }
  return path;
}

// DEST + "/" + NAME; none when it does not fit the destination buffer.
std::optional<std::string> destination(const char *dest, const char *name) {
  std::string path = std::string(dest) + "/" + name;
  if (path.size() >= path_size) {
    return std::nullopt;
  }
  return path;
}

// NAME as the log shows it.
std::string shown(const char *name) { return kivo_escaped(name != nullptr ? name : "(none)"); }

// Copies the current entry's data blocks to WRITER. 0 at the end of the entry; -1 after an ERROR
// naming the entry NAME and libarchive's text when a block cannot be read (a damaged or truncated
// archive) or written (a full disk, a short write).
int copy_data(archive *reader, archive *writer, const char *name) {
  const void *block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  for (;;) {
    const int r = la().archive_read_data_block(reader, &block, &size, &offset);
    if (r == ARCHIVE_EOF) {
      return 0;
    }
    if (r != ARCHIVE_OK) {
      KLOG_ERROR("cannot read entry %s of the archive: %s", shown(name).c_str(),
                 error_text(reader).c_str());
      return -1;
    }
    if (la().archive_write_data_block(writer, block, size, offset) != ARCHIVE_OK) {
      KLOG_ERROR("cannot write entry %s: %s", shown(name).c_str(), error_text(writer).c_str());
      return -1;
    }
  }
}

// The regular files an extraction wrote, made durable together: once all are written, one syncfs
// per file system they lie on waits for all of them, data and metadata in one journal commit.
// Measured on ext4 under load: 3,500 files of 16 KiB took 18 s with an fsync per file, 4.4 s with
// dpkg's way (write-back started per file, one batch of fsyncs at the end), 0.3 to 1.9 s with one
// syncfs; 20,000 files of 4 KiB took 1.5 to 5.2 s with one syncfs and 8.7 to 10.8 s when
// write-back was also started per file, so it is not. A syncfs also writes what else is dirty on
// that file system; its error names no file, so the files are then synced one by one to name the
// entry the disk failed.
class write_back {
 public:
  // ROOT: the destination the names are resolved beneath; it outlives this.
  explicit write_back(const kivo_root &root) : root_(root) {}
  // Remembers the regular file just written to FD (on the file system DEV), the entry NAME. 0,
  // or -1 after an ERROR naming the entry when its descriptor cannot be kept.
  int started(int fd, dev_t dev, const std::string &name) {
    if (!file_systems_.contains(dev)) {
      kivo::unique_fd copy(fcntl(fd, F_DUPFD_CLOEXEC, 0));
      if (!copy) {
        KLOG_ERROR("cannot sync entry %s: %s", shown(name.c_str()).c_str(), strerror(errno));
        return -1;
      }
      file_systems_.emplace(dev, std::move(copy));
    }
    files_.push_back(name);
    return 0;
  }
  // Waits for every remembered file to reach the disk: a write error the disk reports only now
  // fails the extraction like any other. 0, or -1 after an ERROR naming the first entry that
  // cannot be synced (or the file system, when no single file shows the error).
  int finish() {
    int failure = 0;
    for (const auto &[dev, fd] : file_systems_) {
      if (syncfs(fd.get()) != 0) {
        failure = errno;
      }
    }
    file_systems_.clear();
    if (failure == 0) {
      files_.clear();
      return 0;
    }
    for (const std::string &name : files_) {
      kivo::unique_fd fd =
          kivo_open_beneath(root_, name, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK);
      // A later entry of the same name made a link there: the file written first is gone.
      if (!fd && (errno == ELOOP || errno == ENOENT)) {
        continue;
      }
      if (!fd || fsync(fd.get()) != 0) {
        KLOG_ERROR("cannot sync entry %s: %s", shown(name.c_str()).c_str(), strerror(errno));
        return -1;
      }
    }
    KLOG_ERROR("cannot sync the extracted files: %s", strerror(failure));
    return -1;
  }

 private:
  const kivo_root &root_;
  std::vector<std::string> files_;                           // entry names
  std::unordered_map<dev_t, kivo::unique_fd> file_systems_;  // one written file on each
};

// Owners by name as the node knows them, root for a name it does not know (or none); each name
// is looked up once per extraction.
class owner_lookup {
 public:
  uid_t user(const char *name) {
    return find(users_, name, [](const char *n, std::vector<char> &buffer, unsigned &id) {
      struct passwd pw {};
      struct passwd *found = nullptr;
      const int e = getpwnam_r(n, &pw, buffer.data(), buffer.size(), &found);
      if (found != nullptr) {
        id = found->pw_uid;
      }
      return e;
    });
  }
  gid_t group(const char *name) {
    return find(groups_, name, [](const char *n, std::vector<char> &buffer, unsigned &id) {
      struct group gr {};
      struct group *found = nullptr;
      const int e = getgrnam_r(n, &gr, buffer.data(), buffer.size(), &found);
      if (found != nullptr) {
        id = found->gr_gid;
      }
      return e;
    });
  }

 private:
  template <class Lookup>
  static unsigned find(std::unordered_map<std::string, unsigned> &known, const char *name,
                       Lookup lookup) {
    if (name == nullptr || *name == '\0') {
      return 0;
    }
    if (const auto it = known.find(name); it != known.end()) {
      return it->second;
    }
    unsigned id = 0;
    for (std::vector<char> buffer(4096);
         lookup(name, buffer, id) == ERANGE && buffer.size() < (1U << 20);) {
      buffer.resize(buffer.size() * 2);
    }
    known.emplace(name, id);
    return id;
  }
  std::unordered_map<std::string, unsigned> users_;
  std::unordered_map<std::string, unsigned> groups_;
};

// Opens the file list LIST_PATH for writing, emptied. It lies in the package directory, where
// the package file was extracted: a link, a FIFO or a device planted there must not carry the
// list elsewhere or block. None (errno set) when it cannot be opened or is no regular file.
kivo::unique_fd open_list(const char *list_path) {
  kivo::unique_fd fd(
      open(list_path, O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0666));
  struct stat st {};
  if (fd && (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
    errno = EINVAL;
    fd.reset();
  }
  if (fd && ftruncate(fd.get(), 0) != 0) {
    fd.reset();
  }
  return fd;
}

// Appends NAME and a newline to the list FD whole, and logs it at DEBUG. False when the list
// cannot take it.
bool append_name(int fd, const char *name) {
  KLOG_DEBUG("%s", name);
  const std::string line = std::string(name) + "\n";
  for (size_t done = 0; done < line.size();) {
    const ssize_t w = write(fd, line.data() + done, line.size() - done);
    if (w < 0 && errno == EINTR) {
      continue;
    }
    if (w <= 0) {
      return false;
    }
    done += static_cast<size_t>(w);
  }
  return true;
}

int refuse(const char *name, std::string *unsafe_name) {
  KLOG_ERROR("decompress refused unsafe entry: %s", name != nullptr ? name : "(none)");
  if (unsafe_name != nullptr) {
    *unsafe_name = name != nullptr ? name : "";
  }
  return KIVO_ARCHIVE_UNSAFE;
}

// Runs BODY, turning an exception (out of memory, or one thrown by a caller's callback) into
// FAILED: nothing escapes to the C-style callers.
template <class Result, class Body>
Result contained(Result failed, Body &&body) {
  try {
    return body();
  } catch (const std::bad_alloc &) {
    kivo_report_no_memory("malloc");
  } catch (...) {
    KLOG_ERROR("decompress failed: unexpected exception");
  }
  return failed;
}

// What one pass over an archive remembers to judge its later entries. The same checks serve the
// name list and the extraction, so an archive that passes the list passes extraction alike.
class kivo_archive_guard {
 public:
  // Checks ENTRY and remembers the symbolic links it makes. False when its path name (or its
  // hard-link target) has a ".." component or leads through a symbolic link an earlier entry
  // made, when it has no path name, when it names the destination itself ("", ".", "./")
  // without being a directory, when the name holds a control character or is longer than
  // KIVO_ARCHIVE_NAME_MAX (the file list could not hold it), and when the entry is a device, a
  // FIFO or a socket. Absolute names are fine: they are joined under the destination.
  [[nodiscard]] bool admit(archive_entry *entry);

 private:
  // Path names (without "." and empty components, joined by "/") of the symbolic links that
  // earlier entries made, hard links to them included.
  std::unordered_set<std::string> links_;
};

bool kivo_archive_guard::admit(archive_entry *entry) {
  const char *name = la().archive_entry_pathname(entry);
  if (name == nullptr || kivo_has_control(name) || strlen(name) > KIVO_ARCHIVE_NAME_MAX) {
    return false;
  }
  switch (la().archive_entry_filetype(entry)) {
    case AE_IFCHR:
    case AE_IFBLK:
    case AE_IFIFO:
    case AE_IFSOCK:
      return false;
    default:
      break;
  }
  // Through a link made earlier: any proper prefix of the name is such a link.
  auto through_link = [this](const std::vector<std::string_view> &parts) {
    for (size_t i = 1; i < parts.size(); ++i) {
      if (links_.contains(joined(parts, i))) {
        return true;
      }
    }
    return false;
  };
  const auto parts = components(name);
  if (!parts || through_link(*parts)) {
    return false;
  }
  const char *hardlink = la().archive_entry_hardlink(entry);
  // Only a directory may name the destination itself; anything else would replace it (a link
  // there would carry every later entry elsewhere).
  if (parts->empty() && (hardlink != nullptr || la().archive_entry_symlink(entry) != nullptr ||
                         la().archive_entry_filetype(entry) != AE_IFDIR)) {
    return false;
  }
  const std::string path = joined(*parts, parts->size());
  if (hardlink != nullptr) {
    const auto target = components(hardlink);
    if (!target || through_link(*target)) {
      return false;
    }
    // A hard link to a symbolic link is another symbolic link.
    if (links_.contains(joined(*target, target->size()))) {
      links_.insert(path);
    }
  } else if (la().archive_entry_symlink(entry) != nullptr) {
    // The disk writer makes a symbolic link of every entry with a link target, whatever its type.
    links_.insert(path);
  }
  return true;
}

// The next header of READER (PREVIOUS: the name of the entry before it, for the log): 0 with
// ENTRY set, 1 at the end of the archive, -1 after an ERROR with libarchive's text (warnings
// included).
int next_header(archive *reader, archive_entry *&entry, const std::string &previous) {
  const int r = la().archive_read_next_header(reader, &entry);
  if (r == ARCHIVE_EOF) {
    return 1;
  }
  if (r != ARCHIVE_OK) {
    KLOG_ERROR("cannot read the archive's entry after %s: %s",
               previous.empty() ? "its start" : shown(previous.c_str()).c_str(),
               error_text(reader).c_str());
    return -1;
  }
  return 0;
}

// What copy_entry did with an entry.
struct copied {
  std::string name;        // the entry's name as stored
  bool skipped = false;    // an existing directory, or a link to one, stands there: copy no data
  kivo::unique_fd file;    // the regular file the entry's data goes to, or none
  struct stat written {};  // that file's status once its data is written
};

// The owner, mode and times an entry gives what it makes.
struct entry_status {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  bool timed = false;  // whether the entry has a time at all
  struct timespec times[2] = {};
};

entry_status status_of(archive_entry *entry, owner_lookup &owners) {
  entry_status st;
  st.uid = owners.user(la().archive_entry_uname(entry));
  st.gid = owners.group(la().archive_entry_gname(entry));
  st.mode = la().archive_entry_mode(entry) & 07777;
  const bool atime = la().archive_entry_atime_is_set(entry) != 0;
  const bool mtime = la().archive_entry_mtime_is_set(entry) != 0;
  st.timed = atime || mtime;
  st.times[0] =
      atime ? timespec{la().archive_entry_atime(entry), la().archive_entry_atime_nsec(entry)}
            : timespec{0, UTIME_NOW};
  st.times[1] =
      mtime ? timespec{la().archive_entry_mtime(entry), la().archive_entry_mtime_nsec(entry)}
            : timespec{0, UTIME_NOW};
  return st;
}

// Gives the file FD (written whole) the entry's owner, then its mode (a change of owner clears
// the set-user and set-group bits), then its times; owner and mode only where they differ from
// what the file has (NOW: its status, read here). False with errno set.
bool set_status(int fd, const entry_status &st, struct stat &now) {
  if (fstat(fd, &now) != 0) {
    return false;
  }
  if (now.st_uid != st.uid || now.st_gid != st.gid) {
    if (fchown(fd, st.uid, st.gid) != 0) {
      return false;
    }
    now.st_mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
  }
  return ((now.st_mode & 07777) == st.mode || fchmod(fd, st.mode) == 0) &&
         (!st.timed || futimens(fd, st.times) == 0);
}

// Removes what stands at BASE in the directory PARENT (an empty directory too) so that an entry
// can be made there; nothing there is fine. False with errno set.
bool clear_place(int parent, const char *base) {
  if (unlinkat(parent, base, 0) == 0 || errno == ENOENT) {
    return true;
  }
  return errno == EISDIR && unlinkat(parent, base, AT_REMOVEDIR) == 0;
}

// Where the entries of one extraction go: beneath the destination ROOT, each entry made by name
// in its directory's descriptor with calls that never follow a link there, so that a link swapped
// in at any moment carries nothing out. Directories' times are set once everything is written
// (writing into a directory changes its time).
struct extraction {
  explicit extraction(const kivo_root &dest)
      : root(dest), parents(dest, true), targets(dest, false) {}
  const kivo_root &root;
  kivo_parent_cache parents;  // the entries' directories
  kivo_parent_cache targets;  // the directories of hard links' targets
  owner_lookup owners;
  std::vector<std::pair<std::string, entry_status>> directories;  // made, times still to set
  // Sets the times of the directories made, deepest first. 0, or -1 after an ERROR.
  int finish() {
    for (auto it = directories.rbegin(); it != directories.rend(); ++it) {
      const kivo::unique_fd fd =
          kivo_open_beneath(root, it->first, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
      if (!fd || futimens(fd.get(), it->second.times) != 0) {
        KLOG_ERROR("cannot finish entry %s: %s", shown(it->first.c_str()).c_str(), strerror(errno));
        return -1;
      }
    }
    directories.clear();
    return 0;
  }
};

// Makes the entry ENTRY (not a regular file's data) at BASE in PARENT, removing first what
// stands there when OCCUPIED; a regular file (or a hard link with data) is left open in OUT.FILE
// for its data. 0, or -1 with errno set.
int make_entry(extraction &x, archive_entry *entry, int parent, const char *base, bool occupied,
               int target_parent, const char *target_base, copied &out) {
  const entry_status st = status_of(entry, x.owners);
  if (occupied && !clear_place(parent, base)) {
    return -1;
  }
  if (target_base != nullptr) {
    if (linkat(target_parent, target_base, parent, base, 0) != 0) {
      return -1;
    }
    if (la().archive_entry_size(entry) > 0) {
      out.file = kivo::unique_fd(openat(parent, base, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
      return out.file ? 0 : -1;
    }
    return 0;
  }
  if (const char *target = la().archive_entry_symlink(entry); target != nullptr) {
    return symlinkat(target, parent, base) == 0 &&
                   fchownat(parent, base, st.uid, st.gid, AT_SYMLINK_NOFOLLOW) == 0 &&
                   (!st.timed || utimensat(parent, base, st.times, AT_SYMLINK_NOFOLLOW) == 0)
               ? 0
               : -1;
  }
  if (la().archive_entry_filetype(entry) == AE_IFDIR) {
    if (mkdirat(parent, base, 0700) != 0) {
      return -1;
    }
    const kivo::unique_fd dir(
        openat(parent, base, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir || fchown(dir.get(), st.uid, st.gid) != 0 || fchmod(dir.get(), st.mode) != 0) {
      return -1;
    }
    if (st.timed) {
      x.directories.emplace_back(out.name, st);
    }
    return 0;
  }
  // Made new, never through a link: one swapped in since makes the open fail.
  out.file = kivo::unique_fd(openat(parent, base,
                                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                                    st.mode & 0777));
  return out.file ? 0 : -1;
}

// Writes the current entry's data blocks to FD, then gives the file the entry's size, owner, mode
// and times. 0; -1 after an ERROR naming the entry NAME and the cause when a block cannot be read
// (a damaged or truncated archive) or written (a full disk, a short write).
int write_data(archive *reader, archive_entry *entry, extraction &x, copied &out) {
  const int fd = out.file.get();
  const char *name = out.name.c_str();
  const void *block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  off_t end = 0;
  for (;;) {
    const int r = la().archive_read_data_block(reader, &block, &size, &offset);
    if (r == ARCHIVE_EOF) {
      break;
    }
    if (r != ARCHIVE_OK) {
      KLOG_ERROR("cannot read entry %s of the archive: %s", shown(name).c_str(),
                 error_text(reader).c_str());
      return -1;
    }
    for (size_t done = 0; done < size;) {
      const ssize_t w = pwrite(fd, static_cast<const char *>(block) + done, size - done,
                               static_cast<off_t>(offset) + static_cast<off_t>(done));
      if (w < 0 && errno == EINTR) {
        continue;
      }
      if (w <= 0) {
        KLOG_ERROR("cannot write entry %s: %s", shown(name).c_str(),
                   strerror(w < 0 ? errno : ENOSPC));
        return -1;
      }
      done += static_cast<size_t>(w);
    }
    end = std::max(end, static_cast<off_t>(offset) + static_cast<off_t>(size));
  }
  // A sparse file may end in a hole.
  const la_int64_t total = la().archive_entry_size(entry);
  if ((la().archive_entry_size_is_set(entry) != 0 && total > end && ftruncate(fd, total) != 0) ||
      !set_status(fd, status_of(entry, x.owners), out.written)) {
    KLOG_ERROR("cannot finish entry %s: %s", shown(name).c_str(), strerror(errno));
    return -1;
  }
  return 0;
}

// The directory of PATH (the entry NAME's own name or its hard link's target) beneath the
// destination DEST, from CACHE, and PATH's last component in BASE ("." for the destination
// itself). A directory on the way that leads out, or nowhere (a write would follow it), is
// refused (-1 after an ERROR); missing ones are made; -2 after an ERROR on any other failure.
int entry_dir(kivo_parent_cache &cache, const char *dest, const char *name, const char *path,
              std::string &base) {
  const int fd = cache.parent(path, base);
  if (fd < 0 && errno != EXDEV && errno != ELOOP && errno != ENOENT) {
    KLOG_ERROR("cannot write entry %s: %s", shown(name).c_str(), strerror(errno));
    return -2;
  }
  if (fd < 0) {
    KLOG_ERROR("entry %s leads through a link out of %s", shown(name).c_str(),
               *dest != '\0' ? dest : "/");
  }
  if (base.empty()) {
    base.push_back('.');  // not by assignment: GCC 12 at -O3 warns (restrict) on that
  }
  return fd;
}

// Reads the next header of READER and makes its entry beneath X's destination DEST, judged by
// GUARD. 0 when the entry is made (OUT.file open when its data is to be copied) or was skipped
// (OUT.skipped); 1 at the end of the archive; -1 on a read or write error (warnings included);
// KIVO_ARCHIVE_UNSAFE when the entry is unsafe, leads through a link under DEST that leads out
// of it or nowhere, or its destination does not fit 4096 bytes (nothing written, UNSAFE_NAME set
// when given). LISTED (may be empty) is called with the name of an entry about to be written, or
// skipped; false from it: -1 before anything of the entry is written.
int copy_entry(const char *dest, extraction &x, archive *reader, archive_entry *&entry,
               kivo_archive_guard &guard, std::string *unsafe_name,
               const std::function<bool(const char *, bool, bool)> &listed, copied &out) {
  out.skipped = false;
  out.file.reset();
  if (const int r = next_header(reader, entry, out.name); r != 0) {
    return r;
  }
  const char *name = la().archive_entry_pathname(entry);
  out.name = name != nullptr ? name : "";
  if (!guard.admit(entry)) {
    return refuse(name, unsafe_name);
  }
  const auto path = destination(dest, name);
  const char *hardlink = la().archive_entry_hardlink(entry);
  if (!path || (hardlink != nullptr && !destination(dest, hardlink))) {
    return refuse(name, unsafe_name);
  }
  std::string base;
  std::string target_base;
  const int parent = entry_dir(x.parents, dest, out.name.c_str(), out.name.c_str(), base);
  const int target_parent =
      hardlink != nullptr ? entry_dir(x.targets, dest, out.name.c_str(), hardlink, target_base) : 0;
  if (parent == -2 || target_parent == -2) {
    return -1;
  }
  if (parent < 0 || target_parent < 0) {
    return refuse(out.name.c_str(), unsafe_name);
  }
  struct stat st {};
  const bool occupied = fstatat(parent, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  const bool present = occupied || errno != ENOENT;
  if (listed &&
      !listed(out.name.c_str(), present, la().archive_entry_filetype(entry) == AE_IFDIR)) {
    return -1;
  }
  if (occupied &&
      (S_ISDIR(st.st_mode) || (S_ISLNK(st.st_mode) && fstatat(parent, base.c_str(), &st, 0) == 0 &&
                               S_ISDIR(st.st_mode)))) {
    out.skipped = true;
    return 0;
  }
  const auto mode = la().archive_entry_mode(entry);
  if (hardlink == nullptr && la().archive_entry_symlink(entry) == nullptr &&
      la().archive_entry_filetype(entry) == AE_IFREG && (mode & (S_ISUID | S_ISGID)) != 0) {
    const char *kind = (mode & S_ISUID) == 0   ? "setgid"
                       : (mode & S_ISGID) == 0 ? "setuid"
                                               : "setuid and setgid";
    KLOG_INFO("installing %s file %s", kind, shown(path->c_str()).c_str());
  }
  if (make_entry(x, entry, parent, base.c_str(), occupied, target_parent,
                 hardlink != nullptr ? target_base.c_str() : nullptr, out) != 0) {
    KLOG_ERROR("cannot write entry %s: %s", shown(out.name.c_str()).c_str(), strerror(errno));
    return -1;
  }
  return 0;
}

// The destination DEST opened as a root, made first when missing; an empty root after an ERROR.
kivo_root open_destination(const char *dest) {
  kivo_root root = kivo_root_open(dest);
  if (!root && errno == ENOENT && kivo_mkdir_recursive(dest, 0755) == 0) {
    root = kivo_root_open(dest);
  }
  if (!root) {
    KLOG_ERROR("cannot open %s: %s", *dest != '\0' ? dest : "/", strerror(errno));
  }
  return root;
}

// Closes the regular file OUT.file whose data is written, remembered by WRITTEN first when given.
// 0, or -1 after an ERROR naming the entry.
int finish_file(copied &out, write_back *written) {
  if (written != nullptr && written->started(out.file.get(), out.written.st_dev, out.name) != 0) {
    return -1;
  }
  if (close(out.file.release()) != 0) {
    KLOG_ERROR("cannot finish entry %s: %s", shown(out.name.c_str()).c_str(), strerror(errno));
    return -1;
  }
  return 0;
}

// Reads every header of READER, judged by GUARD, calling ON_NAME with each admitted entry's name
// and whether it is a directory (false from it: -1) and adding the entries' sizes to SIZE when
// given. 0, -1 or KIVO_ARCHIVE_UNSAFE (UNSAFE_NAME set when given).
int scan_entries(archive *reader, std::string *unsafe_name, uint64_t *size,
                 const std::function<bool(const char *, bool)> &on_name) {
  kivo_archive_guard guard;
  std::string previous;
  uint64_t total = 0;
  for (;;) {
    archive_entry *entry = nullptr;
    const int r = next_header(reader, entry, previous);
    if (r == 1) {
      break;
    }
    if (r != 0) {
      return -1;
    }
    const char *name = la().archive_entry_pathname(entry);
    if (!guard.admit(entry)) {
      return refuse(name, unsafe_name);
    }
    if (on_name && !on_name(name, la().archive_entry_filetype(entry) == AE_IFDIR)) {
      return -1;
    }
    const la_int64_t entry_size = la().archive_entry_size(entry);
    const uint64_t add = entry_size > 0 ? static_cast<uint64_t>(entry_size) : 0;
    total = add > UINT64_MAX - total ? UINT64_MAX : total + add;
    previous = name;
  }
  if (size != nullptr) {
    *size = total;
  }
  return 0;
}

}  // namespace

std::optional<std::string> kivo_archive_unavailable() {
  std::string error = kivo_archive_api_error();
  if (error.empty()) {
    return std::nullopt;
  }
  return error;
}

int kivo_decompress(const char *dest, const char *archive_path, std::string *unsafe_name,
                    const kivo_cancel_fn &cancelled, const kivo_extract_options &options) {
  const char *const caller = __func__;
  return contained(-1, [&] {
    struct stat st {};
    if (dest == nullptr || archive_path == nullptr || stat(archive_path, &st) != 0) {
      return -1;
    }
    if (kivo_archive_api_get() == nullptr) {
      return -1;
    }
    archive_reader reader = open_reader(archive_path);
    if (!reader) {
      return -1;
    }
    kivo::unique_fd list;
    std::function<bool(const char *, bool, bool)> listed;
    if (options.list_path != nullptr) {
      list = open_list(options.list_path);
      if (!list) {
        KLOG_ERRNO_AT(caller, KIVO_LOG_ERROR, "Failed to open file");
        return -1;
      }
      // The removal reads this list: a name missing from it would leave its file behind.
      listed = [&list, &options, caller](const char *name, bool present, bool directory) {
        if (!append_name(list.get(), name)) {
          KLOG_AT(caller, KIVO_LOG_ERROR, "cannot write the file list before entry %s: %s",
                  shown(name).c_str(), strerror(errno));
          return false;
        }
        return !options.before_entry || options.before_entry(name, present, directory);
      };
    } else if (options.before_entry) {
      listed = options.before_entry;
    }
    // Made only once the list is open: a failed extraction leaves no destination behind.
    const kivo_root root = open_destination(dest);
    if (!root) {
      return -1;
    }
    kivo_archive_guard guard;
    extraction x(root);
    write_back written(root);
    copied out;
    for (;;) {
      if (cancelled && cancelled()) {
        return -1;
      }
      archive_entry *entry = nullptr;
      const int r = copy_entry(dest, x, reader.get(), entry, guard, unsafe_name, listed, out);
      if (r == 1) {
        break;
      }
      if (r < 0) {
        return r;
      }
      if (!out.file) {
        continue;
      }
      if (write_data(reader.get(), entry, x, out) != 0 ||
          finish_file(out, options.durable ? &written : nullptr) != 0) {
        return -1;
      }
    }
    // Directory times are set once every entry is in place, then everything is made durable.
    if (x.finish() != 0 || written.finish() != 0) {
      return -1;
    }
    // The list lies in the package store, which need not share a file system with DEST; on the
    // same one the syncfs has made it durable already and its fsync finds nothing to write.
    if (list && ((options.durable && fsync(list.get()) != 0) || close(list.release()) != 0)) {
      KLOG_ERRNO_AT(caller, KIVO_LOG_ERROR, "Failed to write the file list");
      return -1;
    }
    return 0;
  });
}

int kivo_write_file_list(const char *archive_path, const char *list_path, std::string *unsafe_name,
                         uint64_t *unpacked_size) {
  const char *const caller = __func__;
  return contained(-1, [&] {
    if (archive_path == nullptr || list_path == nullptr) {
      return -1;
    }
    if (kivo_archive_api_get() == nullptr) {
      return -1;
    }
    kivo::unique_fd fd = open_list(list_path);
    file_ptr list(fd ? fdopen(fd.get(), "w") : nullptr);
    if (!list) {
      KLOG_ERRNO_AT(caller, KIVO_LOG_ERROR, "Failed to open file");
      return -1;
    }
    (void)fd.release();  // now owned by LIST
    archive_reader reader = open_reader(archive_path);
    if (!reader) {
      return -1;
    }
    const int scanned = scan_entries(reader.get(), unsafe_name, unpacked_size,
                                     [&list, caller](const char *name, bool) {
                                       KLOG_AT(caller, KIVO_LOG_DEBUG, "%s", name);
                                       return fprintf(list.get(), "%s\n", name) >= 0;
                                     });
    if (scanned == KIVO_ARCHIVE_UNSAFE) {
      list.reset();
      unlink(list_path);
      return scanned;
    }
    if (scanned != 0) {
      return -1;
    }
    // The removal reads this list: a short one would leave files behind.
    if (ferror(list.get()) != 0 || fclose(list.release()) != 0) {
      KLOG_ERRNO_AT(caller, KIVO_LOG_ERROR, "Failed to write file");
      return -1;
    }
    return 0;
  });
}

int kivo_archive_scan(const char *archive_path, uint64_t *unpacked_size, std::string *unsafe_name,
                      const std::function<void(const char *name, bool directory)> &each) {
  return contained(-1, [&] {
    if (archive_path == nullptr || kivo_archive_api_get() == nullptr) {
      return -1;
    }
    archive_reader reader = open_reader(archive_path);
    if (!reader) {
      return -1;
    }
    if (!each) {
      return scan_entries(reader.get(), unsafe_name, unpacked_size, {});
    }
    return scan_entries(reader.get(), unsafe_name, unpacked_size,
                        [&each](const char *name, bool directory) {
                          each(name, directory);
                          return true;
                        });
  });
}

unsigned kivo_archive_reads(const char *archive_path) {
  std::lock_guard lk(reads_mutex);
  const auto found = reads_count.find(archive_path != nullptr ? archive_path : "");
  return found != reads_count.end() ? found->second : 0;
}

int kivo_archive_read_all(const char *archive_path,
                          const std::function<void(const char *name, bool directory)> &each,
                          std::string *reason) {
  return contained(-1, [&] {
    auto failed = [reason](const std::string &text) {
      if (reason != nullptr) {
        *reason = text;
      }
      return -1;
    };
    if (archive_path == nullptr) {
      return failed("no archive");
    }
    if (kivo_archive_api_get() == nullptr) {
      return failed("the archive library cannot be loaded");
    }
    std::string why;
    archive_reader reader = open_reader(archive_path, &why);
    if (!reader) {
      return failed(why);
    }
    archive_entry *entry = nullptr;
    for (;;) {
      const int r = la().archive_read_next_header(reader.get(), &entry);
      if (r == ARCHIVE_EOF) {
        return 0;
      }
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
        return failed(error_text(reader.get()));
      }
      if (each) {
        const char *name = la().archive_entry_pathname(entry);
        each(name != nullptr ? name : "", la().archive_entry_filetype(entry) == AE_IFDIR);
      }
      if (la().archive_read_data_skip(reader.get()) != ARCHIVE_OK) {
        return failed(error_text(reader.get()));
      }
    }
  });
}

std::optional<std::string> kivo_decompress_specify_file(const char *archive_path, const char *name,
                                                        const char *dest, bool exact) {
  const char *const caller = __func__;
  return contained(std::optional<std::string>(), [&]() -> std::optional<std::string> {
    if (archive_path == nullptr || name == nullptr || dest == nullptr) {
      return std::nullopt;
    }
    if (kivo_archive_api_get() == nullptr) {
      return std::nullopt;
    }
    archive_reader reader = open_reader(archive_path);
    if (!reader) {
      return std::nullopt;
    }
    auto without_dot = [](std::string_view s) { return s.starts_with("./") ? s.substr(2) : s; };
    const std::string_view wanted = without_dot(name);
    archive_entry *entry = nullptr;
    while (la().archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK) {
      // An ar archive holds files only; its mode field may lack the file-type bits.
      if ((la().archive_format(reader.get()) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_AR) {
        la().archive_entry_set_filetype(entry, AE_IFREG);
      }
      const char *member = la().archive_entry_pathname(entry);
      // Only a regular file can be an inner archive; a link or a directory never is.
      if (member == nullptr || la().archive_entry_filetype(entry) != AE_IFREG ||
          la().archive_entry_hardlink(entry) != nullptr ||
          la().archive_entry_symlink(entry) != nullptr) {
        continue;
      }
      const std::string_view have = without_dot(member);
      if (exact ? have != wanted : have.find(wanted) == std::string_view::npos) {
        continue;
      }
      const size_t slash = have.rfind('/');
      const std::string_view base = slash == std::string_view::npos ? have : have.substr(slash + 1);
      if (base.empty() || base == "." || base == "..") {
        continue;  // it would name DEST itself or its parent
      }
      const auto path = destination(dest, std::string(base).c_str());
      if (!path) {
        return std::nullopt;
      }
      archive_writer writer(la().archive_write_disk_new());
      if (!writer || la().archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME) != 0) {
        return std::nullopt;
      }
      // Setting the path frees the entry's own name, which MEMBER points into.
      const std::string member_name = member;
      la().archive_entry_set_pathname(entry, path->c_str());
      if (la().archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
        KLOG_AT(caller, KIVO_LOG_ERROR, "cannot write entry %s: %s",
                shown(member_name.c_str()).c_str(), error_text(writer.get()).c_str());
        return std::nullopt;
      }
      // An inner archive can be extracted again from the package file: no sync of its own.
      if (copy_data(reader.get(), writer.get(), member_name.c_str()) != 0 ||
          la().archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
        unlink(path->c_str());
        return std::nullopt;
      }
      return path;
    }
    return std::nullopt;
  });
}

int kivo_archive_decompress_to(const char *archive_path, const char *plain_path,
                               const kivo_cancel_fn &cancelled) {
  if (archive_path == nullptr || plain_path == nullptr || kivo_archive_api_get() == nullptr) {
    return -1;
  }
  const std::string part = std::string(plain_path) + ".part";
  const char *const caller = __func__;
  const int result = contained(-1, [&] {
    archive_reader reader(la().archive_read_new());
    if (!reader || la().archive_read_support_filter_all(reader.get()) == ARCHIVE_FATAL ||
        la().archive_read_support_format_raw(reader.get()) != ARCHIVE_OK ||
        la().archive_read_open_filename(reader.get(), archive_path, block_size) != ARCHIVE_OK) {
      return -1;
    }
    archive_entry *entry = nullptr;
    if (la().archive_read_next_header(reader.get(), &entry) != ARCHIVE_OK) {
      KLOG_AT(caller, KIVO_LOG_ERROR, "cannot decompress %s: %s", archive_path,
              error_text(reader.get()).c_str());
      return -1;
    }
    // Telling a plain archive reads its first block only: no pass over it.
    if (la().archive_filter_code(reader.get(), 0) == ARCHIVE_FILTER_NONE) {
      return 0;
    }
    count_read(archive_path);
    unlink(plain_path);
    unlink(part.c_str());
    kivo::unique_fd out(
        open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
    if (!out) {
      KLOG_ERRNO_AT(caller, KIVO_LOG_ERROR, "Failed to open file");
      return -1;
    }
    const void *block = nullptr;
    size_t size = 0;
    la_int64_t offset = 0;
    for (;;) {
      const int r = la().archive_read_data_block(reader.get(), &block, &size, &offset);
      if (r == ARCHIVE_EOF) {
        // Only a whole copy ever has the plain name: a later step may reuse it.
        if (rename(part.c_str(), plain_path) != 0) {
          KLOG_ERRNO_AT(caller, KIVO_LOG_ERROR, "rename");
          return -1;
        }
        return 1;
      }
      if (r != ARCHIVE_OK || (cancelled && cancelled())) {
        if (r != ARCHIVE_OK) {
          KLOG_AT(caller, KIVO_LOG_ERROR, "cannot decompress %s: %s", archive_path,
                  error_text(reader.get()).c_str());
        }
        return -1;
      }
      for (size_t done = 0; done < size;) {
        const ssize_t w = pwrite(out.get(), static_cast<const char *>(block) + done, size - done,
                                 static_cast<off_t>(offset) + static_cast<off_t>(done));
        if (w < 0 && errno == EINTR) {
          continue;
        }
        if (w <= 0) {
          KLOG_ERRNO_AT(caller, KIVO_LOG_ERROR, "Failed to write file");
          return -1;
        }
        done += static_cast<size_t>(w);
      }
    }
  });
  if (result < 0) {
    unlink(part.c_str());
    unlink(plain_path);
  }
  return result;
}
