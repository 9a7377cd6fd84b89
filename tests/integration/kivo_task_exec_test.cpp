// Task execution end to end: the daemon installs, upgrades and uninstalls packages built by the
// package builder and served by the reference server over HTTPS, and reports every outcome.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon_fixture.h"
#include "kivo_json.h"
#include "kivo_server_fixture.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr const char *kKey = "Abcdefghij0123456789";
constexpr const char *kNode = "edge-7";

struct file_spec {
  std::string path;  // relative to the installation path
  std::string content;
  mode_t mode = 0644;
};

struct package_spec {
  std::string app;
  std::string version;
  std::string type = "kpkg";
  std::vector<file_spec> files;
  std::vector<file_spec> scripts;  // control scripts by name
  std::vector<std::string> extra;  // further builder arguments
};

class TaskExec : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    if (geteuid() != 0 || !PrivateTmp::available()) {
      GTEST_SKIP() << "needs root and mount namespaces (settings owned by root, private /tmp)";
    }
    ASSERT_TRUE(make_test_ca(dir.path(), "ca", ca));
    fs::create_directories(dir / "repo");
    server = std::make_unique<ReferenceServer>(dir.path(), ca.server_cert, ca.server_key, kKey,
                                               dir / "repo");
    ASSERT_TRUE(server->started());
    ASSERT_TRUE(write_server_settings(conf("server.json"), server->base_url(), kKey, ca.ca_cert));
  }

  std::string install_dir(const std::string &app) const { return root() + "/opt/" + app; }
  std::string trace() const { return dir / "trace"; }

  // Builds SPEC into the repository; the manifest names install_dir(app).
  void pack(const package_spec &spec) {
    const std::string src = dir / ("src/" + spec.app + "-" + spec.version + "-" + spec.type);
    fs::create_directories(src + "/data");
    fs::create_directories(src + "/control");
    for (const auto &f : spec.files) {
      const std::string p = src + "/data/" + f.path;
      fs::create_directories(fs::path(p).parent_path());
      write_file(p, f.content);
      ASSERT_EQ(chmod(p.c_str(), f.mode), 0);
    }
    for (const auto &s : spec.scripts) {
      const std::string p = src + "/control/" + s.path;
      write_file(p, s.content);
      ASSERT_EQ(chmod(p.c_str(), s.mode), 0);
    }
    std::string cmd = "python3 " + std::string(KIVO_SOURCE_DIR) +
                      "/tools/kivo_pack.py build --type " + spec.type + " --app " + spec.app +
                      " --version " + spec.version + " --repo " + (dir / "repo") + " --data " +
                      src + "/data --control " + src + "/control --installation-path " +
                      install_dir(spec.app);
    for (const auto &e : spec.extra) {
      cmd += " '" + e + "'";
    }
    int status = -1;
    const std::string out = run_command(cmd + " 2>&1", &status);
    ASSERT_EQ(status, 0) << cmd << "\n" << out;
  }

  // A control script that appends "NAME VERSION" to the trace file.
  file_spec tracing(const std::string &name) const {
    return {name, "#!/bin/sh\necho \"" + name + " $VERSION\" >> " + trace() + "\n", 0755};
  }
  // A control script that makes the file dir/"held", then waits until GATE exists.
  file_spec holding(const std::string &name, const std::string &gate) const {
    return {name,
            "#!/bin/sh\ntouch " + (dir / "held") + "\nwhile [ ! -e " + gate +
                " ]; do sleep 0.1; done\n",
            0755};
  }

  std::string install_task(int id, const std::string &app, const std::string &version) const {
    return "{\"id\":" + std::to_string(id) + ",\"app_name\":\"" + app +
           "\",\"app_target_version\":\"" + version + "\",\"action\":1,\"app_src\":\"" +
           server->base_url() + "\"}";
  }
  static std::string uninstall_task(int id, const std::string &app) {
    return "{\"id\":" + std::to_string(id) + ",\"app_name\":\"" + app + "\",\"action\":2}";
  }
  void queue(const std::vector<std::string> &tasks) {
    std::string body = "[";
    for (const auto &t : tasks) {
      body += (body.size() > 1 ? "," : "") + t;
    }
    EXPECT_NE(server->admin("POST", kNode, "tasks", body + "]", ca.ca_cert), "")
        << "the server did not take the tasks";
  }
  void cut(const std::string &pattern, long after, int times) {
    const std::string rule = "{\"path\":\"" + pattern + "\",\"after\":" + std::to_string(after) +
                             ",\"times\":" + std::to_string(times) + "}";
    EXPECT_THAT(server->admin_call("PUT", "/admin/cuts", rule, ca.ca_cert), HasSubstr(pattern))
        << "the server did not take the cut rule " << rule;
  }

  void start_daemon(const std::vector<std::string> &extra = {}) {
    std::vector<std::string> args = {"--install_path",      root(), "--node_id",           kNode,
                                     "--check_update_time", "1",    "--reporte_task_time", "1"};
    args.insert(args.end(), extra.begin(), extra.end());
    DaemonTest::start(args, nullptr, true);
    daemon.wait_ready();
  }

  // The completed entries of every report the server received: id -> (status, error_msg).
  std::map<int, std::pair<int, std::string>> reported() const {
    std::map<int, std::pair<int, std::string>> out;
    json_ptr doc(
        json_loads(server->admin("GET", kNode, "reports", "", ca.ca_cert).c_str(), 0, nullptr));
    for (size_t i = 0; i < json_array_size(doc.get()); ++i) {
      const char *body = json_string_value(json_object_get(json_array_get(doc.get(), i), "body"));
      json_ptr report(json_loads(body != nullptr ? body : "", 0, nullptr));
      const json_t *done = json_object_get(report.get(), "completed");
      for (size_t j = 0; j < json_array_size(done); ++j) {
        const json_t *t = json_array_get(done, j);
        const char *msg = json_string_value(json_object_get(t, "error_msg"));
        out[static_cast<int>(json_integer_value(json_object_get(t, "id")))] = {
            static_cast<int>(json_integer_value(json_object_get(t, "status"))),
            msg != nullptr ? msg : ""};
      }
    }
    return out;
  }
  // Waits until task ID was reported completed; its status and error text. The reports are asked
  // for only when the server's log shows a new one that completed something.
  std::pair<int, std::string> final_of(int id) {
    std::pair<int, std::string> result{-100, ""};
    size_t known = SIZE_MAX;
    const bool seen = wait_until(
        [&] {
          const std::string lines = server->log();
          const size_t completing = count_of(lines, "completed=") - count_of(lines, "completed=0");
          if (completing == known) {
            return false;
          }
          known = completing;
          auto all = reported();
          auto it = all.find(id);
          if (it == all.end()) {
            return false;
          }
          result = it->second;
          return true;
        },
        kDaemonDeadline * 2);
    EXPECT_TRUE(seen) << "task " << id << " never completed\n" << log() << server->log();
    return result;
  }
  void expect_final(int id, int status, const std::string &error = "") {
    const auto [got, msg] = final_of(id);
    EXPECT_EQ(got, status) << "task " << id << ": " << msg << "\n" << log();
    EXPECT_EQ(msg, error) << "task " << id;
  }

  // Sets a flag of APP through the command client in the daemon's namespace.
  void set_flag(const std::string &app, const std::string &flag) {
    const client_result r = client({"set-flag", app, flag});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(
        wait_until([&] { return read_file(conf("apps.json")).find(flag) != std::string::npos; },
                   kDaemonDeadline));
  }

  // Every file and directory under ROOT (relative names), skipping the subtrees in SKIP.
  static std::vector<std::string> tree(const std::string &top,
                                       const std::vector<std::string> &skip) {
    std::vector<std::string> names;
    if (!fs::exists(top)) {
      return names;
    }
    for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator();
         ++it) {
      const std::string rel = fs::relative(it->path(), top).string();
      bool skipped = false;
      for (const auto &s : skip) {
        skipped = skipped || rel == s || rel.starts_with(s + "/");
      }
      if (skipped) {
        if (it->is_directory() && !it->is_symlink()) {
          it.disable_recursion_pending();
        }
        continue;
      }
      names.push_back(rel);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TestCa ca;
  std::unique_ptr<ReferenceServer> server;
};

TEST_F(TaskExec, InstallsKpkgDebAndIpk) {
  pack({"alpha",
        "1.0",
        "kpkg",
        {{"bin/tool", "alpha tool\n", 0755}, {"etc/alpha.conf", "a=1\n", 0640}},
        {tracing("post_unpack.sh")},
        {"--owner=nobody"}});
  pack({"beta", "1.0", "deb", {{"usr/bin/beta", "beta\n", 0755}}, {tracing("postinst")}, {}});
  pack({"gamma", "1.0", "ipk", {{"share/gamma.txt", "gamma\n"}}, {tracing("postinst")}, {}});
  queue({install_task(1, "alpha", "1.0"), install_task(2, "beta", "1.0"),
         install_task(3, "gamma", "1.0")});
  start_daemon();
  expect_final(1, 1);
  expect_final(2, 1);
  expect_final(3, 1);

  EXPECT_EQ(read_file(install_dir("alpha") + "/bin/tool"), "alpha tool\n");
  struct stat st {};
  ASSERT_EQ(stat((install_dir("alpha") + "/bin/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(st.st_uid, 65534u);  // "nobody" exists on the node and keeps the file
  ASSERT_EQ(stat((install_dir("alpha") + "/etc/alpha.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(read_file(install_dir("beta") + "/usr/bin/beta"), "beta\n");
  EXPECT_EQ(read_file(install_dir("gamma") + "/share/gamma.txt"), "gamma\n");
  const std::string store = root() + "/etc/kivo/kivo_updater/packages";
  EXPECT_THAT(read_file(store + "/alpha/1.0/file_list.txt"), HasSubstr("./bin/tool\n"));
  EXPECT_THAT(read_file(store + "/beta/1.0/file_list.txt"), HasSubstr("usr/bin/beta\n"));
  EXPECT_THAT(read_file(trace()), HasSubstr("post_unpack.sh 1.0"));
  EXPECT_EQ(count_of(read_file(trace()), "postinst 1.0"), 2u);
  const std::string apps = read_file(conf("apps.json"));
  for (const char *app : {"\"alpha\"", "\"beta\"", "\"gamma\""}) {
    EXPECT_THAT(apps, HasSubstr(app));
  }
  EXPECT_THAT(read_file(store + "/gamma/1.0/kpkg_info.json"), HasSubstr("\"installed_time\""));
}

TEST_F(TaskExec, UpgradeKeepsPreservedFilesThenNopruneThenUninstall) {
  const std::string abs_conf = root() + "/etc/web.conf";
  const std::vector<file_spec> hooks = {tracing("pre_remove.sh"), tracing("post_remove.sh"),
                                        tracing("post_unpack.sh")};
  auto v1_scripts = hooks;
  v1_scripts.push_back({"pre_unpack.sh",
                        "#!/bin/sh\ntr '\\0' '\\n' < /proc/$$/environ > " + (dir / "env") +
                            "\necho \"pre_unpack.sh $VERSION\" >> " + trace() + "\n",
                        0755});
  pack({"web",
        "1.0",
        "kpkg",
        {{"bin/web", "v1\n", 0755},
         {"conf/app.conf", "default 1\n"},
         {"old_only.txt", "old\n"},
         {"shared/web.txt", "web\n"}},
        v1_scripts,
        {"--preserve=conf/app.conf", "--preserve=" + abs_conf}});
  auto v2_scripts = hooks;
  // The package's own default for the absolute path, written before the unpack restores it.
  v2_scripts.push_back({"pre_unpack.sh",
                        "#!/bin/sh\necho packaged > " + abs_conf + "\necho \"pre_unpack.sh " +
                            "$VERSION\" >> " + trace() + "\n",
                        0755});
  pack({"web",
        "2.0",
        "kpkg",
        {{"bin/web", "v2\n", 0755},
         {"conf/app.conf", "default 2\n"},
         {"new.txt", "new\n"},
         {"shared/web.txt", "web\n"}},
        v2_scripts,
        {"--preserve=conf/app.conf", "--preserve=" + abs_conf}});
  pack({"web", "3.0", "kpkg", {{"bin/web", "v3\n", 0755}, {"shared/web.txt", "web\n"}}, {}, {}});

  queue({install_task(1, "web", "1.0")});
  start_daemon();
  expect_final(1, 1);
  const std::string dir1 = root() + "/etc/kivo/kivo_updater/packages/web/1.0";
  EXPECT_EQ(read_file(dir / "env"),
            "APP_NAME=web\nVERSION=1.0\nINSTALLATION_PATH=" + install_dir("web") +
                "\nPACKAGE_FILE=" + dir1 + "/web_1.0.kpkg\nDATA_FILE=" + dir1 +
                "/data.tar\nPACKAGE_CONF=" + dir1 + "/kpkg_info.json\nARCHITECTURE=all\n");

  // The operator's edits, then the upgrade with PRESERVE_CONF.
  write_file(install_dir("web") + "/conf/app.conf", "operator\n");
  fs::create_directories(root() + "/etc");
  write_file(abs_conf, "operator abs\n");
  set_flag("web", "PRESERVE_CONF");
  write_file(trace(), "");
  queue({install_task(2, "web", "2.0")});
  expect_final(2, 1);
  EXPECT_EQ(read_file(install_dir("web") + "/bin/web"), "v2\n");
  EXPECT_EQ(read_file(install_dir("web") + "/conf/app.conf"), "operator\n");
  EXPECT_EQ(read_file(abs_conf), "operator abs\n");
  EXPECT_TRUE(exists(install_dir("web") + "/new.txt"));
  EXPECT_FALSE(exists(install_dir("web") + "/old_only.txt"));
  EXPECT_EQ(read_file(trace()),
            "pre_remove.sh 1.0\npost_remove.sh 1.0\npre_unpack.sh 2.0\npost_unpack.sh 2.0\n");
  EXPECT_FALSE(exists(conf("preserve/web")));
  EXPECT_THAT(read_file(conf("apps.json")), HasSubstr("\"1.0\""));  // in the history

  // NOPRUNE: the new version is unpacked over the old files.
  set_flag("web", "NOPRUNE");
  queue({install_task(3, "web", "3.0")});
  expect_final(3, 1);
  EXPECT_EQ(read_file(install_dir("web") + "/bin/web"), "v3\n");
  EXPECT_TRUE(exists(install_dir("web") + "/new.txt"));

  // Uninstall: the app's files and packages go, a directory shared with other files stays.
  write_file(install_dir("web") + "/shared/foreign.txt", "not web's\n");
  queue({uninstall_task(4, "web")});
  expect_final(4, 2);
  EXPECT_FALSE(exists(install_dir("web") + "/bin/web"));
  EXPECT_FALSE(exists(install_dir("web") + "/shared/web.txt"));
  EXPECT_TRUE(exists(install_dir("web") + "/shared/foreign.txt"));
  EXPECT_THAT(read_file(conf("apps.json")), Not(HasSubstr("\"web\"")));
  EXPECT_TRUE(tree(root() + "/etc/kivo/kivo_updater/packages/web", {}).empty());
}

TEST_F(TaskExec, HostilePackagesNeverWriteOutsideTheirPath) {
  const std::string outside = root() + "/outside";
  fs::create_directories(outside);
  auto entry = [](const std::string &json) { return "--entry=" + json; };
  pack({"dotdot", "1.0", "kpkg", {}, {}, {entry(R"({"type":"file","name":"../../escape"})")}});
  pack({"linkthrough",
        "1.0",
        "kpkg",
        {},
        {},
        {entry(R"({"type":"symlink","name":"lnk","target":")" + outside + "\"}"),
         entry(R"({"type":"file","name":"lnk/owned","content":"x"})")}});
  pack({"hardlink",
        "1.0",
        "ipk",
        {},
        {},
        {entry(R"({"type":"hardlink","name":"h","target":"../../../outside/passwd"})")}});
  pack({"absolute", "1.0", "kpkg", {}, {}, {entry(R"({"type":"file","name":"/abs.txt"})")}});
  pack({"huge", "1.0", "kpkg", {{"a", "a"}}, {}, {"--unpacked-size=1152921504606846976"}});
  // A link that already exists on the node (a merged /usr) is followed.
  fs::create_directories(install_dir("merged") + "/usr/lib");
  fs::create_directory_symlink("usr/lib", install_dir("merged") + "/lib");
  pack({"merged", "1.0", "kpkg", {{"lib/libm.so", "m"}}, {}, {}});
  const auto before = tree(root(), {"opt", "etc"});

  queue({install_task(1, "dotdot", "1.0"), install_task(2, "linkthrough", "1.0"),
         install_task(3, "hardlink", "1.0"), install_task(4, "absolute", "1.0"),
         install_task(5, "huge", "1.0"), install_task(6, "merged", "1.0")});
  start_daemon();
  expect_final(1, -1, "Unsafe path in package: ../../escape");
  expect_final(2, -1, "Unsafe path in package: lnk/owned");
  expect_final(3, -1, "Unsafe path in package: h");
  expect_final(4, 1);
  expect_final(5, -1, "No enough space to download package");
  expect_final(6, 1);

  EXPECT_EQ(tree(root(), {"opt", "etc"}), before);
  EXPECT_TRUE(tree(outside, {}).empty());
  EXPECT_FALSE(exists(dir / "escape"));
  EXPECT_FALSE(exists(root() + "/escape"));
  EXPECT_TRUE(tree(install_dir("dotdot"), {}).empty());
  EXPECT_FALSE(exists(install_dir("linkthrough") + "/lnk"));
  EXPECT_TRUE(exists(install_dir("absolute") + "/abs.txt"));
  EXPECT_EQ(read_file(install_dir("merged") + "/usr/lib/libm.so"), "m");
}

TEST_F(TaskExec, ControlScriptFailuresEndTheTask) {
  pack(
      {"exit3", "1.0", "kpkg", {{"a", "a"}}, {{"pre_unpack.sh", "#!/bin/sh\nexit 3\n", 0755}}, {}});
  pack({"killed", "1.0", "deb", {{"a", "a"}}, {{"postinst", "#!/bin/sh\nkill -9 $$\n", 0755}}, {}});
  pack({"slow",
        "1.0",
        "kpkg",
        {{"a", "a"}},
        {{"pre_unpack.sh", "#!/bin/sh\nsleep 120\n", 0755}},
        {}});
  // Without its execute bit the script is made executable and runs.
  pack({"noexec",
        "1.0",
        "kpkg",
        {{"a", "a"}},
        {{"post_unpack.sh", "#!/bin/sh\necho ran > " + (dir / "noexec") + "\n", 0644}},
        {}});
  queue({install_task(1, "exit3", "1.0"), install_task(2, "killed", "1.0"),
         install_task(3, "slow", "1.0"), install_task(4, "noexec", "1.0")});
  start_daemon({"--script_timeout", "2"});
  expect_final(1, -1, "Pre-unpacking script execution failure");
  expect_final(2, -1, "Post-unpacking script execution failure");
  expect_final(3, -1, "Pre-unpacking script execution failure");
  expect_final(4, 1);
  EXPECT_EQ(read_file(dir / "noexec"), "ran\n");
  daemon.stop();  // the log reaches its file at the latest when the daemon ends
  const std::string text = log();
  EXPECT_THAT(text, HasSubstr("command process exited with status 3"));
  EXPECT_THAT(text, HasSubstr("command process terminated by signal 9"));
  EXPECT_THAT(text, HasSubstr("control script timed out after 2 s"));
}

TEST_F(TaskExec, CutDownloadResumesAndABadDigestIsFetchedAgain) {
  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); ++i) {
    big[i] = static_cast<char>('a' + (i * 7919) % 26);
  }
  pack({"cut", "1.0", "kpkg", {{"big.bin", big}}, {}, {}});
  pack({"digest", "1.0", "kpkg", {{"d", "d"}}, {}, {}});
  // The server first serves a damaged file under the right manifest.
  const std::string served = dir / "repo/packages/digest/1.0/digest_1.0.kpkg";
  const std::string good = read_file(served);
  write_file(served, std::string(good.size(), 'z'));
  cut("/packages/cut/*", 100000, 1);
  queue({install_task(1, "cut", "1.0"), install_task(2, "digest", "1.0")});
  start_daemon();
  expect_final(1, 1);
  EXPECT_EQ(read_file(install_dir("cut") + "/big.bin"), big);
  EXPECT_TRUE(server->logged("range=bytes=")) << server->log();

  ASSERT_TRUE(server->logged("GET /packages/digest/1.0/digest_1.0.kpkg", 3)) << server->log();
  write_file(served, good);
  expect_final(2, 1);
  EXPECT_EQ(read_file(install_dir("digest") + "/d"), "d");
}

TEST_F(TaskExec, SelfUpdateRestartsTheServiceOnceAfterTheSave) {
  const std::string bin = dir / "bin";
  fs::create_directories(bin);
  // The stand-in records each restart and what tasks.json held at that moment.
  write_file(bin + "/systemctl", "#!/bin/sh\necho \"$@\" >> " + (dir / "restarts") + "\ncat " +
                                     conf("tasks.json") + " >> " + (dir / "restarts") + "\n");
  ASSERT_EQ(chmod((bin + "/systemctl").c_str(), 0755), 0);
  setenv("PATH", (bin + ":" + getenv("PATH")).c_str(), 1);
  pack({"KIVO_X64_LINUX", "646", "kpkg", {{"kivo/new", "new\n"}}, {}, {}});
  pack({"after", "1.0", "kpkg", {{"a", "a"}}, {}, {}});
  queue({install_task(1, "KIVO_X64_LINUX", "646"), install_task(2, "after", "1.0")});
  start_daemon();
  expect_final(1, 1);
  expect_final(2, 1);
  ASSERT_TRUE(wait_until([&] { return exists(dir / "restarts"); }, kDaemonDeadline));
  const std::string restarts = read_file(dir / "restarts");
  EXPECT_EQ(count_of(restarts, "restart tarnis.service"), 1u) << restarts;
  // By then the task was saved as completed.
  EXPECT_THAT(restarts, HasSubstr("\"status\": \"INSTALLED\""));
  EXPECT_EQ(read_file(root() + "/kivo/new"), "new\n");  // the main app lands at the install path
}

// A stop request ends the daemon promptly in the middle of a task, and the task's saved status
// is the one the next start goes on from.
TEST_F(TaskExec, StopsPromptlyDuringAScriptAndABackOff) {
  // The script holds the task until the test releases it.
  pack({"held", "1.0", "kpkg", {{"a", "a"}}, {holding("pre_unpack.sh", dir / "release")}, {}});
  pack({"late", "1.0", "kpkg", {{"b", "b"}}, {}, {}});
  write_file(dir / "repo/packages/late/1.0/late_1.0.kpkg", "not the package");
  queue({install_task(1, "held", "1.0"), install_task(2, "late", "1.0")});
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return exists(dir / "held"); }, kDaemonDeadline)) << log();
  daemon.stop(SIGTERM, 15s);
  EXPECT_THAT(read_file(conf("tasks.json")), HasSubstr("\"PRE_UNPACKING\""));

  // The next start goes on from there; the second task's download fails and backs off.
  write_file(dir / "release", "");
  start_daemon();
  expect_final(1, 1);
  ASSERT_TRUE(server->logged("GET /packages/late/1.0/late_1.0.kpkg", 2)) << server->log();
  daemon.stop(SIGTERM, 15s);
  EXPECT_THAT(read_file(conf("tasks.json")), HasSubstr("DOWNLOAD"));
}

// Task execution while the command client changes flags and asks for checks, and reports fall
// due: under the thread sanitizer any race or lock-order inversion fails the run.
TEST_F(TaskExec, CommandsChecksAndReportsDuringTaskExecution) {
  const file_spec pause = {"x", "#!/bin/sh\nsleep 1\n", 0755};
  std::vector<file_spec> scripts;
  for (const char *name : {"pre_unpack.sh", "post_unpack.sh", "pre_remove.sh", "post_remove.sh"}) {
    scripts.push_back({name, pause.content, 0755});
  }
  pack({"busy", "1.0", "kpkg", {{"bin/a", "1"}, {"etc/c", "c"}}, scripts, {}});
  pack({"busy", "2.0", "kpkg", {{"bin/a", "2"}, {"etc/c", "c"}}, scripts, {}});
  queue({install_task(1, "busy", "1.0")});
  start_daemon();
  std::atomic<bool> done{false};
  std::thread commands([&] {
    const std::vector<std::string> words[] = {
        {"set-flag", "busy", "HOLD"}, {"unset-flag", "busy", "HOLD"}, {"update"}};
    for (int n = 0; !done; ++n) {
      (void)client(words[n % 3]);
    }
  });
  expect_final(1, 1);
  queue({install_task(2, "busy", "2.0")});
  expect_final(2, 1);
  done = true;
  commands.join();
  EXPECT_EQ(read_file(install_dir("busy") + "/bin/a"), "2");
  daemon.stop();  // fails on a sanitizer report of the daemon
}

// Killed with SIGKILL at a working status and started again, a task ends as an uninterrupted run
// would. A control script holds the task at its hook until the test has killed the daemon; the
// statuses without a hook are the ones a kill right after the hook leaves in tasks.json.
struct crash_case {
  const char *hook;   // script that waits
  const char *saved;  // status written into tasks.json after the kill, "" to keep
  bool upgrade;       // the task replaces version 1.0
  bool uninstall;     // the task is an uninstall
};

class TaskCrash : public TaskExec, public ::testing::WithParamInterface<crash_case> {};

TEST_P(TaskCrash, ResumesAtTheSavedStatus) {
  const crash_case c = GetParam();
  const std::string gate = dir / "gate";
  auto script = [&](const char *name) -> file_spec {
    if (std::string(name) == c.hook) {
      return holding(name, gate);
    }
    return {name, "#!/bin/sh\nexit 0\n", 0755};
  };
  const std::vector<file_spec> scripts = {script("pre_unpack.sh"), script("post_unpack.sh"),
                                          script("pre_remove.sh"), script("post_remove.sh")};
  pack({"app", "1.0", "kpkg", {{"bin/one", "1\n"}, {"old.txt", "o"}}, scripts, {}});
  pack({"app", "2.0", "kpkg", {{"bin/one", "2\n"}, {"new.txt", "n"}}, scripts, {}});
  int id = 1;
  if (c.upgrade || c.uninstall) {
    write_file(gate, "");  // version 1.0 goes through unhindered
    queue({install_task(id, "app", "1.0")});
    start_daemon();
    expect_final(id++, 1);
    fs::remove(gate);
    fs::remove(dir / "held");
  } else {
    start_daemon();
  }
  queue({c.uninstall ? uninstall_task(id, "app") : install_task(id, "app", "2.0")});
  ASSERT_TRUE(wait_until([&] { return exists(dir / "held"); }, kDaemonDeadline * 2)) << log();
  ASSERT_TRUE(daemon->signal(SIGKILL));
  daemon.wait();
  if (*c.saved != '\0') {
    std::string tasks = read_file(conf("tasks.json"));
    const size_t at = tasks.find("\"status\": \"");
    ASSERT_NE(at, std::string::npos) << tasks;
    const size_t end = tasks.find('"', at + 11);
    tasks.replace(at + 11, end - at - 11, c.saved);
    write_file(conf("tasks.json"), tasks);
  }
  write_file(gate, "");
  start_daemon();
  expect_final(id, c.uninstall ? 2 : 1);
  for (const char *file : {"apps.json", "tasks.json"}) {
    json_ptr parsed(json_loads(read_file(conf(file)).c_str(), 0, nullptr));
    EXPECT_TRUE(parsed) << file;
  }
  if (c.uninstall) {
    EXPECT_FALSE(exists(install_dir("app") + "/bin/one"));
    EXPECT_THAT(read_file(conf("apps.json")), Not(HasSubstr("\"app\"")));
    return;
  }
  EXPECT_EQ(read_file(install_dir("app") + "/bin/one"), "2\n");
  EXPECT_TRUE(exists(install_dir("app") + "/new.txt"));
  EXPECT_FALSE(exists(install_dir("app") + "/old.txt"));
  const std::string apps = read_file(conf("apps.json"));
  EXPECT_THAT(apps, HasSubstr("\"2.0\""));
  // The history holds the old version once at most.
  EXPECT_LE(count_of(apps, "\"1.0\""), 1u);
}

INSTANTIATE_TEST_SUITE_P(EachWorkingStatus, TaskCrash,
                         ::testing::Values(crash_case{"pre_unpack.sh", "DOWNLOADING", false, false},
                                           crash_case{"pre_unpack.sh", "", false, false},
                                           crash_case{"pre_unpack.sh", "UNPACKING", true, false},
                                           crash_case{"post_unpack.sh", "", true, false},
                                           crash_case{"post_unpack.sh", "INSTALLED", true, false},
                                           crash_case{"pre_remove.sh", "", true, false},
                                           crash_case{"pre_remove.sh", "REMOVING", true, false},
                                           crash_case{"post_remove.sh", "", true, false},
                                           crash_case{"post_remove.sh", "", false, true}),
                         [](const ::testing::TestParamInfo<crash_case> &param) {
                           std::string name = std::string(param.param.hook) + "_" +
                                              (*param.param.saved ? param.param.saved : "kept") +
                                              (param.param.uninstall ? "_uninstall" : "");
                           for (char &ch : name) {
                             if (!isalnum(static_cast<unsigned char>(ch))) {
                               ch = '_';
                             }
                           }
                           return name;
                         });

// Packages as the standard tools make them: debs by dpkg-deb with maintainer scripts written the
// way debhelper writes them, ipks whose outer archive GNU ar wrote, and a package of the
// distribution itself.
class RealPackages : public TaskExec {
 protected:
  static constexpr const char *kPath =
      "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

  // A maintainer script as debhelper writes it: "set -e" ("set -eu" for postrm), work done by a
  // case on $1, an unknown argument refused. It records its arguments and dpkg's variables.
  file_spec maintainer(const std::string &name) const {
    static const std::map<std::string, std::string> known = {
        {"preinst", "install|upgrade|abort-upgrade"},
        {"postinst", "configure|abort-upgrade|abort-remove|abort-deconfigure"},
        {"prerm", "remove|upgrade|deconfigure|failed-upgrade"},
        {"postrm", "purge|remove|upgrade|failed-upgrade|abort-install|abort-upgrade|disappear"}};
    return {
        name,
        "#!/bin/sh\n" + std::string(name == "postrm" ? "set -eu" : "set -e") + "\necho \"" + name +
            " $# $* | $DPKG_MAINTSCRIPT_PACKAGE $DPKG_MAINTSCRIPT_NAME $DPKG_MAINTSCRIPT_ARCH "
            "root=${DPKG_ROOT-unset} $PATH\" >> " +
            trace() + "\necho " + name + " says hello\necho " + name +
            " warns >&2\ncase \"$1\" in\n  " + known.at(name) + ")\n    ;;\n  *)\n    echo \"" +
            name + " called with unknown argument '$1'\" >&2\n    exit 1\n    ;;\nesac\nexit 0\n",
        0755};
  }
  // The trace line of a maintainer script of the package PACKAGE called with ARGS.
  static std::string called(const std::string &package, const std::string &name,
                            const std::vector<std::string> &args) {
    std::string line = name + " " + std::to_string(args.size());
    for (const auto &a : args) {
      line += " " + a;
    }
    return line + " | " + package + " " + name + " all root= " + kPath + "\n";
  }

  // Runs COMMAND, failing the test when it fails.
  static void must(const std::string &command) {
    int status = -1;
    const std::string out = run_command(command + " 2>&1", &status);
    ASSERT_EQ(status, 0) << command << "\n" << out;
  }
  // Writes the manifest of the package file FILE for APP at VERSION (installed at INSTALL).
  void manifest(const std::string &app, const std::string &version, const std::string &file,
                const std::string &install, const std::string &type = "") {
    must("python3 " + std::string(KIVO_SOURCE_DIR) + "/tools/kivo_pack.py manifest --app " + app +
         " --version " + version + " --repo " + (dir / "repo") + " --installation-path '" +
         install + "'" + (type.empty() ? "" : " --type " + type) + " " + file);
  }
  // A deb built by dpkg-deb from SPEC (control Package PACKAGE, data compressed with COMPRESSION),
  // served with its manifest.
  void dpkg_deb(const package_spec &spec, const std::string &package,
                const std::string &compression) {
    const std::string stage = dir / ("stage/" + spec.app + "-" + spec.version);
    fs::create_directories(stage + "/DEBIAN");
    for (const auto &f : spec.files) {
      fs::create_directories(fs::path(stage + "/" + f.path).parent_path());
      write_file(stage + "/" + f.path, f.content);
      ASSERT_EQ(chmod((stage + "/" + f.path).c_str(), f.mode), 0);
    }
    for (const auto &sc : spec.scripts) {
      write_file(stage + "/DEBIAN/" + sc.path, sc.content);
      ASSERT_EQ(chmod((stage + "/DEBIAN/" + sc.path).c_str(), sc.mode), 0);
    }
    write_file(stage + "/DEBIAN/control", "Package: " + package + "\nVersion: " + spec.version +
                                              "\nArchitecture: all\nMaintainer: t <t@localhost>\n"
                                              "Description: test package\n");
    const std::string out = dir / (spec.app + "_" + spec.version + ".deb");
    must("dpkg-deb --root-owner-group -Z" + compression + " --build " + stage + " " + out);
    manifest(spec.app, spec.version, out, install_dir(spec.app));
  }
};

TEST_F(RealPackages, DebhelperScriptsGetDpkgArgumentsAndVariables) {
  std::vector<file_spec> scripts;
  for (const char *name : {"preinst", "postinst", "prerm", "postrm"}) {
    scripts.push_back(maintainer(name));
  }
  dpkg_deb({"dh", "1.0", "deb", {{"usr/bin/dh", "v1\n", 0755}}, scripts, {}}, "dh-tool", "gzip");
  dpkg_deb({"dh", "2.0", "deb", {{"usr/bin/dh", "v2\n", 0755}}, scripts, {}}, "dh-tool", "zstd");
  dpkg_deb({"dh", "3.0", "deb", {{"usr/bin/dh", "v3\n", 0755}}, scripts, {}}, "dh-tool", "xz");
  // A postinst that fails: its output goes into the log at ERROR.
  dpkg_deb({"bad",
            "1.0",
            "deb",
            {{"usr/bin/bad", "bad\n", 0755}},
            {{"postinst", "#!/bin/sh\necho boom\nexit 3\n", 0755}},
            {}},
           "bad", "gzip");
  queue({install_task(1, "dh", "1.0"), install_task(2, "bad", "1.0")});
  start_daemon();
  expect_final(1, 1);
  EXPECT_EQ(read_file(install_dir("dh") + "/usr/bin/dh"), "v1\n");
  queue({install_task(3, "dh", "2.0")});
  expect_final(3, 1);
  EXPECT_EQ(read_file(install_dir("dh") + "/usr/bin/dh"), "v2\n");
  queue({install_task(4, "dh", "3.0")});
  expect_final(4, 1);
  EXPECT_EQ(read_file(install_dir("dh") + "/usr/bin/dh"), "v3\n");
  queue({uninstall_task(5, "dh")});
  expect_final(5, 2);
  EXPECT_FALSE(exists(install_dir("dh") + "/usr/bin/dh"));
  EXPECT_THAT(read_file(conf("apps.json")), Not(HasSubstr("\"dh\"")));
  EXPECT_EQ(read_file(trace()), called("dh-tool", "preinst", {"install"}) +
                                    called("dh-tool", "postinst", {"configure", ""}) +
                                    called("dh-tool", "prerm", {"upgrade", "2.0"}) +
                                    called("dh-tool", "postrm", {"upgrade", "2.0"}) +
                                    called("dh-tool", "preinst", {"upgrade", "1.0"}) +
                                    called("dh-tool", "postinst", {"configure", "1.0"}) +
                                    called("dh-tool", "prerm", {"upgrade", "3.0"}) +
                                    called("dh-tool", "postrm", {"upgrade", "3.0"}) +
                                    called("dh-tool", "preinst", {"upgrade", "2.0"}) +
                                    called("dh-tool", "postinst", {"configure", "2.0"}) +
                                    called("dh-tool", "prerm", {"remove"}) +
                                    called("dh-tool", "postrm", {"remove"}));
  expect_final(2, -1, "Post-unpacking script execution failure");
  daemon.stop();
  const std::string text = log();
  const std::string store = root() + "/etc/kivo/kivo_updater/packages";
  EXPECT_THAT(text, HasSubstr("output of control script " + store +
                              "/dh/1.0/control/postinst: postinst says hello\\npostinst warns\\n"));
  EXPECT_THAT(
      text, HasSubstr("output of control script " + store + "/bad/1.0/control/postinst: boom\\n"));
}

TEST_F(RealPackages, IpkOuterArchivesOfTarAndGnuArAndUnreadablePackages) {
  // The builder's ipk gives the members; GNU ar packs them again in both of its modes.
  pack({"base", "1.0", "ipk", {{"share/base.txt", "base\n"}}, {maintainer("postinst")}, {}});
  const std::string members = dir / "members";
  fs::create_directories(members);
  must("cd " + members + " && ar x " + (dir / "repo/packages/base/1.0/base_1.0_all.ipk"));
  for (const char *mode : {"D", "U"}) {
    const std::string app = std::string("ar") + mode;
    const std::string out = dir / (app + ".ipk");
    must("cd " + members + " && ar -rc" + mode + " " + out +
         " debian-binary control.tar.gz data.tar.gz");
    manifest(app, "1.0", out, install_dir(app));
  }
  pack({"tarouter", "1.0", "ipk", {{"share/t.txt", "t\n"}}, {}, {"--ipk-outer=tar"}});
  // Packages whose digests match but whose archives can never be read.
  write_file(dir / "garbage.ipk", std::string(2000, 'g'));
  manifest("garbage", "1.0", dir / "garbage.ipk", install_dir("garbage"));
  const std::string data = read_file(members + "/data.tar.gz");
  fs::create_directories(dir / "cut");
  write_file(dir / "cut/data.tar.gz", data.substr(0, data.size() - 30));
  must("cp " + members + "/debian-binary " + members + "/control.tar.gz " + (dir / "cut") +
       " && cd " + (dir / "cut") + " && ar -rcD " + (dir / "cutdata.ipk") +
       " debian-binary control.tar.gz data.tar.gz");
  manifest("cutdata", "1.0", dir / "cutdata.ipk", install_dir("cutdata"));
  queue({install_task(1, "arD", "1.0"), install_task(2, "arU", "1.0"),
         install_task(3, "tarouter", "1.0"), install_task(4, "garbage", "1.0"),
         install_task(5, "cutdata", "1.0")});
  start_daemon();
  expect_final(1, 1);
  expect_final(2, 1);
  expect_final(3, 1);
  EXPECT_EQ(read_file(install_dir("arD") + "/share/base.txt"), "base\n");
  EXPECT_EQ(read_file(install_dir("arU") + "/share/base.txt"), "base\n");
  EXPECT_EQ(read_file(install_dir("tarouter") + "/share/t.txt"), "t\n");
  EXPECT_THAT(read_file(trace()), HasSubstr(called("base", "postinst", {"configure", ""})));
  for (int id : {4, 5}) {
    const auto [status, msg] = final_of(id);
    EXPECT_EQ(status, -1) << id;
    EXPECT_THAT(msg, HasSubstr("Package archive unreadable: ")) << id;
  }
  // Each was downloaded once: no retry of an archive that can never be read.
  EXPECT_EQ(count_of(server->log(), "GET /packages/garbage/1.0/garbage.ipk"), 1u);
  EXPECT_FALSE(exists(install_dir("cutdata")));
}

TEST_F(RealPackages, AFileBelongsToOneAppAndDirectoriesAreShared) {
  const std::string common = root() + "/opt/common";
  const std::string at = "--installation-path=" + common;
  pack({"one", "1.0", "kpkg", {{"etc/shared.conf", "one\n"}, {"lib/one.so", "1\n"}}, {}, {at}});
  pack({"one", "2.0", "kpkg", {{"etc/shared.conf", "one 2\n"}, {"lib/one.so", "2\n"}}, {}, {at}});
  pack({"two", "1.0", "deb", {{"etc/shared.conf", "two\n"}, {"lib/two.so", "2\n"}}, {}, {at}});
  pack({"three", "1.0", "kpkg", {{"lib/three.so", "3\n"}}, {}, {at}});
  queue({install_task(1, "one", "1.0"), install_task(2, "two", "1.0"),
         install_task(3, "three", "1.0")});
  start_daemon();
  expect_final(1, 1);
  expect_final(2, -1, "File conflict with app one: " + common + "/etc/shared.conf");
  expect_final(3, 1);
  queue({install_task(4, "one", "2.0")});
  expect_final(4, 1);  // its own file is no conflict
  EXPECT_EQ(read_file(common + "/etc/shared.conf"), "one 2\n");
  EXPECT_FALSE(exists(common + "/lib/two.so"));
  EXPECT_THAT(read_file(conf("apps.json")), Not(HasSubstr("\"two\"")));

  // A path two apps list (as a node keeps from before the check): the index is read from the
  // file lists at start, and the uninstall of one leaves the path three holds.
  daemon.stop();
  const std::string list = root() + "/etc/kivo/kivo_updater/packages/three/1.0/file_list.txt";
  write_file(list, read_file(list) + "./etc/shared.conf\n");
  start_daemon();
  queue({uninstall_task(5, "one")});
  expect_final(5, 2);
  EXPECT_EQ(read_file(common + "/etc/shared.conf"), "one 2\n");
  EXPECT_FALSE(exists(common + "/lib/one.so"));
  EXPECT_EQ(read_file(common + "/lib/three.so"), "3\n");
  daemon.stop();
  EXPECT_THAT(log(), HasSubstr(common + "/./etc/shared.conf kept: app three holds it"));
}

// A package of the distribution, fetched by the test itself into a cache of the build directory.
TEST_F(RealPackages, DistributionHelloInstallsRunsAndUninstalls) {
  const std::string cache = std::string(KIVO_BINARY_DIR) + "/debian-packages";
  fs::create_directories(cache);
  auto cached = [&]() -> std::string {
    for (const auto &e : fs::directory_iterator(cache)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("hello_") && name.ends_with(".deb")) {
        return e.path().string();
      }
    }
    return "";
  };
  if (cached().empty()) {
    int status = -1;
    const std::string out =
        run_command("cd " + cache + " && timeout 120 apt-get download hello 2>&1", &status);
    if (status != 0 || cached().empty()) {
      GTEST_SKIP() << "the Debian package hello cannot be fetched (apt-get download hello: " << out
                   << ")";
    }
  }
  const std::string deb = cached();
  const std::string sysroot = root() + "/sysroot";
  manifest("hello", "2", deb, sysroot);
  queue({install_task(1, "hello", "2")});
  start_daemon();
  expect_final(1, 1);
  int status = -1;
  const std::string greeting = run_command(sysroot + "/usr/bin/hello 2>&1", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(greeting, "Hello, world!\n");
  queue({uninstall_task(2, "hello")});
  expect_final(2, 2);
  EXPECT_FALSE(exists(sysroot + "/usr/bin/hello"));
  EXPECT_THAT(read_file(conf("apps.json")), Not(HasSubstr("\"hello\"")));
}

}  // namespace
}  // namespace kivo::test
