#include "kivo_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kivo_common.h"
#include "test_support.h"

namespace {

using kivo::test::TempDir;
using kivo::test::write_file;
using ::testing::HasSubstr;

class ConfJson : public ::testing::Test {
 protected:
  // The name is the same on each call, so a returned path is good only until the next call writes
  // other content. Load the file before asking for another.
  std::string file(const std::string &content) {
    std::string path = dir / "f.json";
    write_file(path, content);
    return path;
  }
  TempDir dir;
};

// One file content and the outcome of reading "node_id" from it. The size counts the terminating
// NUL: 32 keeps 31 of the 40 digits, and 1 leaves room for no text at all, which still counts as
// success.
struct string_case {
  const char *content;
  size_t size;
  int result;
  const char *value;  // "old" when unchanged
};

TEST_F(ConfJson, GetStringTable) {
  const string_case cases[] = {
      {R"({"node_id":"n-1"})", 32, 0, "n-1"},
      {R"({"node_id":""})", 32, 0, ""},
      {R"({"node_id":"0123456789012345678901234567890123456789"})", 32, 0,
       "0123456789012345678901234567890"},
      {R"({"node_id":"abc"})", 1, 0, ""},
      {R"({"node_id":7})", 32, -1, "old"},
      {R"({"other":"x"})", 32, -1, "old"},
      {R"(["node_id"])", 32, -1, "old"},
      {R"({"node_id":"x")", 32, -1, "old"},
      {"", 32, -1, "old"},
  };
  for (const string_case &c : cases) {
    SCOPED_TRACE(c.content);
    // The preset text tells an untouched value from one set to empty: a wrong type, a missing key,
    // an array as root or a broken file must return -1 and leave "old" in place.
    std::string value = "old";
    EXPECT_EQ(kivo_conf_json_get_string(file(c.content).c_str(), "node_id", value, c.size),
              c.result);
    EXPECT_EQ(value, c.value);
  }
  std::string value = "old";
  EXPECT_EQ(kivo_conf_json_get_string((dir / "missing.json").c_str(), "node_id", value, 32), -1);
}

// The slots are the vector's length before the call, which caps how many elements are taken. The
// values are the whole vector afterwards, so its new length is checked too.
struct array_case {
  const char *content;
  size_t slots;
  int result;
  std::vector<std::string> values;
};

TEST_F(ConfJson, GetArrayTable) {
  const array_case cases[] = {
      {R"({"storage":["/a","/b"]})", 10, 0, {"/a", "/b"}},
      {R"({"storage":["/a","/b","/c"]})", 2, 0, {"/a", "/b"}},
      {R"({"storage":[]})", 10, 0, {}},
      {R"({"storage":["/a","0123456789"]})", 10, 0, {"/a", "0123"}},
      // A non-string element stops the copying; the count stays and later slots keep their text.
      {R"({"storage":[1,"/b"]})", 3, 0, {"s0", "s1"}},
      {R"({"storage":["/a",null,"/c"]})", 3, 0, {"/a", "s1", "s2"}},
      {R"({"storage":"/a"})", 10, -1, {}},
      {R"({"other":["/a"]})", 10, -1, {}},
      {"not json", 10, -1, {}},
  };
  for (const array_case &c : cases) {
    SCOPED_TRACE(c.content);
    std::vector<std::string> values;
    for (size_t i = 0; i < c.slots; ++i) {
      values.push_back(std::string("s").append(std::to_string(i)));
    }
    EXPECT_EQ(kivo_conf_json_get_array(file(c.content).c_str(), "storage", values, 5), c.result);
    EXPECT_EQ(values, c.values);
  }
}

TEST_F(ConfJson, LoadFileReportsParseErrors) {
  json_error_t err{};
  EXPECT_FALSE(kivo_json_load_file(file("{").c_str(), &err));
  // A positive line marks a parse error; a file that cannot be opened or read reports -1 instead.
  EXPECT_GT(err.line, 0);
  json_ptr root = kivo_json_load_file(file(R"({"a":1})").c_str());
  ASSERT_TRUE(root);
  EXPECT_EQ(json_integer_value(json_object_get(root.get(), "a")), 1);
}

TEST_F(ConfJson, LoadFileParsesOrReportsLikeJansson) {
  json_error_t error{};
  const std::string missing = dir / "none.json";
  EXPECT_EQ(kivo_json_load_file(missing.c_str(), &error), nullptr);
  EXPECT_EQ(error.line, -1);
  EXPECT_THAT(error.text, HasSubstr("unable to open " + missing));
  // Opening a directory for reading can succeed on Linux and fail only at the first read, so this
  // covers a failure other than the missing file above.
  EXPECT_EQ(kivo_json_load_file(dir.path().c_str(), &error), nullptr) << "a directory";
  EXPECT_EQ(error.line, -1);

  EXPECT_EQ(kivo_json_load_file(file("{\n\"a\": [1,\n").c_str(), &error), nullptr);
  json_error_t expected{};
  // Jansson parses the same bytes directly to supply the expected line and message. The handle
  // would release a root if the parse ever succeeded.
  json_ptr(json_loads("{\n\"a\": [1,\n", 0, &expected));
  EXPECT_EQ(error.line, expected.line);
  EXPECT_STREQ(error.text, expected.text);

  EXPECT_EQ(kivo_json_load_file(file("\"text\"").c_str(), &error), nullptr) << "a scalar root";
  // The length is given because a string built from the literal alone would end at the NUL; all 12
  // bytes have to reach the file.
  EXPECT_EQ(kivo_json_load_file(file(std::string("{\"a\": \"x\0y\"}", 12)).c_str(), &error),
            nullptr)
      << "a NUL byte inside the text";
}

// The reason of a parse error never quotes the text, which may hold a secret.
TEST(JsonErrorReason, NamesTheKindNeverTheText) {
  struct Case {
    const char *text;
    const char *reason;
  };
  const Case cases[] = {
      {R"({"k": "SECRETVALUE)", "premature end of input"},
      {R"({"k": SECRETVALUE})", "invalid syntax"},
      {R"({"k": "SECRETVALUE"} SECRET)", "end of input expected"},
      {"{\"k\": \"SECRETVALUE\xff\"}", "invalid UTF-8"},
      {R"({"k": "SECRETVALUE\q"})", "invalid syntax"},
  };
  for (const Case &c : cases) {
    json_error_t error{};
    ASSERT_FALSE(json_ptr(json_loads(c.text, 0, &error))) << c.text;
    // Guards the test itself: unless Jansson's message contains the input, the next check would
    // say nothing about keeping it out.
    EXPECT_THAT(error.text, HasSubstr("SECRET")) << "the parser's own text quotes the input";
    EXPECT_STREQ(kivo_json_error_reason(error), c.reason) << c.text;
  }
}

TEST_F(ConfJson, LoadFileReadsFilesLargerThanOneRead) {
  std::string text = "[";
  for (int i = 0; i < 50000; ++i) {
    text += (i == 0 ? "\"" : ", \"") + std::to_string(i) + "\"";
  }
  text += "]";
  // The text is 438890 bytes long, well over three blocks of 65536, so a loader that stops after
  // one block fails here.
  ASSERT_GT(text.size(), 3 * 65536U);
  json_ptr root = kivo_json_load_file(file(text).c_str());
  ASSERT_TRUE(root);
  ASSERT_EQ(json_array_size(root.get()), 50000U);
  // The last element shows that the end of the file arrived intact and in order.
  EXPECT_STREQ(json_string_value(json_array_get(root.get(), 49999)), "49999");
}

TEST(JsonDumpText, MatchesJanssonsOwnDump) {
  json_ptr root(json_loads(R"({"b": [1, {"c": "\u00e9\n"}], "a": {}, "e": []})", 0, nullptr));
  ASSERT_TRUE(root);
  // The dump is allocated with malloc, hence the handle that calls free.
  kivo::c_handle<char, std::free> expected(json_dumps(root.get(), JSON_INDENT(4)));
  const std::optional<std::string> text = kivo_json_dump_text(root.get(), JSON_INDENT(4));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, expected.get());
  EXPECT_FALSE(kivo_json_dump_text(nullptr, JSON_INDENT(4)));
  json_ptr scalar(json_integer(3));
  // With no flags Jansson dumps only an array or object, and the helper likewise gives no text for
  // a bare number.
  EXPECT_FALSE(kivo_json_dump_text(scalar.get(), 0));
}

TEST(JsonMembers, ReadersTakeOnlyTheirTypeAndWritersRoundTrip) {
  using texts = std::vector<std::optional<std::string>>;
  json_ptr in(json_loads(R"({"s": "a\u0000b", "n": 7, "big": 9007199254740993, "f": 1.5,
                              "arr": ["x", 3, null, "y"], "o": {}})",
                         JSON_ALLOW_NUL, nullptr));
  ASSERT_TRUE(in);
  const json_t *o = in.get();
  EXPECT_EQ(kivo_json_get_string(o, "s"), "a") << "up to the first NUL";
  EXPECT_EQ(kivo_json_get_string(o, "n"), std::nullopt);
  EXPECT_EQ(kivo_json_get_string(o, "missing"), std::nullopt);
  EXPECT_EQ(kivo_json_get_string(json_object_get(o, "arr"), "s"), std::nullopt) << "not an object";
  EXPECT_EQ(kivo_json_get_integer(o, "n"), 7);
  EXPECT_EQ(kivo_json_get_integer(o, "big"), 9007199254740993LL);
  // A member of another type reads as 0, which the caller cannot tell from a stored 0.
  EXPECT_EQ(kivo_json_get_integer(o, "f"), 0);
  EXPECT_EQ(kivo_json_get_integer(o, "s"), 0);
  // Elements that are not strings stay as empty optionals, so positions still match the JSON
  // array.
  EXPECT_EQ(kivo_json_get_string_array(o, "arr"), (texts{"x", std::nullopt, std::nullopt, "y"}));
  EXPECT_EQ(kivo_json_get_string_array(o, "o"), texts{});

  json_ptr out(json_object());
  ASSERT_TRUE(out);
  json_t *w = out.get();
  EXPECT_TRUE(kivo_json_set_string(w, "s", "q\"\\"));
  EXPECT_FALSE(kivo_json_set_string(w, "bad", "\xff")) << "not UTF-8";
  // An absent value is a success that adds no member.
  EXPECT_TRUE(kivo_json_set_optional_string(w, "none", std::nullopt));
  EXPECT_TRUE(kivo_json_set_optional_string(w, "some", "v"));
  EXPECT_TRUE(kivo_json_set_integer(w, "i", -5));
  // An empty list also succeeds without adding its key, while a list with a hole is refused as a
  // whole.
  EXPECT_TRUE(kivo_json_set_string_array(w, "empty", {}));
  EXPECT_FALSE(kivo_json_set_string_array(w, "hole", {"a", std::nullopt}));
  EXPECT_TRUE(kivo_json_set_string_array(w, "list", {"a", "b"}));
  kivo::c_handle<char, std::free> dumped(json_dumps(w, JSON_COMPACT));
  ASSERT_TRUE(dumped);
  // Besides the escaping, this proves that "bad", "none", "empty" and "hole" left nothing behind.
  EXPECT_STREQ(dumped.get(), R"({"s":"q\"\\","some":"v","i":-5,"list":["a","b"]})");
}

TEST(JsonAppendString, QuotesEscapesAndReplacesBytesThatAreNotUtf8) {
  struct append_case {
    std::string text;
    const char *json;
  };
  // Valid UTF-8 is copied as it is and control characters are escaped, but a NUL or an invalid
  // byte becomes a question mark.
  const append_case cases[] = {
      {"web", R"("web")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\x01", R"("\n\t\u0001")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"w\xff", R"("w?")"},
      {std::string("n\0ul\xfe", 5), R"("n?ul?")"},
  };
  for (const append_case &c : cases) {
    // Four bytes are too few for the bracket plus any row's text, so each append has to grow the
    // buffer.
    kivo_dynamic_buffer_ptr buffer = kivo_dynamic_buffer_init(4);
    ASSERT_TRUE(buffer);
    ASSERT_EQ(kivo_dynamic_buffer_append(buffer.get(), "["), 1);
    // The result counts only the bytes added, quotes included: 5 for web, without the bracket
    // already there.
    EXPECT_EQ(kivo_json_append_string(buffer.get(), c.text), static_cast<int>(strlen(c.json)))
        << c.json;
    EXPECT_EQ(std::string(buffer->data.get(), buffer->size), std::string("[") + c.json) << c.json;
  }
}

}  // namespace
