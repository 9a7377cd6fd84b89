// A small generic command-line parser over a table of options and their handlers.
#pragma once

#include <cstddef>

/// One option: a one-letter NAME is a short option ("-d"), a longer one a long option
/// ("--install_path VALUE" or "--install_path=VALUE"). HANDLER gets the option's argument, or
/// none for an option without one.
struct libkivo_option {
  const char *name;
  bool has_arg;
  void (*handler)(const char *arg);
};

/// Parses ARGV with the standard long-option parser and calls, for each option found, the handler
/// of every table entry with that option's code, in command-line order. Unknown options and
/// options missing their argument are skipped after the parser's own diagnostic on standard
/// error, which names them, and make the result -1 (else 0); arguments that are no options are
/// ignored. Main thread only (the parser is not reentrant); may be called again, parsing starts
/// afresh each time.
int kivo_getopt(int argc, char **argv, const libkivo_option *table, size_t count);
