#include "kivo_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jansson.h>

#include <string>
#include <thread>
#include <vector>

#include "kivo_json.h"
#include "state_fixture.h"

namespace kivo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A command and the exact text it must become. The table shows the third field of an install
// choosing the member: 0 sends the argument as "file", 1 as "app_name".
struct payload_case {
  kivo_command_record command;
  const char *message;
};

// Single flags travel as "flag", a whole set as "flags". Names holding quotes, backslashes or
// control characters must be escaped: in the case with ","flag":8 inside the name, that text has
// to stay part of the name and the real flag must still be 2.
TEST(CommandPayload, MessagesAreCompactJsonWithTypeFirst) {
  const payload_case cases[] = {
      {{KIVO_COMMAND_UPDATE, "", 0}, R"({"type":0})"},
      {{KIVO_COMMAND_SET_FLAG, "foo", 2}, R"({"type":1,"app_name":"foo","flag":2})"},
      {{KIVO_COMMAND_UNSET_FLAG, "web", 0}, R"({"type":2,"app_name":"web","flag":0})"},
      {{KIVO_COMMAND_SET_FLAGS, "web", 5}, R"({"type":3,"app_name":"web","flags":5})"},
      {{KIVO_COMMAND_INSTALL, "/tmp/a.kpkg", 0}, R"({"type":4,"file":"/tmp/a.kpkg"})"},
      {{KIVO_COMMAND_INSTALL, "web", 1}, R"({"type":4,"app_name":"web"})"},
      {{KIVO_COMMAND_SET_FLAG, "a\"b\\c", 2}, R"({"type":1,"app_name":"a\"b\\c","flag":2})"},
      {{KIVO_COMMAND_SET_FLAG, "x\",\"flag\":8,\"y\":\"", 2},
       R"({"type":1,"app_name":"x\",\"flag\":8,\"y\":\"","flag":2})"},
      {{KIVO_COMMAND_SET_FLAGS, "tab\tnew\nline", 1},
       R"({"type":3,"app_name":"tab\tnew\nline","flags":1})"},
  };
  for (const payload_case &c : cases) {
    SCOPED_TRACE(c.command.arg);
    kivo_dynamic_buffer_ptr buffer = kivo_dynamic_buffer_init(16);
    ASSERT_TRUE(buffer);
    ASSERT_EQ(kivo_command_payload_build(buffer.get(), c.command), 0);
    const std::string text = kivo_dynamic_buffer_data(buffer.get());
    EXPECT_EQ(text, c.message);
    // The daemon reads back exactly the name that was given.
    json_ptr parsed(json_loads(text.c_str(), 0, nullptr));
    ASSERT_TRUE(parsed);
    // Updates and installs from a file carry no app_name, so the comparison is skipped for them.
    if (const char *name = json_string_value(json_object_get(parsed.get(), "app_name"))) {
      EXPECT_EQ(name, c.command.arg);
    }
  }
}

// The table is indexed by the command type, so its order has to follow the enumeration.
TEST(CommandWords, TableMatchesTypes) {
  EXPECT_STREQ(kivo_command_str[KIVO_COMMAND_UPDATE], "update");
  EXPECT_STREQ(kivo_command_str[KIVO_COMMAND_SET_FLAG], "set-flag");
  EXPECT_STREQ(kivo_command_str[KIVO_COMMAND_UNSET_FLAG], "unset-flag");
  EXPECT_STREQ(kivo_command_str[KIVO_COMMAND_SET_FLAGS], "set-flags");
  EXPECT_STREQ(kivo_command_str[KIVO_COMMAND_INSTALL], "install");
}

// Starts with three apps whose names are easy to confuse: "a" is what remains of a"b\c when a
// reader stops at the quote. Draining the log at the end of SetUp() leaves only the lines of the
// command under test.
class CommandDeamon : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    write_file(apps_json(), R"({"apps": [
        {"name": "web", "version": "1", "flags": ["PRESERVE_CONF"]},
        {"name": "a\"b\\c", "version": "2", "flags": ["NOFLAG"]},
        {"name": "a", "version": "3", "flags": ["NOFLAG"]}]})");
    ASSERT_EQ(kivo_get_app_from_config(), 0);
    take_log();
  }
  int32_t flags(const char *name) {
    // The list's mutex is held across both the lookup and the read of the flags, so another thread
    // cannot change or remove the record in between. -1 stands for an app that is not there.
    std::lock_guard lk(kivo_app_list->mutex);
    const kivo_app *app = kivo_app_find_by_name(name, false);
    return app == nullptr ? -1 : app->flags;
  }
};

// The cases run in order on the same app, so web_flags is the value carried into the next case and
// a new case must fit the one before it.
struct deamon_case {
  const char *message;
  int result;
  int32_t web_flags;  // flags of "web" afterwards (8 at the start)
  const char *log;    // a line expected in the log; "" for no ERROR at all
};

TEST_F(CommandDeamon, MessagesChangeFlagsOrAreRefusedWithAReason) {
  const deamon_case cases[] = {
      {R"({"type":1,"app_name":"web","flag":2})", 0, 10, "flags changed by command: 8 -> 10"},
      {R"({"type":2,"app_name":"web","flag":8})", 0, 2, "flags changed by command: 10 -> 2"},
      {R"({"type":1,"app_name":"web","flag":0})", 0, 2, ""},
      {R"({"type":1,"app_name":"web","flag":3})", 0, 2, ""},
      {R"({"type":2,"app_name":"web","flag":4294967298})", 0, 2, ""},
      {R"({"type":3,"app_name":"web","flags":37})", 0, 37, "flags changed by command: 2 -> 37"},
      {R"({"type":3,"app_name":"web","flags":4294967298})", -1, 37, "ERROR[4]: flags invalid"},
      // Only the known flag bits (1, 2, 4, 8, 32) may be set.
      {R"({"type":3,"app_name":"web","flags":255})", -1, 37, "ERROR[4]: flags invalid"},
      {R"({"type":3,"app_name":"web","flags":16})", -1, 37, "ERROR[4]: flags invalid"},
      {R"({"type":3,"app_name":"web","flags":-1})", -1, 37, "ERROR[4]: flags invalid"},
      {R"({"type":3,"app_name":"web","flags":"2"})", -1, 37, "ERROR[4]: flags invalid"},
      {R"({"type":1,"app_name":"web","flag":"HOLD"})", -1, 37, "ERROR[4]: flag invalid"},
      {R"({"type":1,"app_name":"web"})", -1, 37, "ERROR[4]: flag invalid"},
      {R"({"type":1,"flag":2})", -1, 37, "ERROR[4]: app_name invalid"},
      {R"({"type":3,"app_name":5,"flags":2})", -1, 37, "ERROR[4]: app_name invalid"},
      {R"({"type":1,"app_name":"nope","flag":2})", -1, 37, "ERROR[4]: app not found: nope"},
      {R"({"type":4,"file":"/tmp/x.kpkg"})", -1, 37,
       "INFO[1]: install command for /tmp/x.kpkg refused: local package files are not installed"},
      {R"({"type":4,"app_name":"web"})", -1, 37, "ERROR[4]: file invalid"},
      {R"({"type":5})", -1, 37, "ERROR[4]: command type invalid"},
      {R"({"type":-1})", -1, 37, "ERROR[4]: command type invalid"},
      {R"({"type":"1","app_name":"web","flag":2})", -1, 37, "ERROR[4]: type invalid"},
      {R"([1])", -1, 37, "ERROR[4]: type invalid"},
      {R"({"type":1,"app_name":"we)", -1, 37, "ERROR[4]: json_loads failed: on line 1: "},
      {"", -1, 37, "ERROR[4]: json_loads failed: on line 1: "},
  };
  for (const deamon_case &c : cases) {
    SCOPED_TRACE(c.message);
    std::string reason;
    EXPECT_EQ(kivo_command_parse_deamon(c.message, &reason), c.result);
    EXPECT_EQ(flags("web"), c.web_flags);
    const std::string log = take_log();
    // The answer carries the refusal as it was logged.
    const std::string answer = kivo_command_answer(c.result, reason);
    if (c.result == 0) {
      EXPECT_EQ(answer, "ok\n");
    } else if (const char *logged = strstr(c.log, "ERROR[4]: ")) {
      EXPECT_THAT(answer, ::testing::StartsWith("error: " + std::string(logged + 10)));
    } else {
      EXPECT_THAT(answer, ::testing::StartsWith("error: local package files are not installed: "));
    }
    if (*c.log != '\0') {
      EXPECT_THAT(log, HasSubstr(c.log));
    } else {
      EXPECT_THAT(log, Not(HasSubstr("ERROR"))) << log;
    }
  }
  EXPECT_EQ(flags("a"), 0);
  EXPECT_EQ(flags("a\"b\\c"), 0);
}

// A name cut at the quote would change "a" instead, so both apps are checked in memory. The file
// is parsed rather than searched, which shows that the escaped name survives the save as well.
TEST_F(CommandDeamon, ChangeIsSavedToAppsJsonForExactlyTheNamedApp) {
  ASSERT_EQ(kivo_command_parse_deamon(R"({"type":1,"app_name":"a\"b\\c","flag":2})"), 0);
  EXPECT_EQ(flags("a\"b\\c"), APP_FLAG_HOLD);
  EXPECT_EQ(flags("a"), 0);
  json_ptr saved(json_loads(read_file(apps_json()).c_str(), 0, nullptr));
  ASSERT_TRUE(saved);
  json_t *apps = json_object_get(saved.get(), "apps");
  ASSERT_EQ(json_array_size(apps), 3u);
  json_t *quoted = json_array_get(apps, 1);
  EXPECT_STREQ(json_string_value(json_object_get(quoted, "name")), "a\"b\\c");
  EXPECT_STREQ(json_string_value(json_array_get(json_object_get(quoted, "flags"), 0)), "HOLD");
}

TEST_F(CommandDeamon, UpdateRunsTheCheckOnTheCallingThread) {
  std::string reason;
  EXPECT_EQ(kivo_command_parse_deamon(R"({"type":0})", &reason), -1);
  EXPECT_EQ(reason, "update check failed: not sent: no node id or no usable server settings");
  const std::string log = take_log();
  EXPECT_THAT(log, HasSubstr("Check update start!"));
  // Without a node identifier and server settings the exchange stops before sending anything.
  EXPECT_THAT(log, HasSubstr("kivo_check_update_url_init failed"));
  EXPECT_THAT(log, HasSubstr("Check update end!"));
}

// Each thread flips only its own bit and ends by setting it, so the result must be 2 | 4 = 6
// whatever the interleaving. If one thread wrote back an old value, the other's bit could be lost.
TEST_F(CommandDeamon, FlagChangesFromTwoThreadsAreAllKept) {
  // Each change is a find, change and save under the app list's mutex: none is lost.
  auto toggle = [](const char *message_set, const char *message_unset) {
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(kivo_command_parse_deamon(message_set), 0);
      EXPECT_EQ(kivo_command_parse_deamon(message_unset), 0);
    }
    EXPECT_EQ(kivo_command_parse_deamon(message_set), 0);
  };
  std::thread one(toggle, R"({"type":1,"app_name":"a","flag":2})",
                  R"({"type":2,"app_name":"a","flag":2})");
  std::thread two(toggle, R"({"type":1,"app_name":"a","flag":4})",
                  R"({"type":2,"app_name":"a","flag":4})");
  one.join();
  two.join();
  EXPECT_EQ(flags("a"), APP_FLAG_HOLD | APP_FLAG_NOPRUNE);
  // The last save must hold both bits too, so the file may not lag behind the list.
  EXPECT_THAT(read_file(apps_json()), HasSubstr("\"HOLD\",\n                \"NOPRUNE\""));
}

// Other capitals, a trailing space, a mere beginning and a longer word are all refused, and null
// is answered with false.
TEST(Command, WordsMatchExactly) {
  for (const char *w : {"update", "set-flag", "unset-flag", "set-flags", "install"}) {
    EXPECT_TRUE(kivo_command_is_valid(w)) << w;
  }
  for (const char *w : {"", "Update", "update ", "set", "installs", "-d"}) {
    EXPECT_FALSE(kivo_command_is_valid(w)) << w;
  }
  EXPECT_FALSE(kivo_command_is_valid(nullptr));
}

}  // namespace
}  // namespace kivo::test
