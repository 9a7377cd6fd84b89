// A hostile writer inside a tree: swaps one of its directories for a link out of the tree and
// back, over and over, while the code under test works in that tree.
#pragma once

#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace kivo::test {

/// On a thread of its own until destroyed, at once and then at random moments less than half a
/// millisecond apart:
/// renames the directory DIR aside (to DIR + ".real",
/// in the same tree), puts a link to OUTSIDE at DIR (an absolute link and a relative one in
/// turn), removes the link and renames the directory back; while DIR is the directory, it also
/// plants a link at DIR + "/" + NAME to OUTSIDE + "/" + NAME for each of NAMES where nothing
/// stands. At the end DIR is the directory again (unless the code under test removed it).
class LinkSwapper {
 public:
  LinkSwapper(std::string dir, std::string outside, std::vector<std::string> names = {});
  LinkSwapper(const LinkSwapper &) = delete;
  LinkSwapper &operator=(const LinkSwapper &) = delete;
  ~LinkSwapper();
  /// Swaps made so far.
  [[nodiscard]] unsigned swaps() const { return swaps_; }

 private:
  void run();
  std::string dir_;
  std::string outside_;
  std::vector<std::string> names_;
  std::atomic<bool> stop_{false};
  std::atomic<unsigned> swaps_{0};
  std::thread thread_;
};

/// Every file below DIR (links not followed) with its content, or its link target after "->".
[[nodiscard]] std::map<std::string, std::string> tree_of(const std::string &dir);

}  // namespace kivo::test
