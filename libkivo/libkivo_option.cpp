/*
 * The option table is translated into the short and long forms getopt_long expects, and each code
 * it returns is mapped back to table entries whose handlers run at once. Handlers may therefore
 * already have run when a later option makes the result -1.
 */
#include "libkivo_option.h"

#include <getopt.h>

#include <cstring>
#include <string>
#include <vector>

int kivo_getopt(int argc, char **argv, const libkivo_option *table, size_t count) {
  // Codes: the letter for a one-letter option, 256 + its table index for a long one.
  std::string shorts;
  std::vector<option> longs;
  for (size_t i = 0; i < count; ++i) {
    if (strlen(table[i].name) == 1) {
      shorts += table[i].name[0];
      if (table[i].has_arg) {
        shorts += ':';
      }
    } else {
      // Starting at 256 keeps long codes clear of every one-byte letter; the entry at index 2 gets
      // 258.
      longs.push_back(option{table[i].name, table[i].has_arg ? required_argument : no_argument,
                             nullptr, 256 + static_cast<int>(i)});
    }
  }
  // getopt_long finds the end of the array by this all-zero entry.
  longs.push_back(option{nullptr, 0, nullptr, 0});

  optind = 0;  // full re-initialisation of the parser
  int code = 0;
  int result = 0;
  while ((code = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr)) != -1) {
    if (code == '?' || code == ':') {
      result = -1;
      continue;
    }
    // There is no break, so entries sharing a letter all run, in table order.
    for (size_t i = 0; i < count; ++i) {
      int entry = strlen(table[i].name) == 1 ? static_cast<unsigned char>(table[i].name[0])
                                             : 256 + static_cast<int>(i);
      if (entry == code) {
        table[i].handler(table[i].has_arg ? optarg : nullptr);
      }
    }
  }
  return result;
}
