#include "kivo_curl.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "kivo_handle.h"
#include "libkivo_log.h"

uint32_t kivo_curl_global_init_flag = 0;  // guarded by global_init_mutex

namespace {

std::mutex global_init_mutex;  // guards kivo_curl_global_init_flag
std::atomic<bool> global_init_done{false};
std::mutex ca_file_mutex;  // guards ca_file
std::string ca_file;       // guarded by ca_file_mutex

using easy_ptr = kivo::c_handle<CURL, curl_easy_cleanup>;
using slist_ptr = kivo::c_handle<curl_slist, curl_slist_free_all>;
using multi_ptr = kivo::c_handle<CURLM, curl_multi_cleanup>;
using file_ptr = kivo::c_handle<FILE, fclose>;

constexpr size_t DOWNLOAD_READ_SIZE = 40960;
constexpr long WAIT_CAP_MS = 1000;

std::string current_ca_file() {
  std::lock_guard lk(ca_file_mutex);
  return ca_file;
}

// Builds the header list; false when the library could not take a line (the list so far is kept
// by LIST and freed with it).
bool build_header_list(std::span<const std::string> headers, slist_ptr &list) {
  for (const std::string &line : headers) {
    curl_slist *grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) {
      return false;
    }
    (void)list.release();
    list.reset(grown);
  }
  return true;
}

// libcurl's own text of a transfer's failure (CURLOPT_ERRORBUFFER; "Timeout was reached",
// "Maximum (5) redirects followed"), or the code's general text when the buffer stayed empty.
// Attached to a handle before its transfer; it must outlive the transfer.
struct kivo_curl_error_text {
  char text[CURL_ERROR_SIZE] = {};
  [[nodiscard]] bool attach(CURL *handle) {
    text[0] = '\0';
    return curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, text) == CURLE_OK;
  }
  [[nodiscard]] std::string describe(CURLcode code) const {
    return text[0] != '\0' ? std::string(text) : std::string(curl_easy_strerror(code));
  }
};

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
           return tolower(static_cast<unsigned char>(a)) == tolower(static_cast<unsigned char>(b));
         });
}

// Options every transfer shares: verified TLS, http(s) only, no signals from the library. A
// transfer that starts on https is never redirected to plain http.
bool set_common_options(CURL *h, const std::string &url, const std::string &ca) {
  const char *redirects = starts_with_nocase(url, "https://") ? "https" : "http,https";
  bool ok = curl_easy_setopt(h, CURLOPT_URL, url.c_str()) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, redirects) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  if (ok && !ca.empty()) {
    ok = curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str()) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_CAPATH, nullptr) == CURLE_OK;
  }
  return ok;
}

// Redirects followed, at most KIVO_CURL_MAX_REDIRECTS of them; CONNECT_TIMEOUT seconds to connect
// and TOTAL_TIMEOUT for the whole transfer.
bool set_limits(CURL *h, long connect_timeout, long total_timeout) {
  return curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_MAXREDIRS, KIVO_CURL_MAX_REDIRECTS) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, connect_timeout) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_TIMEOUT, total_timeout) == CURLE_OK;
}

// An empty body is still given as bytes: without them the library would read the body from
// standard input.
bool set_body(CURL *h, std::string_view body) {
  static const char empty[] = "";
  return curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size())) ==
             CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.empty() ? empty : body.data()) == CURLE_OK;
}

// The reply of a one-shot request as it arrives.
struct reply_chunk {
  std::string buffer;
  size_t max = 0;
  bool too_long = false;
};

size_t kivo_curl_writecb(char *data, size_t size, size_t nmemb, void *userp) {
  auto *chunk = static_cast<reply_chunk *>(userp);
  size_t n = size * nmemb;
  if (n > chunk->max - std::min(chunk->max, chunk->buffer.size())) {
    chunk->too_long = true;
    chunk->buffer.clear();
    return 0;
  }
  try {
    chunk->buffer.append(data, n);
  } catch (const std::bad_alloc &) {
    KLOG_ERROR("chunk->buffer = 0");
    chunk->buffer.clear();
    return 0;
  }
  return n;
}

// The reason of the calling thread's last failed transfer; see kivo_curl_last_error.
thread_local std::string last_error;

// The reason of a failed transfer to URL for the log: its host, then the library's detailed text
// (ERROR_BUFFER) or, when that is empty, the text of RES.
std::string transfer_failure(const std::string &url, CURLcode res, const char *error_buffer) {
  const std::string host = kivo_curl_url_host(url);
  return (host.empty() ? url : host) + ": " +
         (error_buffer != nullptr && error_buffer[0] != '\0' ? error_buffer
                                                             : curl_easy_strerror(res));
}

// The status of the last answer H received; 0 when there was none.
long response_code(CURL *h) {
  long status = 0;
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) {
    status = 0;
  }
  return status;
}

}  // namespace

void kivo_curl_global_init() {
  if (global_init_done.load(std::memory_order_acquire)) {
    return;
  }
  std::lock_guard lk(global_init_mutex);
  if (kivo_curl_global_init_flag == 0) {
    curl_global_init(CURL_GLOBAL_ALL);
    kivo_curl_global_init_flag = 1;
    global_init_done.store(true, std::memory_order_release);
  }
}

void kivo_curl_global_cleanup() {
  std::lock_guard lk(global_init_mutex);
  if (kivo_curl_global_init_flag != 0) {
    curl_global_cleanup();
    kivo_curl_global_init_flag = 0;
    global_init_done.store(false, std::memory_order_release);
  }
}

namespace {

/// How often a transfer run by perform_cancellable looks at its cancel test.
constexpr int CANCEL_POLL_MS = 100;

// Progress callback whose data is a cancel test (a const std::function<bool()>, possibly empty):
// non-zero, which aborts the transfer, once the test says so.
int cancel_progress_callback(void *userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto *cancelled = static_cast<const std::function<bool()> *>(userp);
  return *cancelled && (*cancelled)() ? 1 : 0;
}

// Has the transfer H call CANCELLED (which must outlive the transfer) from its progress callback.
bool set_cancel_test(CURL *h, const std::function<bool()> &cancelled) {
  return curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, cancel_progress_callback) == CURLE_OK &&
         curl_easy_setopt(h, CURLOPT_XFERINFODATA, &cancelled) == CURLE_OK;
}

// Runs the transfer H to its end, as curl_easy_perform does, but in a loop that wakes at least
// every CANCEL_POLL_MS, and each step runs the progress callback: a cancel test set with
// set_cancel_test is seen within that time. The transfer's result code.
CURLcode perform_cancellable(CURL *h) {
  multi_ptr m(curl_multi_init());
  if (!m || curl_multi_add_handle(m.get(), h) != CURLM_OK) {
    return CURLE_OUT_OF_MEMORY;
  }
  CURLcode result = CURLE_OK;
  for (int running = 1; running != 0;) {
    if (curl_multi_perform(m.get(), &running) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
    if (running != 0 && curl_multi_poll(m.get(), nullptr, 0, CANCEL_POLL_MS, nullptr) != CURLM_OK) {
      result = CURLE_RECV_ERROR;
      break;
    }
  }
  int left = 0;
  while (CURLMsg *msg = curl_multi_info_read(m.get(), &left)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
      result = msg->data.result;
    }
  }
  curl_multi_remove_handle(m.get(), h);
  return result;
}

}  // namespace

void kivo_curl_set_ca_file(const std::string &path) {
  std::lock_guard lk(ca_file_mutex);
  ca_file = path;
}

int64_t kivo_curl_cmd_dynamic_buffer(std::string_view method, const std::string &url,
                                     std::span<const std::string> headers, std::string_view body,
                                     std::optional<std::string> &reply, int32_t timeout,
                                     size_t max_reply, const std::function<bool()> &cancelled) {
  reply.reset();
  last_error.clear();
  kivo_curl_global_init();
  easy_ptr h(curl_easy_init());
  if (!h) {
    KLOG_ERROR("curl_easy_init() failed: Unable to initialize CURL handle");
    return -1;
  }
  slist_ptr header_list;
  reply_chunk chunk;
  chunk.max = max_reply;
  char error_buffer[CURL_ERROR_SIZE] = {};
  const std::string ca = current_ca_file();
  const std::string method_text(method);

  bool ok = build_header_list(headers, header_list) &&
            (!header_list ||
             curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, header_list.get()) == CURLE_OK) &&
            curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &chunk) == CURLE_OK &&
            curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, kivo_curl_writecb) == CURLE_OK;
  if (method == "POST") {
    ok = ok && set_body(h.get(), body);
  } else if (method == "PUT" || method == "PATCH") {
    ok = ok && curl_easy_setopt(h.get(), CURLOPT_CUSTOMREQUEST, method_text.c_str()) == CURLE_OK &&
         set_body(h.get(), body);
  } else if (method != "GET") {
    return -1;
  }
  ok = ok && curl_easy_setopt(h.get(), CURLOPT_TIMEOUT, static_cast<long>(timeout)) == CURLE_OK &&
       set_common_options(h.get(), url, ca) &&
       curl_easy_setopt(h.get(), CURLOPT_USERAGENT, "libcurl") == CURLE_OK &&
       curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, error_buffer) == CURLE_OK &&
       set_cancel_test(h.get(), cancelled);
  if (!ok) {
    KLOG_ERROR("curl_easy_setopt() failed: transfer not set up for %s", url.c_str());
    return -1;
  }

  CURLcode res = perform_cancellable(h.get());
  if (res == CURLE_ABORTED_BY_CALLBACK && cancelled && cancelled()) {
    // Cut short on purpose (the daemon stops): nothing is wrong.
    KLOG_INFO("transfer stopped: %s", url.c_str());
    last_error = kivo_curl_url_host(url) + ": stopped";
  } else if (res != CURLE_OK) {
    KLOG_ERROR("curl_easy_perform() failed: %s", curl_easy_strerror(res));
    KLOG_ERROR("Detailed error: %s", error_buffer);
    last_error = transfer_failure(url, res, error_buffer);
  }
  long status = response_code(h.get());
  if (chunk.too_long) {
    KLOG_ERROR("reply larger than %zu bytes, transfer cut off: %s", max_reply, url.c_str());
    last_error = kivo_curl_url_host(url) + ": reply larger than " + std::to_string(max_reply) +
                 " bytes, cut off";
    status = 0;
  } else if (res != CURLE_OK && status != 0) {
    // A status line followed by a cut or timed-out body is no answer: the caller must not take
    // the part that arrived for the whole reply.
    KLOG_ERROR("transfer failed after status %ld: %s", status, url.c_str());
    status = 0;
  }
  reply = std::move(chunk.buffer);
  return status;
}

// ---------------------------------------------------------------------------------------------
// Streams.

struct URL_FILE {
  int type = 0;  // 1 local file, 2 network transfer
  file_ptr file;
  easy_ptr handle;
  slist_ptr header_list;
  std::string buffer;  // data received and not yet read, from offset `start`
  size_t start = 0;
  int still_running = 0;
  multi_ptr multi_handle;  // one per stream, so streams never share a transfer set

  [[nodiscard]] size_t buffered() const { return buffer.size() - start; }
};

void URL_FILE_deleter::operator()(URL_FILE *file) const noexcept { url_fclose(file); }

namespace {

size_t write_callback(char *data, size_t size, size_t nmemb, void *userp) {
  auto *file = static_cast<URL_FILE *>(userp);
  size_t n = size * nmemb;
  try {
    if (file->start > 0) {
      file->buffer.erase(0, file->start);
      file->start = 0;
    }
    file->buffer.append(data, n);
  } catch (const std::bad_alloc &) {
    KLOG_ERROR("callback buffer grow failed");
    return 0;
  }
  return n;
}

// One wait for the transfer's descriptors, then one transfer step.
void fill_pass(URL_FILE *file) {
  long suggested = -1;
  if (curl_multi_timeout(file->multi_handle.get(), &suggested) != CURLM_OK || suggested < 0) {
    suggested = WAIT_CAP_MS;
  }
  int wait_ms = static_cast<int>(std::min(suggested, WAIT_CAP_MS));
  CURLMcode mc = curl_multi_poll(file->multi_handle.get(), nullptr, 0, wait_ms, nullptr);
  if (mc != CURLM_OK) {
    KLOG_ERROR("curl_multi_poll() failed, code %d.", static_cast<int>(mc));
    return;
  }
  curl_multi_perform(file->multi_handle.get(), &file->still_running);
}

bool setup_transfer(URL_FILE *file, const std::string &url, std::string_view method,
                    std::span<const std::string> headers, std::string_view body,
                    long connect_timeout, long total_timeout) {
  CURL *h = file->handle.get();
  bool ok = true;
  if (!headers.empty()) {
    ok = build_header_list(headers, file->header_list) &&
         curl_easy_setopt(h, CURLOPT_HTTPHEADER, file->header_list.get()) == CURLE_OK;
  } else {
    ok = curl_easy_setopt(h, CURLOPT_USERAGENT, "libkivo") == CURLE_OK;
  }
  ok = ok && set_common_options(h, url, current_ca_file()) &&
       curl_easy_setopt(h, CURLOPT_WRITEDATA, file) == CURLE_OK &&
       curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_callback) == CURLE_OK &&
       curl_easy_setopt(h, CURLOPT_VERBOSE, 0L) == CURLE_OK &&
       curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L) == CURLE_OK &&
       set_limits(h, connect_timeout, total_timeout);
  if (ok && method == "POST") {
    ok = set_body(h, body);
  }
  return ok;
}

}  // namespace

url_file_ptr url_fopen(const std::string &url, std::string_view method,
                       std::span<const std::string> headers, std::string_view body,
                       long connect_timeout, long total_timeout) {
  url_file_ptr file(new (std::nothrow) URL_FILE);
  if (!file) {
    KLOG_ERROR("Memory allocation failed.");
    return nullptr;
  }
  file->file.reset(fopen(url.c_str(), "rbe"));
  if (file->file) {
    file->type = 1;
    return file;
  }
  file->type = 2;
  if (method != "GET" && method != "POST") {
    KLOG_ERROR("Unsupported method: %.*s", static_cast<int>(method.size()), method.data());
    return nullptr;
  }
  kivo_curl_global_init();
  file->handle.reset(curl_easy_init());
  file->multi_handle.reset(curl_multi_init());
  if (!file->handle || !file->multi_handle ||
      !setup_transfer(file.get(), url, method, headers, body, connect_timeout, total_timeout) ||
      curl_multi_add_handle(file->multi_handle.get(), file->handle.get()) != CURLM_OK) {
    KLOG_ERROR("Download failed: transfer not set up");
    KLOG_ERROR("Download failed: %s", url.c_str());
    file->multi_handle.reset();
    return nullptr;
  }
  CURLMcode mc = curl_multi_perform(file->multi_handle.get(), &file->still_running);
  if (mc != CURLM_OK) {
    KLOG_ERROR("curl_multi_perform() failed: %s", curl_multi_strerror(mc));
  }
  if (file->buffered() > 0 || file->still_running != 0) {
    return file;
  }
  if (const long status = response_code(file->handle.get()); status != 0) {
    KLOG_ERROR("Download failed: HTTP status %ld without a body", status);
  }
  KLOG_ERROR("Download failed: %s", url.c_str());
  return nullptr;
}

size_t url_fread(void *dest, size_t want, URL_FILE *file) {
  if (file == nullptr) {
    return 0;
  }
  if (file->type == 1) {
    return fread(dest, 1, want, file->file.get());
  }
  if (file->type != 2) {
    return 0;
  }
  if (file->still_running != 0 && file->buffered() <= want) {
    do {
      fill_pass(file);
    } while (file->still_running != 0 && file->buffered() < want);
  }
  size_t n = std::min(file->buffered(), want);
  if (n == 0) {
    return 0;
  }
  memcpy(dest, file->buffer.data() + file->start, n);
  file->start += n;
  if (file->start == file->buffer.size()) {
    file->buffer.clear();
    file->start = 0;
  }
  return n;
}

void url_fclose(URL_FILE *file) {
  if (file == nullptr) {
    return;
  }
  if (file->type == 2 && file->multi_handle && file->handle) {
    curl_multi_remove_handle(file->multi_handle.get(), file->handle.get());
  }
  // The transfer leaves the multi handle before either is released.
  file->handle.reset();
  file->multi_handle.reset();
  delete file;
}

int64_t kivo_download_file(std::string_view method, const std::string &url,
                           std::span<const std::string> headers, std::string_view body,
                           long connect_timeout, long total_timeout,
                           const std::string &output_path) {
  url_file_ptr stream = url_fopen(url, method, headers, body, connect_timeout, total_timeout);
  if (!stream) {
    KLOG_ERROR("Failed to open URL: %s", url.c_str());
    return -1;
  }
  file_ptr out(fopen(output_path.c_str(), "wb+e"));
  if (!out) {
    KLOG_ERROR("Failed to open file for writing: %s", output_path.c_str());
    return -2;
  }
  std::vector<char> chunk(DOWNLOAD_READ_SIZE);
  int64_t total = 0;
  for (;;) {
    size_t n = url_fread(chunk.data(), chunk.size(), stream.get());
    if (ferror(out.get())) {
      KLOG_ERROR("Error writing to file: %s, %s", output_path.c_str(), strerror(errno));
      return -3;
    }
    if (fwrite(chunk.data(), 1, n, out.get()) < n) {
      KLOG_ERROR("Failed to write all data to file: %s", output_path.c_str());
      return -4;
    }
    total += static_cast<int64_t>(n);
    if (n == 0) {
      break;
    }
  }
  if (stream->type == 1 && ferror(stream->file.get())) {
    KLOG_ERROR("Error reading from URL: %s, %s", url.c_str(), strerror(errno));
  }
  stream.reset();
  if (fclose(out.release()) != 0) {
    KLOG_ERROR("Error writing to file: %s, %s", output_path.c_str(), strerror(errno));
    return -3;
  }
  KLOG_DEBUG("url(%s), filepath(%s), filesize(%lu)", url.c_str(), output_path.c_str(),
             static_cast<unsigned long>(total));
  return total;
}

// ---------------------------------------------------------------------------------------------
// Resumable download.

namespace {

// One attempt of a resumable download: the file, where this answer's body goes, and what the
// headers said.
struct resume_transfer {
  kivo_curl_error_text error;
  int fd = -1;
  CURL *handle = nullptr;
  int64_t offset = 0;  // the range asked for starts here (0: the whole file)
  std::string content_range;
  enum class decision { pending, write, refuse, other_range } how = decision::pending;
  bool write_failed = false;
  int write_errno = 0;
  int64_t written = 0;
  long status = 0;  // of the final answer, once the transfer is over
  const std::function<bool()> *cancelled = nullptr;
  const kivo_download_watch *watch = nullptr;
};

size_t resume_header_callback(char *data, size_t size, size_t nmemb, void *userp) {
  auto *t = static_cast<resume_transfer *>(userp);
  const size_t n = size * nmemb;
  std::string_view line(data, n);
  if (starts_with_nocase(line, "HTTP/")) {
    t->content_range.clear();  // a new answer (after a redirect or a 100 Continue)
  } else if (starts_with_nocase(line, "Content-Range:")) {
    line.remove_prefix(14);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      line.remove_prefix(1);
    }
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) {
      line.remove_suffix(1);
    }
    try {
      t->content_range.assign(line);
    } catch (const std::bad_alloc &) {
      return 0;  // aborts the transfer
    }
  }
  return n;
}

// Truncates only a file that has data: on some file systems (ext4) a truncation makes the close
// wait until the new data is on disk.
bool empty_file(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0 || (st.st_size != 0 && ftruncate(fd, 0) != 0)) {
    return false;
  }
  return lseek(fd, 0, SEEK_SET) == 0;
}

// Tells the watch where this answer's body goes; false when it wants the transfer stopped.
bool watch_start(resume_transfer *t) {
  return t->watch == nullptr || !t->watch->start || t->watch->start(t->fd, t->offset);
}

// Decides, once the final answer's status is known, where its body goes.
void decide(resume_transfer *t) {
  const long status = response_code(t->handle);
  char expected[40];
  (void)snprintf(expected, sizeof expected, "bytes %lld-", static_cast<long long>(t->offset));
  if (status == 206 && starts_with_nocase(t->content_range, expected)) {
    t->how = lseek(t->fd, t->offset, SEEK_SET) == t->offset && watch_start(t)
                 ? resume_transfer::decision::write
                 : resume_transfer::decision::refuse;
    return;
  }
  // Anything else starts over; only a 200 body is written then.
  if (!empty_file(t->fd)) {
    t->write_failed = true;
    t->write_errno = errno;
    t->how = resume_transfer::decision::refuse;
    return;
  }
  t->offset = 0;
  if (status == 200) {
    t->how = watch_start(t) ? resume_transfer::decision::write : resume_transfer::decision::refuse;
  } else if (status == 206) {
    t->how = resume_transfer::decision::other_range;
  } else {
    t->how = resume_transfer::decision::refuse;
  }
}

size_t resume_write_callback(char *data, size_t size, size_t nmemb, void *userp) {
  auto *t = static_cast<resume_transfer *>(userp);
  const size_t n = size * nmemb;
  if (t->how == resume_transfer::decision::pending) {
    decide(t);
  }
  if (t->how != resume_transfer::decision::write) {
    return 0;  // aborts the transfer: this body is not wanted
  }
  for (size_t done = 0; done < n;) {
    const ssize_t w = write(t->fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) {
        continue;
      }
      t->write_failed = true;
      t->write_errno = errno;
      return 0;
    }
    done += static_cast<size_t>(w);
    t->written += w;
  }
  if (t->watch != nullptr && t->watch->data) {
    t->watch->data(data, n);
  }
  return n;
}

// Runs one request for the file from T.offset on. The transfer's result code.
CURLcode resume_attempt(const std::string &url, long connect_timeout, long total_timeout,
                        resume_transfer &t) {
  easy_ptr h(curl_easy_init());
  if (!h) {
    return CURLE_OUT_OF_MEMORY;
  }
  t.handle = h.get();
  const std::string range = std::to_string(t.offset) + "-";
  bool ok = set_common_options(h.get(), url, current_ca_file()) &&
            curl_easy_setopt(h.get(), CURLOPT_USERAGENT, "libkivo") == CURLE_OK &&
            set_limits(h.get(), connect_timeout, total_timeout) &&
            curl_easy_setopt(h.get(), CURLOPT_HEADERFUNCTION, resume_header_callback) == CURLE_OK &&
            curl_easy_setopt(h.get(), CURLOPT_HEADERDATA, &t) == CURLE_OK &&
            curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, resume_write_callback) == CURLE_OK &&
            curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &t) == CURLE_OK &&
            set_cancel_test(h.get(), *t.cancelled) && t.error.attach(h.get());
  if (ok && t.offset > 0) {
    ok = curl_easy_setopt(h.get(), CURLOPT_RANGE, range.c_str()) == CURLE_OK;
  }
  if (!ok) {
    return CURLE_FAILED_INIT;
  }
  const CURLcode result = perform_cancellable(h.get());
  t.status = response_code(h.get());
  if (t.how == resume_transfer::decision::pending && t.status != 0) {
    decide(&t);  // an answer without a body
  }
  t.handle = nullptr;
  return result;
}

}  // namespace

int kivo_download_resume(const std::string &url, long connect_timeout, long total_timeout,
                         const std::string &partial_path, const std::function<bool()> &cancelled,
                         kivo_download_result &result, const kivo_download_watch *watch) {
  result = kivo_download_result{};
  last_error.clear();
  kivo_curl_global_init();
  kivo::unique_fd fd(open(partial_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  struct stat st {};
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    result.error =
        "cannot open " + partial_path + ": " + (fd ? "not a regular file" : strerror(errno));
    KLOG_ERROR("Failed to open file for writing: %s", partial_path.c_str());
    last_error = result.error;
    return -1;
  }
  resume_transfer t;
  t.fd = fd.get();
  t.offset = st.st_size;
  t.cancelled = &cancelled;
  t.watch = watch;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(total_timeout);
  CURLcode res = resume_attempt(url, connect_timeout, total_timeout, t);
  const bool resumed = t.offset > 0 && t.how == resume_transfer::decision::write;
  if (t.how == resume_transfer::decision::other_range && !t.write_failed) {
    // The server answered with another range than ours: ask once more for the whole file.
    resume_transfer whole;
    whole.fd = fd.get();
    whole.cancelled = &cancelled;
    whole.watch = watch;
    // The second request has what is left of this call's limit (a limit of 0 is none).
    const auto left =
        std::chrono::ceil<std::chrono::seconds>(deadline - std::chrono::steady_clock::now());
    const long rest = total_timeout > 0 ? std::max<long>(1, static_cast<long>(left.count())) : 0;
    res = resume_attempt(url, connect_timeout, rest, whole);
    t = std::move(whole);
  }
  result.bytes = t.written;
  result.http_status = t.status;
  result.resumed = resumed;
  result.complete = res == CURLE_OK && !t.write_failed &&
                    t.how == resume_transfer::decision::write &&
                    (t.status == 200 || t.status == 206);
  if (result.complete) {
    return 0;
  }
  if (t.write_failed) {
    result.error = "cannot write " + partial_path + ": " + strerror(t.write_errno);
  } else if (res == CURLE_OK || res == CURLE_WRITE_ERROR) {
    // An answer whose body was not wanted (the write callback refused it) or that had none.
    result.error = "HTTP status " + std::to_string(t.status);
  } else {
    result.error = t.error.describe(res);
  }
  last_error = t.write_failed ? result.error : kivo_curl_url_host(url) + ": " + result.error;
  KLOG_ERROR("Download failed: %s: %s", result.error.c_str(), url.c_str());
  return -1;
}

std::string kivo_url_escape_segment(std::string_view text) {
  static const char digits[] = "0123456789ABCDEF";
  // What a path segment holds as it is (RFC 3986 pchar): unreserved characters, sub-delimiters,
  // ":" and "@".
  static constexpr std::string_view kept_marks = "-._~!$&'()*+,;=:@";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') ||
        kept_marks.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += digits[b >> 4];
      out += digits[b & 0x0f];
    }
  }
  return out;
}

std::string kivo_curl_url_host(const std::string &url) {
  kivo::c_handle<CURLU, curl_url_cleanup> parsed(curl_url());
  char *host = nullptr;
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK ||
      curl_url_get(parsed.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) {
    return "";
  }
  kivo::c_handle<char, curl_free> owned(host);
  return owned.get();
}

std::string kivo_curl_last_error() { return last_error; }
