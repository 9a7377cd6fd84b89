#include "kivo_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"

namespace {

using kivo::test::TempDir;
using kivo::test::write_file;

class ConfJson : public ::testing::Test {
 protected:
  std::string file(const std::string &content) {
    std::string path = dir / "f.json";
    write_file(path, content);
    return path;
  }
  TempDir dir;
};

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
    std::string value = "old";
    EXPECT_EQ(kivo_conf_json_get_string(file(c.content).c_str(), "node_id", value, c.size),
              c.result);
    EXPECT_EQ(value, c.value);
  }
  std::string value = "old";
  EXPECT_EQ(kivo_conf_json_get_string((dir / "missing.json").c_str(), "node_id", value, 32), -1);
}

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
      values.push_back("s" + std::to_string(i));
    }
    EXPECT_EQ(kivo_conf_json_get_array(file(c.content).c_str(), "storage", values, 5), c.result);
    EXPECT_EQ(values, c.values);
  }
}

TEST_F(ConfJson, LoadFileReportsParseErrors) {
  json_error_t err{};
  EXPECT_FALSE(kivo_json_load_file(file("{").c_str(), &err));
  EXPECT_GT(err.line, 0);
  json_ptr root = kivo_json_load_file(file(R"({"a":1})").c_str());
  ASSERT_TRUE(root);
  EXPECT_EQ(json_integer_value(json_object_get(root.get(), "a")), 1);
}

}  // namespace
