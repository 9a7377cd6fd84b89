#include "kivo_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "kivo_archive_api.h"
#include "kivo_common.h"
#include "kivo_handle.h"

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
constexpr int extract_flags = ARCHIVE_EXTRACT_OWNER | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                              ARCHIVE_EXTRACT_UNLINK | ARCHIVE_EXTRACT_ACL | ARCHIVE_EXTRACT_FFLAGS;
static_assert(extract_flags == 0x77);

const char *error_text(archive *a) {
  const char *text = la().archive_error_string(a);
  return text != nullptr ? text : "unknown error";
}

// A reader of every format and filter, opened on PATH; check the result of the open in RESULT.
archive_reader open_reader(const char *path, int &result) {
  archive_reader reader(la().archive_read_new());
  result = ARCHIVE_FATAL;
  if (!reader || la().archive_read_support_filter_all(reader.get()) == ARCHIVE_FATAL ||
      la().archive_read_support_format_all(reader.get()) == ARCHIVE_FATAL) {
    return reader;
  }
  result = la().archive_read_open_filename(reader.get(), path, block_size);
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

// Whether a directory, or a link to one, stands at PATH.
bool leads_to_directory(const std::string &path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      perror("lstat");
    }
    return false;
  }
  if (S_ISLNK(st.st_mode) && stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      perror("stat");
    }
    return false;
  }
  return S_ISDIR(st.st_mode);
}

// Copies the current entry's data blocks until the reader reports anything but a block: the end
// of the entry and a read error end the copy alike. False when a block could not be written (the
// copy stops there).
bool copy_data(archive *reader, archive *writer) {
  const void *block = nullptr;
  size_t size = 0;
  la_int64_t offset = 0;
  while (la().archive_read_data_block(reader, &block, &size, &offset) == ARCHIVE_OK) {
    if (la().archive_write_data_block(writer, block, size, offset) != ARCHIVE_OK) {
      return false;
    }
  }
  return true;
}

int refuse(const char *name, std::string *unsafe_name) {
  fprintf(stderr, "decompress refused unsafe entry: %s\n", name != nullptr ? name : "(none)");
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
    fputs("decompress failed: unexpected exception\n", stderr);
  }
  return failed;
}

// What one pass over an archive remembers to judge its later entries. The same checks serve the
// name list and the extraction, so an archive that passes the list passes extraction alike.
class kivo_archive_guard {
 public:
  // Checks ENTRY and remembers the symbolic links it makes. False when its path name (or its
  // hard-link target) has a ".." component or leads through a symbolic link an earlier entry
  // made, when it has no path name, or when it names the destination itself ("", ".", "./")
  // without being a directory. Absolute names are fine: they are joined under the destination.
  [[nodiscard]] bool admit(archive_entry *entry);

 private:
  // Path names (without "." and empty components, joined by "/") of the symbolic links that
  // earlier entries made, hard links to them included.
  std::unordered_set<std::string> links_;
};

bool kivo_archive_guard::admit(archive_entry *entry) {
  const char *name = la().archive_entry_pathname(entry);
  if (name == nullptr) {
    return false;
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

// Reads the next header of READER and writes it to the disk writer WRITER under DEST, judged by
// GUARD. 0 when the entry is ready for its data, or was skipped (an existing directory, or a link
// to one, stands at its destination; SKIPPED, when given, is then true and the data must not be
// copied); 1 at the end of the archive; -1 on a read or write error (warnings included);
// KIVO_ARCHIVE_UNSAFE when the entry is unsafe or its destination does not fit 4096 bytes
// (nothing written, UNSAFE_NAME set when given).
int copy_entry(const char *dest, archive *reader, archive *writer, kivo_archive_guard &guard,
               std::string *unsafe_name, bool *skipped) {
  if (skipped != nullptr) {
    *skipped = false;
  }
  archive_entry *entry = nullptr;
  const int r = la().archive_read_next_header(reader, &entry);
  if (r == ARCHIVE_EOF) {
    return 1;
  }
  if (r != ARCHIVE_OK) {
    fprintf(stderr, "decompress read error: %s\n", error_text(reader));
    return -1;
  }
  const char *name = la().archive_entry_pathname(entry);
  if (!guard.admit(entry)) {
    return refuse(name, unsafe_name);
  }
  const auto path = destination(dest, name);
  const char *hardlink = la().archive_entry_hardlink(entry);
  const auto link_path = hardlink != nullptr ? destination(dest, hardlink) : std::nullopt;
  if (!path || (hardlink != nullptr && !link_path)) {
    return refuse(name, unsafe_name);
  }
  if (leads_to_directory(*path)) {
    if (skipped != nullptr) {
      *skipped = true;
    }
    return 0;
  }
  la().archive_entry_set_pathname(entry, path->c_str());
  if (link_path) {
    la().archive_entry_set_hardlink(entry, link_path->c_str());
  }
  // The writer's standard lookup takes the owner by name, and these ids (root) when the node
  // does not know the name.
  la().archive_entry_set_uid(entry, 0);
  la().archive_entry_set_gid(entry, 0);
  if (la().archive_write_header(writer, entry) != ARCHIVE_OK) {
    fprintf(stderr, "decompress write error: %s\n", error_text(writer));
    return -1;
  }
  return 0;
}

}  // namespace

int kivo_decompress(const char *dest, const char *archive_path, std::string *unsafe_name,
                    const kivo_cancel_fn &cancelled) {
  return contained(-1, [&] {
    struct stat st {};
    if (dest == nullptr || archive_path == nullptr || stat(archive_path, &st) != 0) {
      return -1;
    }
    if (kivo_archive_api_get() == nullptr) {
      return -1;
    }
    int opened = ARCHIVE_FATAL;
    archive_reader reader = open_reader(archive_path, opened);
    archive_writer writer(la().archive_write_disk_new());
    if (opened != ARCHIVE_OK || !writer ||
        la().archive_write_disk_set_options(writer.get(), extract_flags) != ARCHIVE_OK ||
        la().archive_write_disk_set_standard_lookup(writer.get()) != ARCHIVE_OK) {
      return -1;
    }
    kivo_archive_guard guard;
    for (;;) {
      if (cancelled && cancelled()) {
        return -1;
      }
      bool skipped = false;
      const int r = copy_entry(dest, reader.get(), writer.get(), guard, unsafe_name, &skipped);
      if (r == 1) {
        break;
      }
      if (r < 0) {
        return r;
      }
      if (skipped) {
        continue;
      }
      if (!copy_data(reader.get(), writer.get())) {
        fprintf(stderr, "Achive data may be loss during extraction: %s", error_text(writer.get()));
      }
      if (la().archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
        fprintf(stderr, "decompress write did not finish: %s\n", error_text(writer.get()));
        return -1;
      }
    }
    return 0;
  });
}

int kivo_write_file_list(const char *archive_path, const char *list_path,
                         std::string *unsafe_name) {
  return contained(-1, [&] {
    if (archive_path == nullptr || list_path == nullptr) {
      return -1;
    }
    if (kivo_archive_api_get() == nullptr) {
      return -1;
    }
    // The list lies in the package directory, where the package file was extracted: a link, a
    // FIFO or a device it planted there must not carry the list elsewhere or block.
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
    file_ptr list(fd ? fdopen(fd.get(), "w") : nullptr);
    if (!list) {
      perror("Failed to open file");
      return -1;
    }
    (void)fd.release();  // now owned by LIST
    int opened = ARCHIVE_FATAL;
    archive_reader reader = open_reader(archive_path, opened);
    if (opened != ARCHIVE_OK) {
      fputs("Failed to open archive\n", stderr);
      return -1;
    }
    kivo_archive_guard guard;
    archive_entry *entry = nullptr;
    while (la().archive_read_next_header(reader.get(), &entry) == ARCHIVE_OK) {
      const char *name = la().archive_entry_pathname(entry);
      if (!guard.admit(entry)) {
        list.reset();
        unlink(list_path);
        return refuse(name, unsafe_name);
      }
      printf("%s\n", name);
      fprintf(list.get(), "%s\n", name);
    }
    // The removal reads this list: a short one would leave files behind.
    if (ferror(list.get()) != 0 || fclose(list.release()) != 0) {
      perror("Failed to write file");
      return -1;
    }
    return 0;
  });
}

int kivo_archive_read_all(const char *archive_path,
                          const std::function<void(const char *name, bool directory)> &each,
                          std::string *reason) {
  return contained(-1, [&] {
    auto failed = [reason](const char *text) {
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
    int opened = ARCHIVE_FATAL;
    archive_reader reader = open_reader(archive_path, opened);
    if (opened != ARCHIVE_OK) {
      return failed(reader ? error_text(reader.get()) : "out of memory");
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
  return contained(std::optional<std::string>(), [&]() -> std::optional<std::string> {
    if (archive_path == nullptr || name == nullptr || dest == nullptr) {
      return std::nullopt;
    }
    if (kivo_archive_api_get() == nullptr) {
      return std::nullopt;
    }
    int opened = ARCHIVE_FATAL;
    archive_reader reader = open_reader(archive_path, opened);
    if (opened != ARCHIVE_OK) {
      fprintf(stderr, "Failed to open archive: %s\n", error_text(reader.get()));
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
      la().archive_entry_set_pathname(entry, path->c_str());
      if (la().archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
        fprintf(stderr, "Failed to write header: %s\n", error_text(writer.get()));
        return std::nullopt;
      }
      // A short copy fails later, when the file is read as an archive.
      (void)copy_data(reader.get(), writer.get());
      (void)la().archive_write_finish_entry(writer.get());
      return path;
    }
    return std::nullopt;
  });
}
