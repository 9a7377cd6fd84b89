// HTTP(S) transport: one-shot requests with the reply in memory and streaming downloads to a file.
// The only module that talks to libcurl. Diagnostics go to standard error and standard output, not
// to the log. HTTPS peers are always verified (certificate chain and host name); only the http and
// https schemes are spoken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

/// Largest reply a one-shot request keeps by default: a longer one is cut off by the transport.
inline constexpr size_t KIVO_CURL_REPLY_MAX = 16 * 1024 * 1024;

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
/// (possibly empty), whatever the status. Thread-safe.
[[nodiscard]] int64_t kivo_curl_cmd_dynamic_buffer(std::string_view method, const std::string &url,
                                                   std::span<const std::string> headers,
                                                   std::string_view body,
                                                   std::optional<std::string> &reply,
                                                   int32_t timeout,
                                                   size_t max_reply = KIVO_CURL_REPLY_MAX);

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

/// TEXT made safe as one URL path segment: every byte that a segment cannot hold as it is written
/// as %XX. Letters, digits, "-._~", the sub-delimiters "!$&'()*+,;=", ":" and "@" stay, so "edge:7"
/// and "1.0+b1" go out unchanged while "/", "%", "?", "#", spaces and controls are escaped.
[[nodiscard]] std::string kivo_url_escape_segment(std::string_view text);
