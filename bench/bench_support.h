// What the benchmarks share: a scratch directory on the disk, child commands, the resident-set
// figures of /proc/self/status, and nginx serving a directory over loopback HTTPS with a test
// certificate made by openssl.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kivo::bench {

/// A new directory under $TMPDIR (default /var/tmp, which should be a disk, not tmpfs); "" after
/// a message on standard error when it cannot be made.
[[nodiscard]] std::string make_scratch_dir();
/// Removes DIR and everything in it; nothing when DIR is "".
void remove_scratch_dir(const std::string &dir);

/// Runs ARGS (looked up in PATH) and waits for it; QUIET sends its output to /dev/null. Its exit
/// status, -1 when it could not start or was killed.
int run(const std::vector<std::string> &args, bool quiet = true);

/// How many rounds a benchmark alternates its two sides: KIVO_BENCH_ROUNDS, 3 when unset.
[[nodiscard]] int rounds();
/// The middle of VALUES (the upper one of an even count); -1 when there are none.
[[nodiscard]] double median(std::vector<double> values);

/// The figures of alternating rounds: our side against the reference.
struct RoundTimes {
  std::vector<double> ours;
  std::vector<double> reference;
  double peak_growth_mib = 0;  // the largest of the rounds

  /// Records one round and prints it: "LABEL round N: REFERENCE_NAME x s, OUR_NAME y s (peak
  /// resident set +z MiB)", the peak only when GROWTH_MIB is not negative (not measured).
  void add(const std::string &label, const char *reference_name, double reference_seconds,
           const char *our_name, double our_seconds, double growth_mib);
  /// Median of ours over median of the reference.
  [[nodiscard]] double ratio() const { return median(ours) / median(reference); }
};

/// A field of /proc/self/status in KiB ("VmRSS:", "VmHWM:"), -1 when absent.
[[nodiscard]] long status_kib(const char *field);

/// nginx (Debian's nginx-light) serving DIR/www on a random port of 127.0.0.1 over HTTPS, with a
/// CA and server certificate made in DIR. start() also makes the CA the one kivo_curl trusts.
/// Stopped when destroyed.
class Nginx {
 public:
  explicit Nginx(std::string dir) : dir_(std::move(dir)) {}
  Nginx(const Nginx &) = delete;
  Nginx &operator=(const Nginx &) = delete;
  ~Nginx();

  /// True once nginx answers (within a deadline); false after a message on standard error.
  [[nodiscard]] bool start();
  /// "https://127.0.0.1:PORT".
  [[nodiscard]] const std::string &base_url() const { return base_url_; }
  /// The CA certificate file.
  [[nodiscard]] const std::string &ca() const { return ca_; }

 private:
  bool try_port(int port);

  std::string dir_;
  std::string base_url_;
  std::string ca_;
  pid_t pid_ = -1;
};

}  // namespace kivo::bench
