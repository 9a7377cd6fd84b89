// HTTP(S) transport: one-shot requests with the reply in memory and streaming downloads to a file.
// The only module that talks to libcurl. Diagnostics go to standard error and standard output, not
// to the log. HTTPS peers are always verified (certificate chain and host name); only the http and
// https schemes are spoken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

/// Largest reply a one-shot request keeps by default: a longer one is cut off by the transport.
inline constexpr size_t KIVO_CURL_REPLY_MAX = size_t{16} * 1024 * 1024;
/// Most redirects one transfer follows.
inline constexpr long KIVO_CURL_MAX_REDIRECTS = 5;

/// Process-wide: 0 until the library's global initialisation has run, then 1.
extern uint32_t kivo_curl_global_init_flag;  // guarded by the transport's global-init mutex

/// Runs the library's global initialisation once. Thread-safe; any thread may call it first.
void kivo_curl_global_init();
/// Runs the library's global clean-up when the initialisation ran. Call only with no transfer open.
void kivo_curl_global_cleanup();

/// PEM bundle trusted for HTTPS peers instead of the system's store; "" restores the system's
/// store. Applies to every later request and download. Thread-safe.
void kivo_curl_set_ca_file(const std::string &path);

/// One request with METHOD ("GET", "POST", "PUT" or "PATCH") to URL with the given header lines
/// and BODY, limited to TIMEOUT seconds as a whole. Redirects are not followed.
/// Returns the HTTP status of a reply that arrived whole; 0 when no status was received or the
/// transfer failed after it (connection, TLS or time-out failure, a body cut off, or a reply longer
/// than MAX_REPLY bytes, which is cut off and dropped); -1 for an unsupported method or when no
/// transfer could be set up (REPLY is then none). Otherwise REPLY receives what arrived of the body
/// (possibly empty), whatever the status. CANCELLED (may be empty) is polled at least every
/// 100 ms during the transfer and aborts it (a failed transfer, status 0). Thread-safe.
[[nodiscard]] int64_t kivo_curl_cmd_dynamic_buffer(
    std::string_view method, const std::string &url, std::span<const std::string> headers,
    std::string_view body, std::optional<std::string> &reply, int32_t timeout,
    size_t max_reply = KIVO_CURL_REPLY_MAX, const std::function<bool()> &cancelled = {});

/// A readable stream over a local file or a network transfer; see url_fopen.
struct URL_FILE;
struct URL_FILE_deleter {
  void operator()(URL_FILE *file) const noexcept;
};
using url_file_ptr = std::unique_ptr<URL_FILE, URL_FILE_deleter>;

/// Opens URL: a local file when URL names one that can be opened for reading (nothing else is
/// used then), otherwise a transfer with METHOD ("GET" or "POST"), following redirects, with the
/// given connect and total time limits. Without header lines the user agent is "libkivo". Returns
/// none when the transfer ended at once without any data, or for an unsupported method. Streams
/// are independent of each other; one stream is used by one thread at a time.
[[nodiscard]] url_file_ptr url_fopen(const std::string &url, std::string_view method,
                                     std::span<const std::string> headers, std::string_view body,
                                     long connect_timeout, long total_timeout);
/// Copies up to WANT bytes to DEST, waiting for the transfer as needed. 0 at the end of the data
/// (transfer over, complete or not).
size_t url_fread(void *dest, size_t want, URL_FILE *file);
/// Ends the transfer or closes the file and frees the stream.
void url_fclose(URL_FILE *file);

/// Streams URL into OUTPUT_PATH (created or truncated) in reads of at most 40960 bytes. Returns the
/// bytes written (0 or more), or -1 when the stream did not open, -2 when the output did not open,
/// -3 on an output error, -4 on a short write. Neither the HTTP status nor the completeness of the
/// transfer is checked: callers verify the file by its digest.
[[nodiscard]] int64_t kivo_download_file(std::string_view method, const std::string &url,
                                         std::span<const std::string> headers,
                                         std::string_view body, long connect_timeout,
                                         long total_timeout, const std::string &output_path);

/// What one kivo_download_resume call did.
struct kivo_download_result {
  std::string error;      // why the transfer failed: libcurl's text, the status, a write error
  int64_t bytes = 0;      // bytes written by this call
  long http_status = 0;   // 0 when no status arrived
  bool complete = false;  // transfer finished without error and with a 200 or 206
  bool resumed = false;   // a Range request was answered with 206 and appended
};

/// What a caller of kivo_download_resume sees of the file while the body is written (to digest it
/// as it arrives, say). Both run on the calling thread, inside the transfer.
struct kivo_download_watch {
  /// The body goes to the file from byte OFFSET on, after the OFFSET bytes already there (0: the
  /// file starts over). Called once per answer that is written, so again with 0 when the call
  /// starts over. FD is the file, for reading only (pread). False aborts the transfer.
  std::function<bool(int fd, int64_t offset)> start;
  /// SIZE bytes of DATA were just written to the file, after everything written before.
  std::function<void(const char *data, size_t size)> data;
};

/// Downloads URL (GET, following redirects, the configured CA file, verified TLS) into
/// PARTIAL_PATH. When PARTIAL_PATH holds N > 0 bytes it asks for "Range: bytes=N-": a 206 whose
/// Content-Range starts at N appends; any other answer starts over (the file is truncated and a 200
/// body written from byte 0; a 206 for another range makes this call ask once more for the whole
/// file; a non-2xx body is never written). Without a partial file the whole body is written; an
/// empty file is never truncated (that would cost the file system a flush at close). A failure
/// before any status arrived leaves the file as it was. Streamed to the file in chunks; never held
/// in memory. Limits: CONNECT_TIMEOUT and TOTAL_TIMEOUT seconds for this call. CANCELLED (may be
/// empty) is polled at least every 100 ms during the transfer (progress callback) and aborts it.
/// WATCH (may be none) sees the body as it is written. Returns 0 when RESULT.complete, else -1
/// (what arrived stays in PARTIAL_PATH, so a later call continues it). The file is created with
/// mode 0600. Failures are reported on standard error. Thread-safe; calls for different files may
/// run at the same time.
[[nodiscard]] int kivo_download_resume(const std::string &url, long connect_timeout,
                                       long total_timeout, const std::string &partial_path,
                                       const std::function<bool()> &cancelled,
                                       kivo_download_result &result,
                                       const kivo_download_watch *watch = nullptr);

/// Why the calling thread's last one-shot request or download failed, for the log: the URL's host
/// and the library's detailed text ("127.0.0.1: SSL certificate problem: unable to get local
/// issuer certificate"), or the file and the system's text of a write that failed ("cannot write
/// PATH: No space left on device"). "" when the last one succeeded or failed without a reason of
/// its own (an answer with another status than expected). Thread-safe (one reason per thread).
[[nodiscard]] std::string kivo_curl_last_error();
/// The host part of URL ("" when URL cannot be parsed).
[[nodiscard]] std::string kivo_curl_url_host(const std::string &url);

/// TEXT made safe as one URL path segment: every byte that a segment cannot hold as it is written
/// as %XX. Letters, digits, "-._~", the sub-delimiters "!$&'()*+,;=", ":" and "@" stay, so "edge:7"
/// and "1.0+b1" go out unchanged while "/", "%", "?", "#", spaces and controls are escaped.
[[nodiscard]] std::string kivo_url_escape_segment(std::string_view text);
