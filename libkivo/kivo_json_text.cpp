/*
 * Builds indented JSON text directly in one string. Each value goes through element, which writes
 * the comma, newline, indent and key due before it; empty_ holds one flag per open container, so
 * its size is the nesting depth. Begin and end calls must pair up, since end pops a flag without
 * checking that one exists.
 */
#include "kivo_json_text.h"

#include <charconv>
#include <cstdio>

namespace {

constexpr size_t kIndent = 4;

}  // namespace

bool kivo_json_utf8_valid(std::string_view text) {
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  const auto *end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    size_t n = 0;
    uint32_t value = 0;
    if (c < 0x80) {
      ++p;
      continue;
    }
    // 0x80 to 0xbf are continuation bytes, 0xc0 and 0xc1 could only start overlong forms, and
    // leads above 0xf4 exceed U+10FFFF.
    if (c < 0xc2 || c > 0xf4) {
      return false;
    }
    if (c < 0xe0) {
      n = 2;
      value = c & 0x1fu;
    } else if (c < 0xf0) {
      n = 3;
      value = c & 0x0fu;
    } else {
      n = 4;
      value = c & 0x07u;
    }
    // Checked before the loop so that p[i] stays inside the text.
    if (static_cast<size_t>(end - p) < n) {
      return false;
    }
    for (size_t i = 1; i < n; ++i) {
      if ((p[i] & 0xc0u) != 0x80u) {
        return false;
      }
      value = (value << 6) | (p[i] & 0x3fu);
    }
    // Two-byte forms need no check, as lead 0xc2 already starts at 0x80. Bytes e0 80 80 give 0
    // (overlong), ed a0 80 give 0xd800 (a surrogate), f4 90 80 80 give 0x110000 (too large).
    if ((n == 3 && (value < 0x800 || (value >= 0xd800 && value <= 0xdfff))) ||
        (n == 4 && (value < 0x10000 || value > 0x10ffff))) {
      return false;
    }
    p += n;
  }
  return true;
}

void kivo_json_text::clear() {
  out_.clear();
  empty_.clear();
}

// Copies unescaped stretches whole: for a"b, the quote at index 1 flushes "a", sets run to 2 and
// writes its escape, and the final append adds "b". Bytes from 0x80 up pass unchanged.
void kivo_json_text::quoted(std::string_view text) {
  out_ += '"';
  size_t run = 0;  // start of the stretch copied as is
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c != '"' && c != '\\' && c >= 0x20) {
      continue;
    }
    out_.append(text.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out_ += "\\\"";
        break;
      case '\\':
        out_ += "\\\\";
        break;
      case '\b':
        out_ += "\\b";
        break;
      case '\f':
        out_ += "\\f";
        break;
      case '\n':
        out_ += "\\n";
        break;
      case '\r':
        out_ += "\\r";
        break;
      case '\t':
        out_ += "\\t";
        break;
      default: {
        char seq[8];
        snprintf(seq, sizeof seq, "\\u%04X", c);
        out_ += seq;
      }
    }
  }
  out_.append(text.substr(run));
  out_ += '"';
}

void kivo_json_text::element(const char *key) {
  if (empty_.empty()) {
    return;  // the root
  }
  if (!empty_.back()) {
    out_ += ',';
  }
  empty_.back() = false;
  out_ += '\n';
  out_.append(kIndent * empty_.size(), ' ');
  if (key != nullptr) {
    quoted(key);
    out_ += ": ";
  }
}

void kivo_json_text::begin(const char *key, char open) {
  // Pushed after element has run, so the bracket is indented at the parent's depth.
  element(key);
  out_ += open;
  empty_.push_back(true);
}

void kivo_json_text::end(char close) {
  const bool empty = empty_.back();
  empty_.pop_back();
  // An empty container closes on the same line, as {} or []. Otherwise the indent uses the depth
  // after the pop, lining up with the opening line.
  if (!empty) {
    out_ += '\n';
    out_.append(kIndent * empty_.size(), ' ');
  }
  out_ += close;
}

void kivo_json_text::begin_object(const char *key) { begin(key, '{'); }
void kivo_json_text::end_object() { end('}'); }
void kivo_json_text::begin_array(const char *key) { begin(key, '['); }
void kivo_json_text::end_array() { end(']'); }

bool kivo_json_text::string(const char *key, std::string_view text) {
  text = text.substr(0, text.find('\0'));
  // Tested before element, so a refused text leaves no stray comma or key.
  if (!kivo_json_utf8_valid(text)) {
    return false;
  }
  element(key);
  quoted(text);
  return true;
}

void kivo_json_text::integer(const char *key, int64_t value) {
  element(key);
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  // to_chars writes no NUL, so result.ptr marks the end; the longest int64_t takes 20 characters.
  out_.append(digits, result.ptr);
}

void kivo_json_text::literal_true(const char *key) {
  element(key);
  out_ += "true";
}
