/*
 * Checks the JSON text writer against Jansson: the same document is produced once by calls on the
 * writer and once as a Jansson tree dumped with an indent of 4, and the two texts must be
 * identical. A refused string is turned into a marker on either side, so refusals are compared
 * like any other output. The inputs run from a fixed nested layout over single characters and
 * malformed UTF-8 to random byte strings.
 */
#include "kivo_json_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "kivo_json.h"

namespace {

// Copies the dump before freeing it; a null dump becomes the marker, and free accepts null.
std::string jansson_text(const json_t *root) {
  char *text = json_dumps(root, JSON_INDENT(4));
  std::string out = text != nullptr ? text : "<refused>";
  free(text);
  return out;
}

// Dumps {"s": TEXT} both ways; "<refused>" when the writer (or jansson) refuses TEXT.
std::pair<std::string, std::string> both(const std::string &text) {
  kivo_json_text w;
  w.begin_object();
  const bool ok = w.string("s", text);
  w.end_object();
  json_ptr root(json_object());
  // Jansson sees the text only up to its first NUL, so the writer has to stop there too for the
  // results to agree.
  json_t *value = json_string(text.c_str());
  const bool jansson_ok = value != nullptr;
  // The object takes over the reference. A null value is rejected and leaves the object empty,
  // which is why the flag decides what is returned.
  json_object_set_new(root.get(), "s", value);
  return {ok ? w.text() : "<refused>", jansson_ok ? jansson_text(root.get()) : "<refused>"};
}

TEST(JsonTextTest, LayoutMatchesJansson) {
  kivo_json_text w;
  w.begin_object();
  w.begin_array("empty");
  w.end_array();
  w.begin_object("nested");
  w.begin_object("inner");
  w.end_object();
  // The smallest value has no positive counterpart in 64 bits, so a writer that negates before
  // printing would overflow here.
  w.integer("min", INT64_MIN);
  w.integer("max", INT64_MAX);
  w.literal_true("yes");
  w.end_object();
  w.begin_array("list");
  w.begin_object();
  w.integer("id", -7);
  w.end_object();
  // Inside an array there is no key, which a null name expresses.
  ASSERT_TRUE(w.string(nullptr, "x"));
  w.begin_array();
  w.end_array();
  w.end_array();
  w.end_object();
  // The _new calls hand each reference to the parent, so only the root needs an owning handle.
  json_t *list = json_array();
  json_t *item = json_object();
  json_object_set_new(item, "id", json_integer(-7));
  json_array_append_new(list, item);
  json_array_append_new(list, json_string("x"));
  json_array_append_new(list, json_array());
  json_ptr root(json_object());
  json_object_set_new(root.get(), "empty", json_array());
  json_t *nested = json_object();
  json_object_set_new(nested, "inner", json_object());
  json_object_set_new(nested, "min", json_integer(INT64_MIN));
  json_object_set_new(nested, "max", json_integer(INT64_MAX));
  json_object_set_new(nested, "yes", json_true());
  json_object_set_new(root.get(), "nested", nested);
  json_object_set_new(root.get(), "list", list);
  EXPECT_EQ(w.text(), jansson_text(root.get()));
}

TEST(JsonTextTest, EveryAsciiCharacterIsEscapedAsJanssonDoes) {
  // Zero is left out because it would end the string, and from 128 on a lone byte is not valid
  // UTF-8.
  for (int c = 1; c < 128; ++c) {
    const auto [ours, theirs] = both(std::string("a") + static_cast<char>(c) + "b");
    EXPECT_EQ(ours, theirs) << "character " << c;
  }
  const auto [ours, theirs] = both("é/ü\u2028\U0001F600 \"q\" \\");
  EXPECT_EQ(ours, theirs);
}

TEST(JsonTextTest, InvalidUtf8IsRefusedLikeJansson) {
  // Covers bytes that never occur in UTF-8, overlong forms, a surrogate (ed a0 80), a value above
  // U+10FFFF (f4 90 80 80), sequences cut short and a stray continuation byte.
  for (const char *bad : {"\xff", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80",
                          "\xc3", "\xe2\x82", "a\x80", "\xf8\x88\x80\x80\x80"}) {
    const auto [ours, theirs] = both(bad);
    EXPECT_EQ(ours, "<refused>");
    EXPECT_EQ(theirs, "<refused>");
  }
}

TEST(JsonTextTest, RandomBytesAgreeWithJansson) {
  // The fixed seed repeats the same sequence on each run, so a reported case number can be
  // reproduced.
  std::mt19937 random(12345);
  std::uniform_int_distribution<int> length(0, 12);
  // Bytes around the interesting UTF-8 boundaries.
  const unsigned char pool[] = {0x00, 0x01, 0x1f, 0x22, 0x2f, 0x41, 0x5c, 0x7f, 0x80, 0x9f, 0xa0,
                                0xbf, 0xc0, 0xc2, 0xdf, 0xe0, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
  // Both bounds are inclusive, hence the last index rather than the size.
  std::uniform_int_distribution<size_t> pick(0, sizeof pool - 1);
  for (int i = 0; i < 20000; ++i) {
    std::string text;
    for (int n = length(random); n > 0; --n) {
      text += static_cast<char>(pool[pick(random)]);
    }
    const auto [ours, theirs] = both(text);
    ASSERT_EQ(ours, theirs) << "case " << i;
  }
}

}  // namespace
