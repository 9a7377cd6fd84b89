// Crash-safe replacement of state files, the check of names that become store paths, and the
// resolution of paths beneath a root that others may write in.
#pragma once

#include <jansson.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "kivo_handle.h"

/// Results of kivo_file_replace and kivo_file_replace_json.
inline constexpr int KIVO_FILE_OK = 0;
/// The temporary file beside the target could not be created; the target is untouched.
inline constexpr int KIVO_FILE_OPEN_FAILED = -1;
/// Writing, syncing or renaming failed; the target holds its old content, whole.
inline constexpr int KIVO_FILE_WRITE_FAILED = -2;

/// Replaces the file PATH by DATA so that a crash or power cut at any moment leaves either the old
/// or the new content whole: writes a temporary file in the same directory, syncs it, renames it
/// over PATH and syncs the directory. A new file gets mode 0666 less the umask, a replaced one
/// keeps its permission bits. Sets errno on failure and reports nothing itself. Thread-safe;
/// concurrent writers of one PATH each leave a whole file (the last rename wins).
[[nodiscard]] int kivo_file_replace(const char *path, std::string_view data);

/// The whole content of the file PATH (read to its end, in large blocks); none with errno set
/// when it cannot be opened or read. Reports nothing itself.
[[nodiscard]] std::optional<std::string> kivo_file_read(const std::string &path);

/// Makes everything written to the file system that holds DIR (a directory) durable: one syncfs.
/// 0, or -1 with errno set (a write error the disk reported); reports nothing itself.
[[nodiscard]] int kivo_file_system_sync(const std::string &dir);

/// Removes the temporary files that replacements of PATH left behind when the process died
/// between creating and renaming them ("PATH.tmp.*"). Call it only while nothing writes PATH.
void kivo_file_remove_stale(const char *path);

/// kivo_file_replace with the text jansson writes for ROOT with an indentation of 4 and no other
/// flag (keys in insertion order, UTF-8 as is, no newline at the end). A ROOT that cannot be
/// dumped gives KIVO_FILE_WRITE_FAILED.
[[nodiscard]] int kivo_file_replace_json(const char *path, const json_t *root);

/// True when NAME can stand as one path component inside a store directory: not missing, not
/// empty, not "." or "..", no "/" and at most 255 bytes. Otherwise logs ERROR
/// "refusing unsafe %s name: \"%s\"" (WHAT, e.g. "app", and the name with control characters
/// shown as '?') and returns false. Every record built from outside input checks its names here.
[[nodiscard]] bool kivo_name_is_safe(const char *what, const char *name);

/// Whether anything stands at PATH: with FOLLOW_LINKS, what a link there leads to (a dangling
/// link is nothing); without, the link itself counts.
[[nodiscard]] bool kivo_path_exists(const std::string &path, bool follow_links);

/// Whether TEXT holds a control character (below 0x20, or 0x7f).
[[nodiscard]] bool kivo_has_control(std::string_view text);
/// TEXT with every control character shown as '?', fit for one log line.
[[nodiscard]] std::string kivo_shown(std::string_view text);
/// TEXT with backslashes and control characters escaped as C writes them ("\\", "\n", "\t",
/// "\x01"), so that a name shows on one line as it is.
[[nodiscard]] std::string kivo_escaped(std::string_view text);

/// True when PATH has a ".." component, so that joined to a directory it could lead out of it.
[[nodiscard]] bool kivo_path_has_dotdot(std::string_view path);

/// A directory that paths are resolved beneath (the installation path, "/" included): a link
/// that stands, or is swapped in at any moment, inside it never carries an open, a write or a
/// removal out of it.
struct kivo_root {
  kivo::unique_fd fd;  // O_PATH descriptor of the directory
  std::string real;    // its path with every link resolved ("/" for the root)
  explicit operator bool() const noexcept { return static_cast<bool>(fd); }
};

/// Opens the directory BASE ("" is "/") as a root; links on BASE's own path are followed. An
/// empty root with errno set when it cannot be opened.
[[nodiscard]] kivo_root kivo_root_open(const std::string &base);

/// Opens NAME (a leading "/" is ignored; "" is the root itself) beneath ROOT with FLAGS
/// (O_CLOEXEC always added) and MODE, as openat does, but every link met on the way (the last
/// component's too, unless FLAGS has O_NOFOLLOW) is followed only while it stays inside ROOT: a
/// relative link, and an absolute one that names ROOT or a place below it by its full path (any
/// absolute link under "/"). ".." never climbs above ROOT, and the kernel's magic links (of
/// /proc) are never followed (the walk below follows no link of /proc at all). Resolved by the
/// kernel in one openat2 (RESOLVE_BENEATH, or RESOLVE_IN_ROOT under "/", with
/// RESOLVE_NO_MAGICLINKS); where the kernel lacks it, or refuses an absolute link, by a walk that
/// opens each component with O_NOFOLLOW from the descriptor of the one before. An invalid
/// descriptor with errno set: EXDEV when NAME leads out of ROOT, ELOOP for a magic link, too many
/// links, or a last link with O_NOFOLLOW; otherwise the open's error. Thread-safe.
[[nodiscard]] kivo::unique_fd kivo_open_beneath(const kivo_root &root, std::string_view name,
                                                int flags, mode_t mode = 0);

/// The directory NAME beneath ROOT as kivo_open_beneath resolves it (an O_PATH descriptor).
/// With CREATE, missing components are made with MODE and a file standing in the way is replaced
/// by a directory; a link is never replaced: one that leads to no directory fails the call
/// (ENOTDIR, ENOENT when it leads nowhere, EXDEV when it leads out of ROOT). Invalid with errno
/// set on failure.
[[nodiscard]] kivo::unique_fd kivo_dir_beneath(const kivo_root &root, std::string_view name,
                                               bool create, mode_t mode = 0755);

/// The directory that holds NAME's last component beneath ROOT, as kivo_dir_beneath opens it
/// (CREATE as it takes it, mode 0755), and that component in BASE ("" for the root itself).
[[nodiscard]] kivo::unique_fd kivo_parent_beneath(const kivo_root &root, std::string_view name,
                                                  std::string &base, bool create = false);

/// The parent directories of names beneath one root, resolved as kivo_dir_beneath does, with the
/// last one kept: consecutive names of one directory cost one resolution. Not thread-safe.
class kivo_parent_cache {
 public:
  /// ROOT must outlive the cache; CREATE and MODE as kivo_dir_beneath takes them.
  kivo_parent_cache(const kivo_root &root, bool create, mode_t mode = 0755)
      : root_(root), create_(create), mode_(mode) {}
  /// The descriptor of the directory that holds NAME's last component (valid until the next
  /// call or forget), that component in BASE ("" for the root itself). -1 with errno set.
  [[nodiscard]] int parent(std::string_view name, std::string &base);
  /// Drops the kept directory (after a change that may have replaced it).
  void forget() noexcept;

 private:
  const kivo_root &root_;
  bool create_;
  mode_t mode_;
  std::string dir_;  // the kept directory's name beneath the root
  kivo::unique_fd fd_;
};

/// Copies SRC (a file, or a directory tree with links in it followed) to NAME beneath ROOT with
/// modes, owners and times: directories as kivo_dir_beneath makes them (mode 0755), every file
/// written as a new file in its directory and renamed over NAME once whole, so nothing is ever
/// written through a link, into a device or into another name of a hard-linked file. 0, or -1
/// after an ERROR naming the path (EXDEV: the path leads out of ROOT).
[[nodiscard]] int kivo_copy_beneath(const char *src, const kivo_root &root, std::string_view name);

/// For tests: false makes kivo_open_beneath walk every name as it does where the kernel lacks
/// openat2. Thread-safe.
void kivo_beneath_use_openat2(bool use);
