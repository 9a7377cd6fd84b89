#include "kivo_common.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>
#include <system_error>

#include "kivo_handle.h"
#include "libkivo_log.h"

void kivo_report_no_memory(const char *what) {
  errno = ENOMEM;
  KLOG_ERRNO(KIVO_LOG_ERROR, what);
}

// ---------------------------------------------------------------------------------------------
// Text buffer

kivo_dynamic_buffer_ptr kivo_dynamic_buffer_init(size_t capacity) {
  // A zero capacity could never grow by doubling.
  if (capacity == 0) {
    capacity = 1;
  }
  try {
    auto buffer = std::make_unique<kivo_dynamic_buffer>();
    buffer->data = std::make_unique<char[]>(capacity);
    buffer->capacity = capacity;
    return buffer;
  } catch (const std::bad_alloc &) {
    kivo_report_no_memory("calloc");
    return nullptr;
  }
}

namespace {

// Makes room for N more bytes plus the NUL by doubling; false after a "realloc" report.
bool buffer_reserve(kivo_dynamic_buffer *buffer, size_t n) {
  size_t needed = buffer->size + n + 1;
  if (needed <= buffer->capacity) {
    return true;
  }
  size_t capacity = buffer->capacity;
  while (capacity < needed) {
    if (capacity > SIZE_MAX / 2) {
      kivo_report_no_memory("realloc");
      return false;
    }
    capacity *= 2;
  }
  try {
    auto data = std::make_unique<char[]>(capacity);
    memcpy(data.get(), buffer->data.get(), buffer->size + 1);
    buffer->data = std::move(data);
    buffer->capacity = capacity;
    return true;
  } catch (const std::bad_alloc &) {
    kivo_report_no_memory("realloc");
    return false;
  }
}

}  // namespace

int kivo_dynamic_buffer_append(kivo_dynamic_buffer *buffer, const char *text) {
  size_t n = strlen(text);
  if (n > INT32_MAX || !buffer_reserve(buffer, n)) {
    return -1;
  }
  memcpy(buffer->data.get() + buffer->size, text, n + 1);
  buffer->size += n;
  return static_cast<int>(n);
}

int kivo_dynamic_buffer_appendf(kivo_dynamic_buffer *buffer, const char *format, ...) {
  va_list args;
  va_start(args, format);
  int n = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n < 0) {
    KLOG_ERROR("Failed to format string");
    return -1;
  }
  if (!buffer_reserve(buffer, static_cast<size_t>(n))) {
    return -1;
  }
  va_start(args, format);
  (void)vsnprintf(buffer->data.get() + buffer->size, static_cast<size_t>(n) + 1, format, args);
  va_end(args);
  buffer->size += static_cast<size_t>(n);
  return n;
}

const char *kivo_dynamic_buffer_data(const kivo_dynamic_buffer *buffer) {
  return buffer->data.get();
}

size_t kivo_dynamic_buffer_size(const kivo_dynamic_buffer *buffer) { return buffer->size; }

void kivo_dynamic_buffer_free(kivo_dynamic_buffer_ptr buffer) { buffer.reset(); }

// ---------------------------------------------------------------------------------------------
// Directory helpers

namespace {

using dir_handle = kivo::c_handle<DIR, closedir>;

enum class link_kind { dangling, to_file, other };

// What the symbolic link PATH points to, examined without following further links. The target
// is read with at most 1023 bytes; a relative one is taken from the link's own directory.
bool examine_link(const std::string &path, link_kind *kind) {
  char target[1024];
  ssize_t len = readlink(path.c_str(), target, sizeof(target) - 1);
  if (len < 0) {
    KLOG_ERRNO(KIVO_LOG_ERROR, "readlink");
    return false;
  }
  target[len] = '\0';
  std::string resolved = target;
  if (target[0] != '/') {
    size_t slash = path.rfind('/');
    resolved = slash == std::string::npos ? resolved : path.substr(0, slash + 1) + resolved;
  }
  struct stat st {};
  if (lstat(resolved.c_str(), &st) != 0) {
    *kind = link_kind::dangling;
  } else if (S_ISREG(st.st_mode)) {
    *kind = link_kind::to_file;
  } else {
    *kind = link_kind::other;
  }
  return true;
}

// Replaces what is at PATH by a directory, reporting REMOVE_TEXT or CREATE_TEXT on failure.
bool replace_with_directory(const std::string &path, mode_t mode, const char *remove_text,
                            const char *create_text) {
  if (unlink(path.c_str()) != 0) {
    KLOG_ERRNO(KIVO_LOG_ERROR, remove_text);
    return false;
  }
  if (mkdir(path.c_str(), mode) != 0) {
    KLOG_ERRNO(KIVO_LOG_ERROR, create_text);
    return false;
  }
  return true;
}

// Makes sure one component of kivo_mkdir_recursive is a directory (or something kept in its place).
bool ensure_component(const std::string &path, mode_t mode, bool final) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    if (mkdir(path.c_str(), mode) != 0 && (final || errno != EEXIST)) {
      KLOG_ERRNO(KIVO_LOG_ERROR, "mkdir");
      return false;
    }
    return true;
  }
  if (S_ISREG(st.st_mode)) {
    return final ? replace_with_directory(path, mode,
                                          "Failed to remove file or symlink at final path",
                                          "Failed to create directory at final path")
                 : replace_with_directory(
                       path, mode, "Failed to remove file or symlink",
                       "Failed to create directory after removing file or symlink");
  }
  if (!S_ISLNK(st.st_mode)) {
    return true;
  }
  link_kind kind{};
  if (!examine_link(path, &kind)) {
    return false;
  }
  switch (kind) {
    case link_kind::dangling:
      return final ? replace_with_directory(
                         path, mode, "Failed to remove broken symlink at final path",
                         "Failed to create directory at final path after removing broken symlink")
                   : replace_with_directory(
                         path, mode, "Failed to remove broken symlink",
                         "Failed to create directory after removing broken symlink");
    case link_kind::to_file:
      return final ? replace_with_directory(
                         path, mode, "Failed to remove symlink at final path",
                         "Failed to create directory at final path after removing symlink")
                   : replace_with_directory(path, mode, "Failed to remove symlink",
                                            "Failed to create directory after removing symlink");
    case link_kind::other:
      break;
  }
  return true;
}

}  // namespace

int kivo_mkdir_recursive(const char *path, mode_t mode) {
  std::string copy;
  try {
    copy = path;
  } catch (const std::bad_alloc &) {
    kivo_report_no_memory("strdup");
    return -1;
  }
  for (size_t pos = copy.find('/'); pos != std::string::npos; pos = copy.find('/', pos + 1)) {
    if (pos == 0) {
      continue;
    }
    if (!ensure_component(copy.substr(0, pos), mode, false)) {
      return -1;
    }
  }
  return ensure_component(copy, mode, true) ? 0 : -1;
}

namespace {

int remove_entry(int parent, const char *name, unsigned depth_left);

// Removes what it can inside the directory DIR (owned); what is left makes the removal of DIR
// itself fail.
void remove_contents(kivo::unique_fd dir, unsigned depth_left) {
  dir_handle d(fdopendir(dir.get()));
  if (!d) {
    return;
  }
  (void)dir.release();
  while (const dirent *entry = readdir(d.get())) {
    if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0) {
      (void)remove_entry(dirfd(d.get()), entry->d_name, depth_left);
    }
  }
}

// Anything but a directory is unlinked as it is (a link never leads anywhere); a directory is
// entered only through a descriptor opened without following links, so one swapped for a link
// meanwhile is not entered.
int remove_entry(int parent, const char *name, unsigned depth_left) {
  if (unlinkat(parent, name, 0) == 0) {
    return 0;
  }
  if (errno != EISDIR && errno != EPERM) {
    return -1;
  }
  if (depth_left == 0) {
    errno = ELOOP;
    return -1;
  }
  kivo::unique_fd sub(openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub) {
    return -1;
  }
  remove_contents(std::move(sub), depth_left - 1);
  return unlinkat(parent, name, AT_REMOVEDIR);
}

}  // namespace

int kivo_remove_tree_at(int dir_fd, const char *name, unsigned max_depth) {
  return remove_entry(dir_fd, name, max_depth);
}

int kivo_rmdir(const char *dir) {
  kivo::unique_fd fd(open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    KLOG_ERROR("opendir %s failed: %s", dir, strerror(errno));
    return -1;
  }
  remove_contents(std::move(fd), KIVO_REMOVE_TREE_MAX_DEPTH - 1);
  return rmdir(dir);
}

void kivo_rmdir_async(const char *path) {
  struct stat st {};
  if (path == nullptr || lstat(path, &st) != 0) {
    return;
  }
  // The removal runs in-process now; the line keeps the form and statuses callers know (1 when
  // something could not be removed).
  const int status = kivo_remove_tree_at(AT_FDCWD, path) == 0 ? 0 : 1;
  KIVO_LOG(status == 0 ? KIVO_LOG_DEBUG : KIVO_LOG_WARN, "rm exited with status %d", status);
}

int kivo_copy(const char *src, const char *dst) {
  struct stat st {};
  if (stat(src, &st) != 0) {
    KLOG_ERRNO(KIVO_LOG_ERROR, "Failed to get file status");
    return -1;
  }
  return S_ISDIR(st.st_mode) ? copy_directory(src, dst) : copy_file(src, dst);
}

int copy_directory(const char *src, const char *dst) {
  dir_handle d(opendir(src));
  if (!d) {
    KLOG_ERRNO(KIVO_LOG_ERROR, "Failed to open source directory");
    return -1;
  }
  if (kivo_mkdir_recursive(dst, 0755) != 0 && errno != EEXIST) {
    KLOG_ERRNO(KIVO_LOG_ERROR, "Failed to create destination directory");
    return -1;
  }
  char src_path[4096];
  char dst_path[4096];
  while (struct dirent *entry = readdir(d.get())) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
      continue;
    }
    int n = snprintf(src_path, sizeof(src_path), "%s/%s", src, entry->d_name);
    int m = snprintf(dst_path, sizeof(dst_path), "%s/%s", dst, entry->d_name);
    if (n < 0 || m < 0 || static_cast<size_t>(n) >= sizeof(src_path) ||
        static_cast<size_t>(m) >= sizeof(dst_path)) {
      errno = ENAMETOOLONG;
      KLOG_ERRNO(KIVO_LOG_ERROR, "Failed to get file status");
      return -1;
    }
    struct stat st {};
    if (stat(src_path, &st) != 0) {
      KLOG_ERRNO(KIVO_LOG_ERROR, "Failed to get file status");
      return -1;
    }
    int rc =
        S_ISDIR(st.st_mode) ? copy_directory(src_path, dst_path) : copy_file(src_path, dst_path);
    if (rc != 0) {
      return -1;
    }
  }
  return 0;
}

int copy_file(const char *src, const char *dst) {
  kivo::unique_fd in(open(src, O_RDONLY | O_CLOEXEC));
  if (!in) {
    KLOG_ERRNO(KIVO_LOG_ERROR, "Failed to open source file");
    return -1;
  }
  kivo::unique_fd out(open(dst, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out) {
    KLOG_ERRNO(KIVO_LOG_ERROR, "Failed to open destination file");
    return -1;
  }
  struct stat st {};
  if (fstat(in.get(), &st) != 0) {
    KLOG_ERRNO(KIVO_LOG_ERROR, "Failed to get source file size");
    return -1;
  }
  off_t offset = 0;
  while (offset < st.st_size) {
    ssize_t sent = sendfile(out.get(), in.get(), &offset, static_cast<size_t>(st.st_size - offset));
    if (sent < 0) {
      if (errno == EINTR) {
        continue;
      }
      KLOG_ERRNO(KIVO_LOG_ERROR, "Failed to copy file with sendfile");
      return -1;
    }
    if (sent == 0) {
      break;  // the source shrank while we copied
    }
  }
  // Owner before mode: a change of owner clears the set-user and set-group bits.
  if (fchown(out.get(), st.st_uid, st.st_gid) != 0 && errno != EPERM) {
    KLOG_ERRNO(KIVO_LOG_ERROR, "Failed to set file ownership");
  }
  if (fchmod(out.get(), st.st_mode & 07777) != 0) {
    KLOG_ERRNO(KIVO_LOG_ERROR, "Failed to set file permissions");
  }
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (futimens(out.get(), times) != 0) {
    KLOG_ERRNO(KIVO_LOG_ERROR, "Failed to set file timestamps");
  }
  KLOG_DEBUG("File copied successfully from %s to %s", src, dst);
  return 0;
}

// ---------------------------------------------------------------------------------------------
// Event threads

void kivo_event_thread::clear() {
  {
    // A wake-up may come from another thread (an update check) while the record is set up.
    std::lock_guard lk(mutex);
    stop = 0;
    wake = false;
  }
  init = nullptr;
  loop = nullptr;
  stop_callback = nullptr;
  arg = nullptr;
  interval = 0;
  initial_delay = 0;
}

namespace {

// Waits until DEADLINE or a stop request; the flag is tested under the mutex first, so a request
// made just before the wait is never missed. Steady time: a clock step must not stall a worker.
void wait_until_stop(kivo_event_thread *t, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(t->mutex);
  t->cond.wait_until(lk, deadline, [t] { return t->stop != 0; });
}

// The wait between two loops: until DEADLINE, a stop request or a wake-up.
void wait_for_next_loop(kivo_event_thread *t, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lk(t->mutex);
  t->cond.wait_until(lk, deadline, [t] { return t->stop != 0 || t->wake; });
}

// Takes the wake-up that the coming loop answers; one made during the loop is kept for the next.
void consume_wake(kivo_event_thread *t) {
  std::lock_guard lk(t->mutex);
  t->wake = false;
}

bool stop_requested(kivo_event_thread *t) {
  std::lock_guard lk(t->mutex);
  return t->stop != 0;
}

void event_thread_wrapper(kivo_event_thread *t) {
  using clock = std::chrono::steady_clock;
  if (t->init != nullptr) {
    t->init(t->arg);
  }
  if (t->initial_delay != 0) {
    wait_until_stop(t, clock::now() + std::chrono::seconds(t->initial_delay));
  }
  while (!stop_requested(t)) {
    auto deadline = clock::now() + std::chrono::seconds(t->interval);
    consume_wake(t);
    if (t->loop != nullptr) {
      t->loop(t->arg);
    }
    if (t->interval != 0) {
      wait_for_next_loop(t, deadline);
    }
  }
  if (t->stop_callback != nullptr) {
    t->stop_callback(t->arg);
  }
}

}  // namespace

int kivo_event_thread_start(kivo_event_thread *thread) {
  {
    std::lock_guard lk(thread->mutex);
    thread->stop = 0;
  }
  try {
    thread->thread = std::thread(event_thread_wrapper, thread);
    return 0;
  } catch (const std::system_error &e) {
    return e.code().value();
  }
}

void kivo_event_thread_stop(kivo_event_thread *thread) {
  std::lock_guard lk(thread->mutex);
  thread->stop = 1;
  thread->cond.notify_all();
}

void kivo_event_thread_wake(kivo_event_thread *thread) {
  std::lock_guard lk(thread->mutex);
  thread->wake = true;
  thread->cond.notify_all();
}

void kivo_event_thread_join(kivo_event_thread *thread) {
  if (thread->thread.joinable()) {
    thread->thread.join();
  }
}

void sleep_full_seconds(unsigned int seconds) {
  struct timespec left = {static_cast<time_t>(seconds), 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}
