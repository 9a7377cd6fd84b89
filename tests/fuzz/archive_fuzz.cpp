// Archives of any bytes: the scan, the entry-name list, the extraction and the extraction of one
// member never crash, and nothing is written outside the destination. The scan (the check made
// before anything is touched) judges every archive as the list does; a listed name always fits
// one line of the list; no device, FIFO or socket is ever made. A scratch directory holds the
// input, the list, the destination (with a link to the outside and one to inside it planted in
// it, as an earlier version could leave them) and, beside it, a marker tree that must stay exactly
// as it was.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "kivo_archive.h"
#include "kivo_file.h"

namespace {

namespace fs = std::filesystem;

// Paths under ROOT (not following links) with their type, mode, size and content.
std::map<std::string, std::string> snapshot(const std::string &root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::end(it); it.increment(ec)) {
    struct stat st {};
    const std::string p = it->path().string();
    if (lstat(p.c_str(), &st) != 0) {
      abort();
    }
    const std::string content = S_ISREG(st.st_mode) ? kivo::fuzz::read_all(p) : "";
    out[p] = std::to_string(st.st_mode) + " " + std::to_string(st.st_nlink) + " " +
             std::to_string(st.st_size) + " " + content;
  }
  return out;
}

// Empties DIR, making directories an entry left unreadable removable first.
void empty(const std::string &dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (ec) {
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::end(it); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        chmod(it->path().c_str(), 0700);
      }
    }
    fs::remove_all(dir, ec);
  }
  if (ec || mkdir(dir.c_str(), 0755) != 0) {
    abort();
  }
}

// Links a package of an earlier version could have left in DEST: one to the marker tree beside
// it, one to a directory inside it.
void plant_links(const std::string &dest, const std::string &beside) {
  if (mkdir((dest + "/sub").c_str(), 0755) != 0 ||
      symlink((beside + "/dir").c_str(), (dest + "/out").c_str()) != 0 ||
      symlink("sub", (dest + "/in").c_str()) != 0) {
    abort();
  }
}

// Aborts when a listed name would not fit one line of the list, or when DEST holds a special file.
void check_results(const std::string &list, const std::string &dest) {
  const std::string text = kivo::fuzz::read_all(list);
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string_view line(text.data() + start, end - start);
    if (line.size() > KIVO_ARCHIVE_NAME_MAX || kivo_has_control(line)) {
      abort();
    }
  }
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dest, ec); it != fs::end(it); it.increment(ec)) {
    struct stat st {};
    if (lstat(it->path().c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ||
                                                S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
      abort();
    }
  }
}

const std::string &setup() {
  using kivo::fuzz::scratch_dir;
  if (scratch_dir().empty()) {
    const std::string beside = kivo::fuzz::make_scratch("kivo-archive-fuzz") + "/beside";
    fs::create_directories(beside + "/dir");
    for (const char *marker : {"/marker", "/dir/marker", "/dir/passwd"}) {
      if (FILE *f = fopen((beside + marker).c_str(), "we")) {
        fputs("marker", f);
        fclose(f);
      }
    }
    if (mkdir((scratch_dir() + "/dest").c_str(), 0755) != 0) {
      abort();
    }
    plant_links(scratch_dir() + "/dest", beside);
  }
  return scratch_dir();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string &root = setup();
  static const auto before = snapshot(root + "/beside");
  const std::string input = root + "/input";
  kivo::fuzz::put(input, data, size);
  const std::string dest = root + "/dest";
  std::string unsafe;
  std::string scan_unsafe;
  uint64_t scanned_size = 0;
  uint64_t listed_size = 0;
  const int scanned = kivo_archive_scan(input.c_str(), &scanned_size, &scan_unsafe);
  const int listed =
      kivo_write_file_list(input.c_str(), (root + "/list").c_str(), &unsafe, &listed_size);
  // The scan and the list read the same headers by the same rule.
  if (scanned != listed || scan_unsafe != unsafe || (scanned == 0 && scanned_size != listed_size)) {
    abort();
  }
  if (listed == 0) {
    check_results(root + "/list", dest);
  }
  const int extracted = kivo_decompress(dest.c_str(), input.c_str(), &unsafe);
  if (listed < KIVO_ARCHIVE_UNSAFE || listed > 0 || extracted < KIVO_ARCHIVE_UNSAFE ||
      extracted > 0) {
    abort();
  }
  check_results("", dest);
  // One member lands directly in the destination, under its base name.
  const auto member = kivo_decompress_specify_file(input.c_str(), "a", dest.c_str(), false);
  if (member && fs::path(*member).parent_path() != dest) {
    abort();
  }
  // Only the input, the list, the destination and the markers may exist; the markers unchanged.
  std::error_code ec;
  for (auto it = fs::directory_iterator(root, ec); it != fs::end(it); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name != "input" && name != "list" && name != "dest" && name != "beside") {
      abort();
    }
  }
  if (ec) {
    abort();
  }
  if (snapshot(root + "/beside") != before) {
    abort();
  }
  empty(dest);
  plant_links(dest, root + "/beside");
  return 0;
}
