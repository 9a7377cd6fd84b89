// libarchive, loaded at its first use instead of at start. The library and those it links (an XML
// parser, Unicode tables) add about 2.5 MiB to the resident set of a daemon that spends nearly all
// its life idle, and only unpacking needs them. Once loaded, the library stays for the life of the
// process, as if linked.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>

// Every libarchive function the archive module calls.
#define KIVO_ARCHIVE_FUNCTIONS(X)    \
  X(archive_entry_atime)             \
  X(archive_entry_atime_is_set)      \
  X(archive_entry_atime_nsec)        \
  X(archive_entry_filetype)          \
  X(archive_entry_gname)             \
  X(archive_entry_hardlink)          \
  X(archive_entry_mode)              \
  X(archive_entry_mtime)             \
  X(archive_entry_mtime_is_set)      \
  X(archive_entry_mtime_nsec)        \
  X(archive_entry_pathname)          \
  X(archive_entry_set_filetype)      \
  X(archive_entry_set_gid)           \
  X(archive_entry_set_hardlink)      \
  X(archive_entry_set_pathname)      \
  X(archive_entry_set_uid)           \
  X(archive_entry_size)              \
  X(archive_entry_size_is_set)       \
  X(archive_entry_symlink)           \
  X(archive_entry_uname)             \
  X(archive_errno)                   \
  X(archive_error_string)            \
  X(archive_filter_code)             \
  X(archive_format)                  \
  X(archive_read_data_block)         \
  X(archive_read_data_skip)          \
  X(archive_read_free)               \
  X(archive_read_new)                \
  X(archive_read_next_header)        \
  X(archive_read_open_filename)      \
  X(archive_read_support_filter_all) \
  X(archive_read_support_format_all) \
  X(archive_read_support_format_raw) \
  X(archive_write_data_block)        \
  X(archive_write_disk_new)          \
  X(archive_write_disk_set_options)  \
  X(archive_write_finish_entry)      \
  X(archive_write_free)              \
  X(archive_write_header)

/// The functions above, resolved in the shared library; each member has its function's name.
struct kivo_archive_api {
// NOLINTNEXTLINE(bugprone-macro-parentheses): NAME is the member being declared, no expression.
#define KIVO_ARCHIVE_MEMBER(name) decltype(&::name) name = nullptr;
  KIVO_ARCHIVE_FUNCTIONS(KIVO_ARCHIVE_MEMBER)
#undef KIVO_ARCHIVE_MEMBER
};

/// The table; the first call loads the library (calls from other threads meanwhile wait for it),
/// which then stays. Null when the library or one of its functions cannot be loaded: ERROR "Failed
/// to load SONAME: REASON", and the next call tries again.
[[nodiscard]] const kivo_archive_api *kivo_archive_api_get();
/// The loader's reason why the library or one of its functions cannot be loaded (loading it when
/// it is not, logging nothing), or "" when it is loaded. Any thread.
[[nodiscard]] std::string kivo_archive_api_error();
