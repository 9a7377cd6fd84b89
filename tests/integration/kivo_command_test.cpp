// The command client against a running daemon. The socket path is fixed under /tmp, so every
// daemon here runs in a mount namespace of its own with a private /tmp (its test directory bound
// back in place), and its clients join that namespace: tests never meet each other or the host.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "daemon_fixture.h"
#include "kivo_handle.h"
#include "kivo_json.h"
#include "kivo_server_fixture.h"

namespace kivo::test {
namespace {

using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Drives the real client and daemon programs through the command socket and judges them by exit
// status, printed text, the daemon's logs and apps.json. The CommandDaemon fixture starts the
// daemon and polls its output, because a client exits before the daemon has acted on its command.
// A table of command lines covers the message formats and refusals. Single tests then cover saved
// flags, an immediate update check, oversized messages, a lost socket, a silent peer, stopping and
// user rights. The last part plants objects at the socket directory's path before the daemon
// starts and checks what becomes of them.
constexpr const char *kNode = "edge-7";
const std::string kSocketDir = "/tmp/kivo_socket";
// The path as the daemon sees it. Test code runs outside that namespace and must go through
// in_daemon() to reach the same file.
const std::string kSocket = kSocketDir + "/command.sock";
// Standard output is a file here, no terminal: the confirmation comes without colour codes.
const std::string kGreen = "";
const std::string kReset = "\n";
// Apps of a node; the daemon adds the main app when it loads them.
constexpr const char *kApps =
    R"({"apps": [{"name": "web", "version": "1.0", "flags": ["NOFLAG"]},
                 {"name": "a\"b\\c", "version": "2", "flags": ["NOFLAG"]},
                 {"name": "a", "version": "3", "flags": ["NOFLAG"]}]})";

class CommandDaemon : public DaemonTest {
 protected:
  // A skip only returns from SetUp, but GoogleTest then leaves out the test body as well, so no
  // test goes on without the private /tmp.
  void SetUp() override {
    DaemonTest::SetUp();
    if (!PrivateTmp::available()) {
      GTEST_SKIP() << "needs root with mount namespaces and tmpfs: the socket path is fixed";
    }
    // Tests write apps.json and server.json here before start(), so the directory cannot be left
    // for the daemon to make.
    std::filesystem::create_directories(conf());
  }

  // The path is built from the daemon's pid, so this is usable only while a started daemon runs.
  std::string in_daemon(const std::string &path) const { return inside(daemon->pid(), path); }

  // Starts the daemon in a private /tmp; PLANT (raw system calls only) runs there before exec.
  // Returns once the state is loaded and the socket is bound.
  void start(const std::function<int()> &plant = nullptr) {
    // The huge check interval keeps the timer's own update check out of the tests, so that a check
    // seen in the logs comes from a command.
    daemon.start(
        {"-d", "--install_path", root(), "--node_id", kNode, "--check_update_time", "2000000000"},
        out(), plant, dir.path(), "daemon-");
    // apps.json first: once the main app is written there the daemon runs in its namespace.
    ASSERT_TRUE(wait_until(
        [&] {
          // No app in kApps is called KIVO_X64_LINUX, so an apps.json written by the test cannot
          // end this wait; it takes the daemon's own save.
          return read_file(conf("apps.json")).find("KIVO_X64_LINUX") != std::string::npos &&
                 exists(in_daemon(kSocket));
        },
        kDaemonDeadline))
        << daemon->stderr_text();
  }

  size_t received() const { return count_of(daemon->stderr_text(), "Received message: "); }
  // Waits until the daemon's console holds TEXT at least TIMES times.
  bool daemon_says(const std::string &text, size_t times = 1) const {
    return wait_until([&] { return count_of(daemon->stderr_text(), text) >= times; },
                      kDaemonDeadline);
  }
  // The flag names apps.json holds for the app NAME; {"missing"} without such an app.
  std::vector<std::string> flags_of(const std::string &name) const {
    json_ptr doc(json_loads(read_file(conf("apps.json")).c_str(), 0, nullptr));
    json_t *apps = json_object_get(doc.get(), "apps");
    for (size_t i = 0; i < json_array_size(apps); ++i) {
      json_t *app = json_array_get(apps, i);
      if (name == json_string_value(json_object_get(app, "name"))) {
        std::vector<std::string> flags;
        json_t *list = json_object_get(app, "flags");
        for (size_t j = 0; j < json_array_size(list); ++j) {
          flags.emplace_back(json_string_value(json_array_get(list, j)));
        }
        return flags;
      }
    }
    return {"missing"};
  }
  bool flags_become(const std::string &name, const std::vector<std::string> &flags) const {
    return wait_until([&] { return flags_of(name) == flags; }, kDaemonDeadline);
  }
};

// The address of the Unix-domain socket PATH; an empty path when PATH does not fit.
sockaddr_un unix_address(const std::string &path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() < sizeof(addr.sun_path)) {
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  }
  return addr;
}

struct client_case {
  const char *title;
  std::vector<std::string> args;  // FILE stands for an existing file
  int status;
  std::string out;          // PROGRAM stands for the program's path
  std::string err;          // LOCALFILE stands for that file
  std::string daemon_says;  // a line the daemon then logs; "" for none in particular
};

// The client's whole standard output for an accepted command. For the message {"type":0} it is
// "Message sent: {"type":0}", a line break, the confirmation and a final line break.
std::string sent(const std::string &message, const std::string &confirmation) {
  return "Message sent: " + message + "\n" + kGreen + confirmation + kReset;
}

// A command the daemon took but refused: the message went out, the confirmation does not follow.
std::string unanswered(const std::string &message) { return "Message sent: " + message + "\n"; }

// The usage complaint goes to standard output, while the precise reason is expected on standard
// error in the row's err.
std::string refused(const std::string &word) {
  return "PROGRAM " + word + " error: invalid parameter\n";
}

const client_case kClientCases[] = {
    // No server settings here: the check the daemon runs fails, and the answer says why.
    {"update_that_fails",
     {"update"},
     1,
     unanswered(R"({"type":0})"),
     "error: update check failed: not sent: no node id or no usable server settings\n",
     "Check update end!"},
    {"update_with_a_surplus_argument",
     {"update", "now"},
     1,
     refused("update"),
     "Too many parameters: update\nUsage: PROGRAM update\n",
     ""},
    {"set_flag_of_an_app_not_installed",
     {"set-flag", "foo", "HOLD"},
     1,
     unanswered(R"({"type":1,"app_name":"foo","flag":2})"),
     "error: app not found: foo\n",
     "app not found: foo"},
    {"set_flag_lower_case_name",
     {"set-flag", "web", "noprune"},
     0,
     sent(R"({"type":1,"app_name":"web","flag":4})", "Set flag: web NOPRUNE"),
     "",
     "flags changed by command: 0 -> 4"},
    {"unset_flag",
     {"unset-flag", "web", "NOPRUNE"},
     0,
     sent(R"({"type":2,"app_name":"web","flag":4})", "Unset flag: web NOPRUNE"),
     "",
     "flags changed by command: 4 -> 0"},
    {"unset_noflag_is_sent_and_ignored",
     {"unset-flag", "web", "NOFLAG"},
     0,
     sent(R"({"type":2,"app_name":"web","flag":0})", "Unset flag: web NOFLAG"),
     "",
     ""},
    {"set_flags_number",
     {"set-flags", "web", "5"},
     0,
     sent(R"({"type":3,"app_name":"web","flags":5})", "Set flags: web 5"),
     "",
     "flags changed by command: 0 -> 5"},
    {"set_flags_name",
     {"set-flags", "web", "hold"},
     0,
     sent(R"({"type":3,"app_name":"web","flags":2})", "Set flags: web 2"),
     "",
     "flags changed by command: 5 -> 2"},
    {"set_flags_empty_is_zero",
     {"set-flags", "web", ""},
     0,
     sent(R"({"type":3,"app_name":"web","flags":0})", "Set flags: web 0"),
     "",
     "flags changed by command: 2 -> 0"},
    {"name_with_quote_and_backslash",
     {"set-flag", "a\"b\\c", "CUSTOM"},
     0,
     sent(R"({"type":1,"app_name":"a\"b\\c","flag":32})", "Set flag: a\"b\\c CUSTOM"),
     "",
     "app a\"b\\c flags changed by command: 0 -> 32"},
    {"install_existing_file",
     {"install", "FILE"},
     1,
     unanswered(R"({"type":4,"file":"FILE"})"),
     "error: local package files are not installed: LOCALFILE: queue the install on the management "
     "server\n",
     "install command for FILE refused"},
    {"install_installed_app_name",
     {"install", "web"},
     1,
     unanswered(R"({"type":4,"app_name":"web"})"),
     "error: file invalid\n",
     "file invalid"},
    {"install_of_nothing_there",
     {"install", "/nonexistent.deb"},
     1,
     refused("install"),
     "No package file and no installed app: /nonexistent.deb\n",
     ""},
    {"install_of_a_directory",
     {"install", "/tmp"},
     1,
     refused("install"),
     "Not a package file: /tmp\n",
     ""},
    {"set_flag_with_a_surplus_argument",
     {"set-flag", "web", "HOLD", "now"},
     1,
     refused("set-flag"),
     "Too many parameters: set-flag\nUsage: PROGRAM set-flag APP FLAG\n",
     ""},
    {"set_flags_with_a_surplus_argument",
     {"set-flags", "web", "2", "3"},
     1,
     refused("set-flags"),
     "Too many parameters: set-flags\nUsage: PROGRAM set-flags APP FLAGS\n",
     ""},
    {"install_with_a_surplus_argument",
     {"install", "FILE", "web"},
     1,
     refused("install"),
     "Too many parameters: install\nUsage: PROGRAM install FILE|APP\n",
     ""},
    {"set_flag_without_flag",
     {"set-flag", "web"},
     1,
     refused("set-flag"),
     "Insufficient parameter: set-flag\n",
     ""},
    {"set_flag_unknown_flag",
     {"set-flag", "web", "BOGUS"},
     1,
     refused("set-flag"),
     "Invalid flag: BOGUS\n",
     ""},
    {"unset_flag_without_arguments",
     {"unset-flag"},
     1,
     refused("unset-flag"),
     "Insufficient parameter: unset-flag\n",
     ""},
    {"set_flags_without_value",
     {"set-flags", "web"},
     1,
     refused("set-flags"),
     "Insufficient parameter: set-flags\n",
     ""},
    {"set_flags_33",
     {"set-flags", "web", "33"},
     1,
     refused("set-flags"),
     "Invalid flags: 33\n",
     ""},
    {"set_flags_bits_outside_the_known_flags",
     {"set-flags", "web", "255"},
     1,
     refused("set-flags"),
     "Invalid flags: 255\n",
     ""},
    {"set_flags_unknown_bit_alone",
     {"set-flags", "web", "16"},
     1,
     refused("set-flags"),
     "Invalid flags: 16\n",
     ""},
    {"set_flags_unknown_name",
     {"set-flags", "web", "nope"},
     1,
     refused("set-flags"),
     "Invalid flags: nope\n",
     ""},
    {"set_flags_too_large",
     {"set-flags", "web", "99999999999"},
     1,
     refused("set-flags"),
     "Invalid flags: 99999999999\n",
     ""},
    {"install_without_argument",
     {"install"},
     1,
     refused("install"),
     "Insufficient parameter: install\n",
     ""},
    {"name_not_utf8",
     {"set-flag", "w\xff", "HOLD"},
     1,
     refused("set-flag"),
     "Invalid parameter: w\xff\n",
     ""},
};

// FROM must not be empty: an empty string is found at every position, and the loop would never
// end.
std::string substitute(std::string text, const std::string &from, const std::string &to) {
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos)) {
    text.replace(pos, from.size(), to);
    // Continues behind the inserted text, so a replacement that itself contains FROM is not
    // replaced again.
    pos += to.size();
  }
  return text;
}

TEST_F(CommandDaemon, CommandWordsAgainstARunningDaemon) {
  write_file(conf("apps.json"), kApps);
  const std::string file = dir / "local.kpkg";
  write_file(file, "package");
  start();
  size_t sent_count = 0;
  for (const client_case &c : kClientCases) {
    SCOPED_TRACE(c.title);
    std::vector<std::string> args;
    for (const std::string &a : c.args) {
      args.push_back(a == "FILE" ? file : a);
    }
    const std::string says = substitute(c.daemon_says, "FILE", file);
    const size_t says_before = says.empty() ? 0 : count_of(daemon->stderr_text(), says);
    client_result r = client(args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, substitute(substitute(c.out, "PROGRAM", kUpdaterProgram), "FILE", file));
    EXPECT_EQ(r.err, substitute(substitute(c.err, "PROGRAM", kUpdaterProgram), "LOCALFILE", file));
    if (r.out.starts_with("Message sent: ")) {
      ++sent_count;
      const std::string message = r.out.substr(14, r.out.find('\n') - 14);
      EXPECT_TRUE(wait_until([&] { return received() == sent_count; }, kDaemonDeadline));
      EXPECT_THAT(daemon->stderr_text(), HasSubstr("Received message: " + message + "\n"));
    }
    if (!says.empty()) {
      EXPECT_TRUE(daemon_says(says, says_before + 1)) << daemon->stderr_text();
    }
  }
  EXPECT_EQ(received(), sent_count) << "refused arguments never reach the daemon";
  EXPECT_EQ(flags_of("web"), std::vector<std::string>{"NOFLAG"});
  EXPECT_EQ(flags_of("a\"b\\c"), std::vector<std::string>{"CUSTOM"});
  EXPECT_EQ(flags_of("a"), std::vector<std::string>{"NOFLAG"}) << "exactly the named app";
}

TEST_F(CommandDaemon, SetFlagHoldReachesAppsJson) {
  write_file(conf("apps.json"), kApps);
  start();
  EXPECT_EQ(client({"set-flag", "web", "HOLD"}).status, 0);
  EXPECT_TRUE(flags_become("web", {"HOLD"})) << read_file(conf("apps.json"));
  // 12 = 4 + 8, saved as two names with the lower bit first. Clearing NOPRUNE (4) next leaves 8,
  // PRESERVE_CONF alone.
  EXPECT_EQ(client({"set-flags", "web", "12"}).status, 0);
  EXPECT_TRUE(flags_become("web", {"NOPRUNE", "PRESERVE_CONF"})) << read_file(conf("apps.json"));
  EXPECT_EQ(client({"unset-flag", "web", "NOPRUNE"}).status, 0);
  EXPECT_TRUE(flags_become("web", {"PRESERVE_CONF"})) << read_file(conf("apps.json"));
  // The main app is not in kApps: the daemon added it with this flag, and commands for "web" must
  // leave it alone.
  EXPECT_EQ(flags_of("KIVO_X64_LINUX"), std::vector<std::string>{"PRESERVE_CONF"});
  EXPECT_EQ(flags_of("a"), std::vector<std::string>{"NOFLAG"});
}

TEST_F(CommandDaemon, UpdateSendsACheckAtOnce) {
  constexpr const char *kKey = "Abcdefghij0123456789";
  TestCa ca;
  ASSERT_TRUE(make_test_ca(dir.path(), "ca", ca));
  ReferenceServer server(dir.path(), ca.server_cert, ca.server_key, kKey);
  ASSERT_TRUE(server.started());
  // Needs the address of the server started above, and must be written before the daemon starts.
  ASSERT_TRUE(write_server_settings(conf("server.json"), server.base_url(), kKey, ca.ca_cert));
  start();
  // Asks the server how many checks it recorded for this node. A reply that is not a JSON array
  // gives -1, so a failed request is not mistaken for "no checks yet".
  auto checks = [&] {
    json_ptr doc(
        json_loads(server.admin("GET", kNode, "checks", "", ca.ca_cert).c_str(), 0, nullptr));
    return json_is_array(doc.get()) ? static_cast<int>(json_array_size(doc.get())) : -1;
  };
  ASSERT_EQ(checks(), 0) << "the timer's first check is far away";
  client_result r = client({"update"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(wait_until([&] { return checks() == 1; }, kDaemonDeadline)) << server.log();
  EXPECT_TRUE(server.logged("POST /v1/upgrade/nodes/edge-7/apps:check node=edge-7 status=200"))
      << server.log();
  EXPECT_TRUE(daemon_says("Check update end!"));
  EXPECT_THAT(daemon->stderr_text(),
              ContainsRegex("kivo_command_parse_deamon [0-9]+ INFO\\[1\\]: .*Check update start!"))
      << "the check runs on the listener thread";
}

TEST_F(CommandDaemon, MessageOverTheLimitIsAParseErrorAndTheListenerGoesOn) {
  write_file(conf("apps.json"), kApps);
  start();
  const std::string name(300, 'x');
  client_result r = client({"set-flag", name, "HOLD"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, ::testing::StartsWith("error: json_loads failed: on line 1: ")) << r.err;
  const std::string message = R"({"type":1,"app_name":")" + name + R"(","flag":2})";
  EXPECT_TRUE(daemon_says("json_loads failed: on line 1: ")) << daemon->stderr_text();
  EXPECT_THAT(daemon->stderr_text(),
              HasSubstr("Received message: " + message.substr(0, 255) + "\n"))
      << "the first 255 bytes are read";
  EXPECT_EQ(client({"set-flag", "web", "HOLD"}).status, 0);
  EXPECT_TRUE(flags_become("web", {"HOLD"}));
}

TEST_F(CommandDaemon, DeletedSocketFileIsCreatedAgain) {
  start();
  struct stat before {};
  ASSERT_EQ(stat(in_daemon(kSocket).c_str(), &before), 0);
  ASSERT_EQ(unlink(in_daemon(kSocket).c_str()), 0);
  struct stat after {};
  ASSERT_TRUE(
      wait_until([&] { return stat(in_daemon(kSocket).c_str(), &after) == 0; }, kDaemonDeadline));
  EXPECT_TRUE(S_ISSOCK(after.st_mode));
  EXPECT_EQ(client({"set-flag", "foo", "HOLD"}).err, "error: app not found: foo\n");
  EXPECT_TRUE(daemon_says("app not found: foo"));
  EXPECT_EQ(count_of(daemon->stderr_text(), "command_listen_thread_init_callback\n"), 2u);
}

TEST_F(CommandDaemon, SilentConnectionHoldsTheListenerOnlyForItsTimeOut) {
  start();
  // A root peer that connects first and never writes nor closes.
  const sockaddr_un addr = unix_address(in_daemon(kSocket));
  ASSERT_NE(addr.sun_path[0], '\0');
  kivo::unique_fd silent(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(connect(silent.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)), 0);
  EXPECT_EQ(client({"set-flag", "foo", "HOLD"}).err, "error: app not found: foo\n");
  EXPECT_TRUE(daemon_says("app not found: foo")) << "the next command waits behind it";
  EXPECT_THAT(
      daemon->stderr_text(),
      HasSubstr("command connection dropped: read failed: Resource temporarily unavailable"));
}

TEST_F(CommandDaemon, StopIsSeenWithinTheWaitForAConnection) {
  start();
  // Makes sure that start-up is over, so that the time measured is that of stopping alone.
  ASSERT_TRUE(daemon_says("Event loop start!"));
  const auto begin = std::chrono::steady_clock::now();
  // A fatal failure inside stop() would only return from stop(); the wrapper ends this test as
  // well.
  ASSERT_NO_FATAL_FAILURE(daemon.stop());
  const auto took = std::chrono::steady_clock::now() - begin;
  // The wait for a connection lasts 3 s; the margin is for slow sanitizer builds only.
  EXPECT_LT(took, 15s);
  const std::string err = daemon->stderr_text();
  EXPECT_THAT(err, HasSubstr("command_listen_thread_stop_callback"));
  EXPECT_THAT(err, HasSubstr("Command listen thread stopped!"));
}

TEST_F(CommandDaemon, NonRootClientIsRefusedAndChangesNothing) {
  write_file(conf("apps.json"), kApps);
  start();
  // The socket as bound (mode 0755 under the usual umask) lets no other user connect.
  client_result r = client({"set-flag", "web", "HOLD"}, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "connect failed: Permission denied\nsend data to deamon failed\n");
  // Opened to everyone, the socket still takes commands from root only.
  ASSERT_EQ(chmod(in_daemon(kSocket).c_str(), 0777), 0);
  // The daemon answers unread and closes: the client's write may meet a closed peer.
  r = client({"set-flag", "web", "HOLD"}, true);
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, ContainsRegex("send data to deamon failed\n|"
                                   "error: only root may send commands\n"));
  EXPECT_TRUE(daemon_says("command connection from uid 65534 (pid "));
  EXPECT_THAT(daemon->stderr_text(), HasSubstr(") dropped: only root may send commands"));
  EXPECT_EQ(client({"set-flag", "a", "HOLD"}).status, 0);
  EXPECT_TRUE(flags_become("a", {"HOLD"})) << "root is still served";
  EXPECT_EQ(received(), 1u) << "nothing of the refused connection was read";
  EXPECT_EQ(flags_of("web"), std::vector<std::string>{"NOFLAG"});
}

TEST_F(CommandDaemon, UpdateWithoutDaemonFailsToConnect) {
  UpdaterProcess c;
  c.start({"update"}, out(), nullptr, dir.path());
  auto status = c.wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(exit_code(*status), 1);
  EXPECT_EQ(c->stdout_text(), "");
  EXPECT_EQ(c->stderr_text(), "no daemon is running (start kivo_updater.service)\n");
}

// A daemon of before the answers reads the message and closes: the client takes that as done.
TEST_F(CommandDaemon, DaemonThatClosesWithoutAnsweringIsTakenAtItsWord) {
  write_file(conf("apps.json"), kApps);
  start();
  // An older daemon's socket put in place of this one's at once, so its listener never misses it.
  const std::string aside = in_daemon(kSocketDir + "/older.sock");
  const sockaddr_un addr = unix_address(aside);
  ASSERT_NE(addr.sun_path[0], '\0');
  kivo::unique_fd older(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(bind(older.get(), reinterpret_cast<const sockaddr *>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(older.get(), 1), 0);
  ASSERT_EQ(rename(aside.c_str(), in_daemon(kSocket).c_str()), 0);
  std::string got;
  std::thread reader([&] {
    kivo::unique_fd c(accept4(older.get(), nullptr, nullptr, SOCK_CLOEXEC));
    char buffer[256] = {};
    if (c && read(c.get(), buffer, sizeof buffer - 1) > 0) {
      got = buffer;
    }
  });
  const client_result r = client({"set-flag", "web", "HOLD"});
  reader.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, sent(R"({"type":1,"app_name":"web","flag":2})", "Set flag: web HOLD"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(got, R"({"type":1,"app_name":"web","flag":2})") << "the wire message is as it was";
}

// What another user may have left at the socket directory's place before the daemon starts.
enum class plant {
  // Following the link would put command.sock into a directory that everyone can write to.
  link_to_dir,
  // Creating the directory through the link would make /tmp/nowhere appear.
  dangling_link,
  file,
  // The mode is a proper 0755 here; only the owner makes the directory unfit.
  dir_of_nobody,
  // The reverse case: root owns it, and only the mode is wrong.
  dir_open_to_all,
  // The one case that must be accepted, which shows that the daemon does not simply replace
  // whatever it finds.
  root_dir,
  dir_and_names_beside
};

// "/tmp/kivo_socket.stale.PID.INODE" into OUT (64 bytes): the name a directory moved aside would
// have if it were named after the daemon and the directory. Raw code only (runs before exec).
void foreseeable_aside_name(char *out, long long pid, long long inode) {
  // For pid 42 and inode 77 the result is /tmp/kivo_socket.stale.42.77. The prefix takes 23 bytes,
  // so a 7-digit pid, a dot, a 19-digit inode and the NUL make 51 of the 64. Both numbers must not
  // be negative.
  const char prefix[] = "/tmp/kivo_socket.stale.";
  size_t at = 0;
  for (const char *p = prefix; *p != '\0'; ++p) {
    out[at++] = *p;
  }
  for (long long value : {pid, inode}) {
    char digits[24];
    size_t n = 0;
    // Runs at least once, so that 0 gives the digit "0". The digits come out lowest first and are
    // copied back in reverse.
    do {
      digits[n++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0);
    while (n > 0) {
      out[at++] = digits[--n];
    }
    out[at++] = '.';
  }
  // Overwrites the dot written after the second number with the terminator.
  out[at - 1] = '\0';
}

struct plant_case {
  const char *title;
  plant what;
  bool kept;  // the directory is trusted and used as it is
};

// Runs in the daemon's namespace before exec: raw system calls only.
int plant_at_socket_dir(plant what) {
  constexpr uid_t nobody = 65534;
  // Creates an empty file owned by nobody, whatever the owner of the directory it is in.
  auto touch = [](const char *path) {
    int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    return fd >= 0 && fchown(fd, nobody, nobody) == 0 && close(fd) == 0;
  };
  // A directory elsewhere that removal must never reach into.
  if (mkdir("/tmp/precious", 0755) != 0 || !touch("/tmp/precious/keep")) {
    return 1;
  }
  switch (what) {
    case plant::link_to_dir:
      // The umask trims the mode given to mkdir, hence the chmod. lchown then changes the owner of
      // the link itself, not of the directory it points to.
      return mkdir("/tmp/elsewhere", 0777) == 0 && chmod("/tmp/elsewhere", 0777) == 0 &&
                     symlink("/tmp/elsewhere", "/tmp/kivo_socket") == 0 &&
                     lchown("/tmp/kivo_socket", nobody, nobody) == 0
                 ? 0
                 : 1;
    case plant::dangling_link:
      return symlink("/tmp/nowhere", "/tmp/kivo_socket") == 0 ? 0 : 1;
    case plant::file:
      return touch("/tmp/kivo_socket") ? 0 : 1;
    case plant::dir_of_nobody:
      // The link one level down leads to /tmp/precious: a recursive removal that followed links
      // would delete the file "keep" there.
      return mkdir("/tmp/kivo_socket", 0755) == 0 && mkdir("/tmp/kivo_socket/sub", 0755) == 0 &&
                     touch("/tmp/kivo_socket/marker") &&
                     symlink("/tmp/precious", "/tmp/kivo_socket/sub/link") == 0 &&
                     chown("/tmp/kivo_socket/sub", nobody, nobody) == 0 &&
                     chown("/tmp/kivo_socket", nobody, nobody) == 0
                 ? 0
                 : 1;
    case plant::dir_open_to_all:
      return mkdir("/tmp/kivo_socket", 0777) == 0 && chmod("/tmp/kivo_socket", 0777) == 0 &&
                     touch("/tmp/kivo_socket/marker")
                 ? 0
                 : 1;
    case plant::root_dir:
      return mkdir("/tmp/kivo_socket", 0755) == 0 && touch("/tmp/kivo_socket/marker") ? 0 : 1;
    case plant::dir_and_names_beside: {
      // Another user's directory, and the names it could be moved aside to that anyone can work
      // out before the daemon starts (its pid is this process's: exec keeps it).
      struct stat st {};
      if (mkdir("/tmp/kivo_socket", 0755) != 0 || chown("/tmp/kivo_socket", nobody, nobody) != 0 ||
          lstat("/tmp/kivo_socket", &st) != 0) {
        return 1;
      }
      char name[64];
      foreseeable_aside_name(name, getpid(), static_cast<long long>(st.st_ino));
      // Occupies both the full name and the bare ".stale", so the daemon has to find another name
      // to move the directory to.
      return touch(name) && touch("/tmp/kivo_socket.stale") ? 0 : 1;
    }
  }
  return 1;
}

class PlantedSocketDir : public CommandDaemon, public ::testing::WithParamInterface<plant_case> {};

TEST_P(PlantedSocketDir, IsNeverFollowedOrReused) {
  const plant_case &c = GetParam();
  const plant what = c.what;
  start([what] { return plant_at_socket_dir(what); });
  struct stat st {};
  ASSERT_EQ(lstat(in_daemon(kSocketDir).c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode)) << "a real directory, not a link";
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(exists(in_daemon(kSocketDir + "/marker")), c.kept);
  EXPECT_EQ(count_of(daemon->stderr_text(), "/tmp/kivo_socket is not a directory of root's alone"),
            c.kept ? 0u : 1u)
      << daemon->stderr_text();
  EXPECT_FALSE(exists(in_daemon("/tmp/elsewhere/command.sock")));
  EXPECT_FALSE(exists(in_daemon("/tmp/nowhere")));
  EXPECT_TRUE(exists(in_daemon("/tmp/precious/keep"))) << "removal follows no link";
  std::vector<std::string> tmp_entries;
  for (const auto &e : std::filesystem::directory_iterator(in_daemon("/tmp"))) {
    tmp_entries.push_back(e.path().filename());
  }
  // Only names planted beside the directory may stay; what the daemon moved aside is gone.
  const size_t planted_beside = c.what == plant::dir_and_names_beside ? 2 : 0;
  EXPECT_EQ(std::count_if(tmp_entries.begin(), tmp_entries.end(),
                          [](const std::string &e) { return e.starts_with("kivo_socket.stale"); }),
            planted_beside);
  EXPECT_EQ(client({"set-flag", "foo", "HOLD"}).err, "error: app not found: foo\n")
      << "the new socket serves";
  EXPECT_TRUE(daemon_says("app not found: foo"));
}

// The titles become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlantedSocketDir,
    ::testing::Values(plant_case{"link_to_a_directory", plant::link_to_dir, false},
                      plant_case{"dangling_link", plant::dangling_link, false},
                      plant_case{"regular_file", plant::file, false},
                      plant_case{"directory_of_another_user", plant::dir_of_nobody, false},
                      plant_case{"directory_writable_by_all", plant::dir_open_to_all, false},
                      plant_case{"directory_of_root", plant::root_dir, true},
                      plant_case{"directory_and_the_names_it_could_be_moved_to",
                                 plant::dir_and_names_beside, false}),
    [](const auto &param_info) { return std::string(param_info.param.title); });

}  // namespace
}  // namespace kivo::test
