// Package archives: extraction to disk, the entry-name list, a scan of the entries and the
// extraction of one member, in every format and filter libarchive reads. Knows nothing of package
// types. Every entry stays under its destination: names with a ".." component, names that lead
// through a symbolic link made earlier by the same archive, and hard links to such names are
// refused. Links that already exist under the destination are followed only while they lead
// inside it: every entry is resolved beneath the destination through descriptors and made in its
// directory without following a link there (kivo_open_beneath), so a link swapped in at any
// moment carries nothing out. Links above the destination are followed (a merged /usr under "/"
// works). Names the file list cannot hold (a control character, more than KIVO_ARCHIVE_NAME_MAX
// bytes) and device, FIFO and socket entries are refused too. Failures are logged with
// libarchive's text (or the system's) and the entry. Thread-safe: each call owns its handles.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

/// Result of the functions below when an entry would reach outside its destination.
inline constexpr int KIVO_ARCHIVE_UNSAFE = -2;

/// Why the archive library cannot be loaded (the loader's text); none when it is loaded (the first
/// call loads it). Every function below fails while it cannot be: a fault of the node, not of the
/// archive. Thread-safe.
[[nodiscard]] std::optional<std::string> kivo_archive_unavailable();

/// Longest entry name: the file list's line (256 bytes with its newline and the reader's NUL).
inline constexpr size_t KIVO_ARCHIVE_NAME_MAX = 254;

/// Asked between two entries; true stops the extraction.
using kivo_cancel_fn = std::function<bool()>;

/// How kivo_decompress writes.
struct kivo_extract_options {
  /// Every regular file written is durable when the call returns 0: once all are written, one
  /// syncfs of each file system they lie on waits for them (a write error the disk reports then
  /// fails the call, naming the entry when a sync of the files one by one shows it). False for
  /// copies that can be made again.
  bool durable = true;
  /// When given, the file list, opened as kivo_write_file_list opens it (nothing is extracted when
  /// it cannot be): each admitted entry's name is appended as a line, and printed on standard
  /// output, before anything of the entry is written, so the list names everything the
  /// extraction wrote however it ends; durable with the files when DURABLE is set.
  const char *list_path = nullptr;
  /// When given, called with each admitted entry's name (after the file list has it) before
  /// anything of the entry is written; false fails the extraction there.
  std::function<bool(const char *name)> before_entry = {};
};

/// Extracts every entry of ARCHIVE_PATH under DEST: an entry E lands at DEST + "/" + E (so DEST ""
/// is the root, made when missing). Restores owner (by name, root for a name the node does not
/// know), permissions and times (a directory's once every entry is written; ACLs and file flags
/// are not restored, as dpkg restores none), unlinks a file before replacing it, and leaves an
/// existing directory (or a link to one) untouched. Streams in blocks of 10240 bytes; durability
/// and the file list as OPTIONS say. Setuid and setgid files are named at INFO. 0; -1 when the
/// archive cannot be opened, on any read or write error (a short write, a full disk, a failed sync,
/// a list that cannot be written), or when CANCELLED returned true between two entries;
/// KIVO_ARCHIVE_UNSAFE when an entry is unsafe, or leads through a link under DEST that leads
/// out of it or nowhere: it and everything after it are not written, UNSAFE_NAME (if given)
/// receives the entry name.
[[nodiscard]] int kivo_decompress(const char *dest, const char *archive_path,
                                  std::string *unsafe_name = nullptr,
                                  const kivo_cancel_fn &cancelled = {},
                                  const kivo_extract_options &options = {});

/// Writes the path names of ARCHIVE_PATH's entries to LIST_PATH, one a line in archive order,
/// exactly as stored, and prints each on standard output. 0; -1 when an argument is missing, the
/// list cannot be written, the archive cannot be opened (the list is then left empty) or a header
/// cannot be read, also when LIST_PATH is anything but a regular file (a link there is not
/// followed); KIVO_ARCHIVE_UNSAFE when an entry is unsafe (UNSAFE_NAME set when given; the list
/// file is removed). UNPACKED_SIZE, when given, receives the sum of the entries' sizes.
[[nodiscard]] int kivo_write_file_list(const char *archive_path, const char *list_path,
                                       std::string *unsafe_name = nullptr,
                                       uint64_t *unpacked_size = nullptr);

/// Reads every header of ARCHIVE_PATH with the rules of the extraction, writing nothing: the
/// check an archive can be given before anything is touched. UNPACKED_SIZE, when given, receives
/// the sum of the entries' sizes (what extraction will write, whatever a manifest claims); EACH
/// (may be empty) is called with each admitted entry's name and whether it is a directory. 0; -1
/// when the archive cannot be opened or a header cannot be read; KIVO_ARCHIVE_UNSAFE as above.
[[nodiscard]] int kivo_archive_scan(
    const char *archive_path, uint64_t *unpacked_size = nullptr, std::string *unsafe_name = nullptr,
    const std::function<void(const char *name, bool directory)> &each = {});

/// How many times ARCHIVE_PATH (as the callers spelled it) has been opened for reading by the
/// functions of this file since the process started: a debug counter of the passes over an
/// archive. Thread-safe.
[[nodiscard]] unsigned kivo_archive_reads(const char *archive_path);

/// Reads ARCHIVE_PATH whole, every entry's data included (so a damaged or cut compressed stream
/// shows), calling EACH (may be empty) with each entry's path name and whether it is a directory.
/// 0; -1 when the archive cannot be opened or read to its end, REASON (when given) then holding
/// the library's text.
[[nodiscard]] int kivo_archive_read_all(
    const char *archive_path, const std::function<void(const char *name, bool directory)> &each,
    std::string *reason = nullptr);

/// Extracts the first regular-file member of ARCHIVE_PATH whose name matches NAME (both without
/// one leading "./"; EXACT: equal, otherwise NAME occurs in the member's name) as DEST + "/" + the
/// member's base name, restoring its times only. Every member of an ar archive is a file, whatever
/// its mode says (GNU ar's deterministic mode writes modes without the file-type bits). The new
/// file's path, or none when the archive cannot be read, nothing matches or the header cannot be
/// written.
[[nodiscard]] std::optional<std::string> kivo_decompress_specify_file(const char *archive_path,
                                                                      const char *name,
                                                                      const char *dest, bool exact);

/// When ARCHIVE_PATH is compressed (by any filter libarchive reads), writes its decompressed
/// stream to PLAIN_PATH (created or replaced, mode 0600, a link there not followed; written as
/// PLAIN_PATH + ".part" and renamed once whole, with no sync: it can be made again), so that
/// later passes over the archive read it without decompressing it again. 1 when written; 0 when
/// the archive is not compressed (nothing written); -1 when it cannot be read, PLAIN_PATH cannot
/// be written or CANCELLED returned true (checked between blocks); PLAIN_PATH is then removed.
[[nodiscard]] int kivo_archive_decompress_to(const char *archive_path, const char *plain_path,
                                             const kivo_cancel_fn &cancelled = {});
