// Task execution end to end: the daemon installs, upgrades and uninstalls packages built by the
// package builder and served by the reference server over HTTPS, and reports every outcome.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jansson.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon_fixture.h"
#include "kivo_json.h"
#include "kivo_server_fixture.h"
#include "private_tmp.h"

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

  // Starts the daemon with EXTRA after the common options (a later option wins over an earlier
  // one). The back-offs between attempts are a tenth of their length: a test about a back-off
  // itself passes {"--retry_scale", "1"}.
  // WAIT_READY false: for a daemon that may stop by itself before its signal watchers are seen.
  void start_daemon(const std::vector<std::string> &extra = {}, bool wait_ready = true) {
    // The task processor runs every second, so tasks wait for it a second at most.
    std::vector<std::string> args = {"--install_path",      root(), "--node_id",           kNode,
                                     "--check_update_time", "1",    "--reporte_task_time", "1",
                                     "--task_period",       "1",    "--retry_scale",       "0.1"};
    args.insert(args.end(), extra.begin(), extra.end());
    DaemonTest::start(args, pre_exec, true);
    if (wait_ready) {
      daemon.wait_ready();
    }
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
  std::function<int()> pre_exec;  // run by the daemon's child before exec (raw system calls)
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
  // The deb's xz data was decompressed once into a plain copy, which went with the step.
  EXPECT_TRUE(fs::exists(store + "/beta/1.0/data.tar.xz"));
  EXPECT_FALSE(fs::exists(store + "/beta/1.0/data.tar.xz.plain"));
  EXPECT_THAT(read_file(trace()), HasSubstr("post_unpack.sh 1.0"));
  EXPECT_EQ(count_of(read_file(trace()), "postinst 1.0"), 2u);
  const std::string apps = read_file(conf("apps.json"));
  for (const char *app : {"\"alpha\"", "\"beta\"", "\"gamma\""}) {
    EXPECT_THAT(apps, HasSubstr(app));
  }
  EXPECT_THAT(read_file(store + "/gamma/1.0/kpkg_info.json"), HasSubstr("\"installed_time\""));
}

// With a package key in server.json: a signed package installs; an unsigned one and one whose
// manifest changed after signing end at once as ERROR with nothing downloaded.
TEST_F(TaskExec, PackageKeyAdmitsOnlySignedPackages) {
  int status = -1;
  const std::string keys = dir / "keys";
  const std::string out = run_command(
      "python3 " + std::string(KIVO_SOURCE_DIR) + "/tools/kivo_pack.py keygen " + keys + " 2>&1",
      &status);
  ASSERT_EQ(status, 0) << out;
  std::string settings = read_file(conf("server.json"));
  settings.erase(settings.find_last_of('}'));
  write_file(conf("server.json"),
             settings + ", \"package_key\": \"" + keys + "/package_key.pub.pem\"}");
  const std::string sign = "--sign-key=" + keys + "/package_key.pem";
  pack({"alpha", "1.0", "kpkg", {{"bin/tool", "alpha\n", 0755}}, {}, {sign}});
  pack({"beta", "1.0", "kpkg", {{"bin/tool", "beta\n", 0755}}, {}, {}});
  pack({"gamma", "1.0", "kpkg", {{"bin/tool", "gamma\n", 0755}}, {}, {sign}});
  const std::string gamma = dir / "repo/packages/gamma/1.0/kpkg_config.json";
  write_file(gamma, read_file(gamma) + " ");
  queue({install_task(1, "alpha", "1.0"), install_task(2, "beta", "1.0"),
         install_task(3, "gamma", "1.0")});
  start_daemon();
  expect_final(1, 1);
  expect_final(2, -1, "Unsigned package: beta 1.0");
  expect_final(3, -1, "Package signature invalid: gamma 1.0");
  EXPECT_EQ(read_file(install_dir("alpha") + "/bin/tool"), "alpha\n");
  const std::string store = root() + "/etc/kivo/kivo_updater/packages";
  EXPECT_TRUE(exists(store + "/alpha/1.0/kpkg_config.json.sig"));
  EXPECT_FALSE(exists(install_dir("beta")));
  EXPECT_FALSE(exists(install_dir("gamma")));
  EXPECT_THAT(server->log(), Not(HasSubstr("GET /packages/beta/1.0/beta_1.0.kpkg")));
  EXPECT_THAT(server->log(), Not(HasSubstr("GET /packages/gamma/1.0/gamma_1.0.kpkg")));
  EXPECT_THAT(log(), HasSubstr("package signature invalid: gamma 1.0: no package key verifies"));
}

// A package key that names no usable file is an ERROR at start, and every install ends at once.
TEST_F(TaskExec, UnusablePackageKeyRefusesInstalls) {
  std::string settings = read_file(conf("server.json"));
  settings.erase(settings.find_last_of('}'));
  const std::string key = dir / "no-such-key.pem";
  write_file(conf("server.json"), settings + ", \"package_key\": \"" + key + "\"}");
  pack({"alpha", "1.0", "kpkg", {{"bin/tool", "alpha\n", 0755}}, {}, {}});
  queue({install_task(1, "alpha", "1.0")});
  start_daemon();
  expect_final(1, -1, "Package key unusable");
  EXPECT_THAT(log(), HasSubstr("ERROR[4]: package key " + key + " is unusable (cannot be opened"));
  EXPECT_THAT(server->log(), Not(HasSubstr("GET /packages/")));
  EXPECT_FALSE(exists(install_dir("alpha")));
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

// A healthy node as an operator sees it: a first start, an install whose package ships only some
// of its control scripts, an upgrade and an uninstall leave no WARN or ERROR line in the log and
// nothing on standard error, which stays open as under systemd (the journal).
TEST_F(TaskExec, AHealthyNodeLogsNoWarningAndPrintsNothing) {
  pack({"web", "1.0", "kpkg", {{"bin/web", "v1\n", 0755}}, {tracing("post_unpack.sh")}, {}});
  pack({"web", "2.0", "kpkg", {{"bin/web", "v2\n", 0755}}, {tracing("pre_remove.sh")}, {}});
  // The daemon's standard error is the file the child process gets; JOURNAL_STREAM names it.
  write_file(out() + "/stderr", "");
  struct stat st {};
  ASSERT_EQ(stat((out() + "/stderr").c_str(), &st), 0);
  const std::string stream = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  ASSERT_EQ(setenv("JOURNAL_STREAM", stream.c_str(), 1), 0);
  queue({install_task(1, "web", "1.0")});
  start_daemon();
  unsetenv("JOURNAL_STREAM");
  expect_final(1, 1);
  queue({install_task(2, "web", "2.0")});
  expect_final(2, 1);
  EXPECT_EQ(read_file(install_dir("web") + "/bin/web"), "v2\n");
  queue({uninstall_task(3, "web")});
  expect_final(3, 2);
  EXPECT_EQ(read_file(trace()), "post_unpack.sh 1.0\npre_remove.sh 2.0\n");
  daemon.stop();
  const std::string text = log();
  EXPECT_THAT(text, HasSubstr("INFO[1]: node id " + std::string(kNode) + " (from --node_id)"));
  EXPECT_THAT(text, Not(HasSubstr("WARN[3]"))) << text;
  EXPECT_THAT(text, Not(HasSubstr("ERROR[4]"))) << text;
  EXPECT_EQ(daemon->stderr_text(), "");
  EXPECT_EQ(daemon->stdout_text(), "");
}

// An operator reads what is wrong from status: a signing key the server refuses, then a healthy
// node once the key is right.
TEST_F(TaskExec, StatusNamesARefusedSignatureAndTheFix) {
  ASSERT_TRUE(write_server_settings(conf("server.json"), server->base_url(), "WrongKey0123456789xy",
                                    ca.ca_cert));
  start_daemon();
  ASSERT_TRUE(wait_for_text(conf("health.json"), "\"http_status\": 401", kDaemonDeadline))
      << read_file(conf("health.json"));
  client_result r = client({"status", "--install_path", root()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("verdict: server refused the signature (HTTP 401): check "
                               "signing_key in " +
                               conf("server.json")));
  EXPECT_THAT(r.out, HasSubstr("node id: " + std::string(kNode) + " (from --node_id)"));
  EXPECT_THAT(r.out, HasSubstr("server: " + server->base_url()));
  EXPECT_THAT(r.out, HasSubstr("last update check: "));
  r = client({"status", "--json", "--install_path", root()});
  json_ptr doc(json_loads(r.out.c_str(), 0, nullptr));
  ASSERT_TRUE(doc) << r.out;
  const json_t *health = json_object_get(doc.get(), "health");
  EXPECT_EQ(
      json_integer_value(json_object_get(json_object_get(health, "last_check"), "http_status")),
      401);
  EXPECT_STREQ(json_string_value(json_object_get(health, "node_id_source")), "option");
  EXPECT_THAT(json_string_value(json_object_get(doc.get(), "verdict")), HasSubstr("HTTP 401"));
  daemon.stop();

  ASSERT_TRUE(write_server_settings(conf("server.json"), server->base_url(), kKey, ca.ca_cert));
  start_daemon();
  ASSERT_TRUE(wait_until(
      [&] {
        return client({"status", "--install_path", root()}).out.find("verdict: healthy\n") !=
               std::string::npos;
      },
      kDaemonDeadline))
      << client({"status", "--install_path", root()}).out;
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
  pack({"huge", "1.0", "kpkg", {{"a", "a"}}, {}, {"--unpacked-size=9007199254740992"}});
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
  daemon.stop(SIGTERM, 3s);
  EXPECT_THAT(read_file(conf("tasks.json")), HasSubstr("\"PRE_UNPACKING\""));

  // The next start goes on from there; the second task's download fails and backs off for the
  // back-off's whole length.
  write_file(dir / "release", "");
  start_daemon({"--retry_scale", "1"});
  expect_final(1, 1);
  ASSERT_TRUE(server->logged("GET /packages/late/1.0/late_1.0.kpkg", 2)) << server->log();
  daemon.stop(SIGTERM, 3s);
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

// A link that an earlier version installed is removed with it, so the next version's entries
// never reach through it; a manifest with a relative installation path is refused; stray user
// signals leave the daemon running.
TEST_F(TaskExec, LinksOfEarlierVersionsRelativePathsAndUserSignals) {
  const std::string outside = dir / "outside";
  fs::create_directories(outside);
  write_file(outside + "/keep", "keep");
  pack({"lnk",
        "1.0",
        "kpkg",
        {{"a", "a"}},
        {},
        {R"(--entry={"type":"symlink","name":"./lnk","target":")" + outside + R"("})"}});
  pack({"lnk", "2.0", "kpkg", {{"lnk/pwned", "p"}, {"lnk/keep", "inside"}}, {}, {}});
  pack({"rel", "1.0", "kpkg", {{"a", "a"}}, {}, {R"(--set=installation_path="opt/rel")"}});
  queue({install_task(1, "lnk", "1.0"), install_task(2, "rel", "1.0")});
  start_daemon();
  expect_final(1, 1);
  expect_final(2, -1, "Get package config from server failed");
  ASSERT_TRUE(daemon->signal(SIGUSR1));
  ASSERT_TRUE(daemon->signal(SIGUSR2));
  queue({install_task(3, "lnk", "2.0")});
  expect_final(3, 1);
  EXPECT_EQ(read_file(install_dir("lnk") + "/lnk/pwned"), "p");
  EXPECT_FALSE(fs::is_symlink(install_dir("lnk") + "/lnk"));
  queue({uninstall_task(4, "lnk")});
  expect_final(4, 2);
  EXPECT_FALSE(exists(install_dir("lnk")));  // the emptied installation directory went too
  EXPECT_TRUE(exists(root() + "/opt"));
  EXPECT_EQ(tree(outside, {}), std::vector<std::string>{"keep"});
  EXPECT_EQ(read_file(outside + "/keep"), "keep");
  EXPECT_FALSE(exists("/opt/rel") || exists(root() + "/opt/rel"));
  EXPECT_THAT(log(), HasSubstr("installation_path is not absolute: opt/rel"));
  EXPECT_TRUE(daemon->running());
}

// A control script that stops its daemon holds the task at its step; the fourth start ends the
// task instead of running the step again.
TEST_F(TaskExec, AScriptThatStopsTheDaemonEndsItsTaskAfterThreeStops) {
  pack({"stopper",
        "1.0",
        "kpkg",
        {{"a", "a"}},
        {{"pre_unpack.sh",
          "#!/bin/sh\necho run >> " + (dir / "runs") + "\nkill -TERM $PPID\nsleep 30\n", 0755}},
        {}});
  queue({install_task(1, "stopper", "1.0")});
  for (int run = 1; run <= 3; ++run) {
    // A resumed task runs its script at once: the daemon can be gone before it is seen ready.
    start_daemon({}, false);
    const auto status = daemon.wait();
    ASSERT_TRUE(status && WIFEXITED(*status)) << run << "\n" << log();
    EXPECT_EQ(count_of(read_file(dir / "runs"), "run"), static_cast<size_t>(run));
  }
  start_daemon();
  expect_final(1, -1, "Step PRE_UNPACKING interrupted 3 times");
  EXPECT_EQ(count_of(read_file(dir / "runs"), "run"), 3u);
}

// Tasks a check received survive a kill right after the reply: the server hands them out once.
TEST_F(TaskExec, TasksReceivedJustBeforeAKillAreNotLost) {
  for (const char *app : {"k1", "k2", "k3"}) {
    pack({app, "1.0", "kpkg", {{"a", "a"}}, {}, {}});
  }
  start_daemon();
  queue({install_task(1, "k1", "1.0"), install_task(2, "k2", "1.0"), install_task(3, "k3", "1.0")});
  const std::string received = conf("received_tasks.json");
  ASSERT_TRUE(wait_until(
      [&] { return exists(received) && read_file(received).find("\"id\"") != std::string::npos; },
      kDaemonDeadline))
      << log();
  ASSERT_TRUE(daemon->signal(SIGKILL));
  daemon.wait();
  start_daemon();
  for (int id : {1, 2, 3}) {
    expect_final(id, 1);
  }
}

// Killed with SIGKILL at a working status and started again, a task ends as an uninterrupted run
// would. A control script holds the task at its hook until the test has killed the daemon; the
// statuses without a hook are the ones a kill right after the hook leaves in tasks.json.
// Without its archive library the node cannot unpack anything: the install is retried, never ended
// as a bad package, and succeeds once the library is back. The daemon's child covers the library
// with an empty file in its own mount namespace; a process in that namespace uncovers it.
TEST_F(TaskExec, AnArchiveLibraryThatCannotBeLoadedIsRetriedAsTheNodesFault) {
  const std::string library = KIVO_LIBARCHIVE_LIBRARY;
  pre_exec = [&library] {
    return mount("/dev/null", library.c_str(), nullptr, MS_BIND, nullptr) == 0 ? 0 : 1;
  };
  pack({"web", "1.0", "kpkg", {{"index.html", "hello\n"}}, {}, {}});
  queue({install_task(1, "web", "1.0")});
  start_daemon();
  ASSERT_TRUE(wait_for_text(conf("kivo_updater.log"),
                            "the archive library cannot be loaded: ", kDaemonDeadline))
      << log();
  EXPECT_THAT(log(), HasSubstr("file too short"));
  EXPECT_EQ(reported().count(1), 0u) << "the task must not end while the node is at fault";
  EXPECT_FALSE(exists(install_dir("web") + "/index.html"));

  JoinNamespace join(daemon->pid(), false);
  ChildProcess uncover(
      {"/bin/umount", library}, out(), [&join] { return join.enter(); }, "umount-");
  const auto status = uncover.wait(kDaemonDeadline);
  ASSERT_TRUE(status && exit_code(*status) == 0) << uncover.stderr_text();
  expect_final(1, 1);
  EXPECT_EQ(read_file(install_dir("web") + "/index.html"), "hello\n");
  EXPECT_THAT(log(), Not(HasSubstr("Package archive unreadable")));
}

// A download that never completes ends at the give-up time and takes its partial file with it.
TEST_F(TaskExec, AnAbandonedDownloadLeavesNoPartialFile) {
  pack({"gone", "1.0", "kpkg", {{"big.bin", std::string(200000, 'g')}}, {}, {}});
  cut("/packages/gone/*", 50000, 1000);
  queue({install_task(1, "gone", "1.0")});
  start_daemon({"--task_give_up", "1"});
  const auto [status, msg] = final_of(1);
  EXPECT_EQ(status, -1);
  EXPECT_THAT(msg, HasSubstr("failed for "));
  EXPECT_TRUE(exists(conf("packages/gone/1.0/kpkg_info.json")));
  EXPECT_EQ(tree(conf("packages/gone/1.0"), {}), (std::vector<std::string>{"kpkg_info.json"}))
      << log();
  EXPECT_THAT(log(), HasSubstr("removed " + conf("packages/gone") + "/1.0/gone_1.0.kpkg.part"));
}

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

// A failed upgrade puts the installed version back. Each case fails an upgrade from 1.0 to 2.0 at
// one point, in a kpkg or a deb; afterwards 1.0's files are there byte for byte, the operator's
// preserved configuration too, apps.json still says 1.0, and the report names the failure and the
// rollback.
struct rollback_case {
  const char *name;
  const char *type;   // "kpkg" or "deb"
  const char *fails;  // the hook whose script exits 1 ("" for none); 1.0's or 2.0's
  bool corrupt_data;  // 2.0's data comes from a data URL that serves no archive
  const char *error;  // the failure's text
  const char *trace;  // the scripts that ran, in order, with the version they belong to
};

class Rollback : public TaskExec {
 protected:
  // The control scripts of VERSION, each tracing itself; FAILS exits 1 after tracing.
  // HOLDS, when given, holds while the file dir/"hold" exists: it makes dir/"rolling", then waits
  // for dir/"gate".
  std::vector<file_spec> scripts(const std::string &type, const std::string &fails,
                                 const std::string &holds = "") const {
    const bool deb = type == "deb";
    std::vector<file_spec> out;
    for (const char *name :
         deb ? std::vector<const char *>{"preinst", "postinst", "prerm", "postrm"}
             : std::vector<const char *>{"pre_unpack.sh", "post_unpack.sh", "pre_remove.sh",
                                         "post_remove.sh"}) {
      file_spec f = tracing(name);
      if (fails == name) {
        f.content += "exit 1\n";
      }
      if (holds == name) {
        f.content += "if [ -e " + (dir / "hold") + " ]; then touch " + (dir / "rolling") +
                     "; while [ ! -e " + (dir / "gate") + " ]; do sleep 0.1; done; fi\n";
      }
      out.push_back(f);
    }
    return out;
  }
  // Every entry under TOP: name -> content (files), "-> target" (links), "/" (directories).
  static std::map<std::string, std::string> snapshot(const std::string &top) {
    std::map<std::string, std::string> out;
    for (const auto &rel : tree(top, {})) {
      const fs::path p = fs::path(top) / rel;
      if (fs::is_symlink(p)) {
        out[rel] = "-> " + fs::read_symlink(p).string();
      } else if (fs::is_directory(p)) {
        out[rel] = "/";
      } else {
        out[rel] = read_file(p.string());
      }
    }
    return out;
  }
  // VERSION and flags of APP in apps.json ("" when the app is not there).
  std::pair<std::string, std::string> app_state(const std::string &app) const {
    json_ptr doc(json_loads(read_file(conf("apps.json")).c_str(), 0, nullptr));
    const json_t *apps = json_object_get(doc.get(), "apps");
    for (size_t i = 0; i < json_array_size(apps); ++i) {
      const json_t *a = json_array_get(apps, i);
      if (app != json_string_value(json_object_get(a, "name"))) {
        continue;
      }
      std::string flags;
      const json_t *f = json_object_get(a, "flags");
      for (size_t j = 0; j < json_array_size(f); ++j) {
        flags += std::string(j ? "," : "") + json_string_value(json_array_get(f, j));
      }
      return {json_string_value(json_object_get(a, "version")), flags};
    }
    return {"", ""};
  }
  // Installs APP 1.0 of TYPE with a preserved conf/app.conf that the operator then edits, and
  // flags it PRESERVE_CONF. 1.0's files as they are then.
  std::map<std::string, std::string> installed_old(const std::string &type,
                                                   const std::string &fails,
                                                   const std::string &holds = "") {
    return installed_old(type, scripts(type, fails, holds));
  }
  // As above with the control scripts SCRIPTS.
  std::map<std::string, std::string> installed_old(const std::string &type,
                                                   const std::vector<file_spec> &scripts) {
    pack({"app",
          "1.0",
          type,
          {{"bin/tool", "tool 1\n", 0755}, {"conf/app.conf", "default 1\n"}, {"old.txt", "old\n"}},
          scripts,
          {"--preserve=conf/app.conf"}});
    queue({install_task(1, "app", "1.0")});
    start_daemon();
    expect_final(1, 1);
    write_file(install_dir("app") + "/conf/app.conf", "operator\n");
    set_flag("app", "PRESERVE_CONF");
    write_file(trace(), "");
    return snapshot(install_dir("app"));
  }
  void pack_new(const std::string &type, const std::string &version, const std::string &fails,
                std::vector<std::string> extra = {}) {
    extra.push_back("--preserve=conf/app.conf");
    pack({"app",
          version,
          type,
          {{"bin/tool", "tool 2\n", 0755}, {"conf/app.conf", "default 2\n"}, {"new.txt", "new\n"}},
          scripts(type, fails),
          extra});
  }
  // As if an update check had received TASKS (install tasks of "app" as ID and VERSION) just
  // before the daemon was killed: they wait in received_tasks.json for the next start.
  void received_before_kill(const std::vector<std::pair<int, std::string>> &tasks) {
    std::string body;
    for (const auto &[id, version] : tasks) {
      body += std::string(body.empty() ? "" : ",") + "{\"id\":" + std::to_string(id) +
              ",\"app_name\":\"app\",\"target_version\":\"" + version + "\",\"src\":\"" +
              server->base_url() + "\",\"action\":1,\"force\":false}";
    }
    write_file(conf("received_tasks.json"), "{\"tasks\":[" + body + "]}");
  }
  // What a finished rollback leaves: OLD as it was, the operator's edit among it, apps.json at 1.0
  // without REINSTREQ, no record of the rollback and no preserved copies left.
  void expect_old_back(const std::map<std::string, std::string> &old) {
    EXPECT_EQ(snapshot(install_dir("app")), old);
    EXPECT_EQ(read_file(install_dir("app") + "/conf/app.conf"), "operator\n");
    EXPECT_EQ(app_state("app"), std::make_pair(std::string("1.0"), std::string("PRESERVE_CONF")));
    EXPECT_THAT(read_file(conf("task_work.json")), Not(HasSubstr("\"rollback\"")));
    EXPECT_FALSE(exists(conf("preserve/app")));
  }
};

class RollbackAt : public Rollback, public ::testing::WithParamInterface<rollback_case> {};

TEST_P(RollbackAt, PutsTheOldVersionBack) {
  const rollback_case c = GetParam();
  const std::string fails = c.fails;
  // The removal scripts that fail belong to 1.0; the others to 2.0.
  const bool old_fails = fails == "pre_remove.sh" || fails == "post_remove.sh" ||
                         fails == "prerm" || fails == "postrm";
  const auto old = installed_old(c.type, old_fails ? fails : "");
  std::vector<std::string> extra;
  const std::string bad = dir / "repo/packages/app/2.0/bad.tar";
  if (c.corrupt_data) {
    extra.push_back("--data-url=" + server->base_url() + "/packages/app/2.0/bad.tar");
  }
  pack_new(c.type, "2.0", old_fails ? "" : fails, extra);
  if (c.corrupt_data) {
    write_file(bad, "this is no archive");
  }
  queue({install_task(2, "app", "2.0")});
  expect_final(2, -1, std::string(c.error) + "; rolled back to 1.0");
  expect_old_back(old);
  EXPECT_EQ(read_file(trace()), c.trace);
}

INSTANTIATE_TEST_SUITE_P(
    EachFailurePoint, RollbackAt,
    ::testing::Values(
        rollback_case{"kpkg_pre_remove", "kpkg", "pre_remove.sh", false,
                      "Pre-removal script execution failure",
                      "pre_remove.sh 1.0\npost_unpack.sh 1.0\n"},
        rollback_case{"kpkg_post_remove", "kpkg", "post_remove.sh", false,
                      "Post-removal script execution failure",
                      "pre_remove.sh 1.0\npost_remove.sh 1.0\npost_unpack.sh 1.0\n"},
        rollback_case{"kpkg_pre_unpack", "kpkg", "pre_unpack.sh", false,
                      "Pre-unpacking script execution failure",
                      "pre_remove.sh 1.0\npost_remove.sh 1.0\npre_unpack.sh 2.0\n"
                      "post_unpack.sh 1.0\n"},
        rollback_case{"kpkg_corrupt_data", "kpkg", "", true,
                      "Package archive unreadable: Unrecognized archive format",
                      "pre_remove.sh 1.0\npost_remove.sh 1.0\npre_unpack.sh 2.0\n"
                      "post_unpack.sh 1.0\n"},
        rollback_case{"kpkg_post_unpack", "kpkg", "post_unpack.sh", false,
                      "Post-unpacking script execution failure",
                      "pre_remove.sh 1.0\npost_remove.sh 1.0\npre_unpack.sh 2.0\n"
                      "post_unpack.sh 2.0\npost_unpack.sh 1.0\n"},
        // deb maintainer scripts; their dpkg arguments are not traced here.
        rollback_case{"deb_prerm", "deb", "prerm", false, "Pre-removal script execution failure",
                      "prerm 1.0\npostinst 1.0\n"},
        rollback_case{"deb_postrm", "deb", "postrm", false, "Post-removal script execution failure",
                      "prerm 1.0\npostrm 1.0\npostinst 1.0\n"},
        // The failed preinst of 2.0 is followed by its postrm (abort-upgrade 1.0).
        rollback_case{"deb_preinst", "deb", "preinst", false,
                      "Pre-unpacking script execution failure",
                      "prerm 1.0\npostrm 1.0\npreinst 2.0\npostrm 2.0\npostinst 1.0\n"},
        rollback_case{"deb_postinst", "deb", "postinst", false,
                      "Post-unpacking script execution failure",
                      "prerm 1.0\npostrm 1.0\npreinst 2.0\npostinst 2.0\npostinst 1.0\n"}),
    [](const ::testing::TestParamInfo<rollback_case> &param) { return param.param.name; });

// Checked before anything is removed: a package that can never be installed ends the upgrade with
// 1.0 untouched and no script run.
TEST_F(Rollback, UnsafeOrUnreadablePackagesFailBeforeTheRemoval) {
  const auto old = installed_old("kpkg", "");
  auto entry = [](const std::string &json) { return "--entry=" + json; };
  pack_new("kpkg", "2.0", "", {entry(R"({"type":"file","name":"../../escape"})")});
  pack_new("kpkg", "3.0", "", {entry(R"({"type":"file","name":"x/../../y","archive":"control"})")});
  // The package's own data archive is damaged (a second member of its name replaces the first).
  pack_new("kpkg", "4.0", "",
           {entry(R"({"type":"file","name":"data.tar","archive":"outer","content":"junk"})")});
  queue({install_task(2, "app", "2.0")});
  expect_final(2, -1, "Unsafe path in package: ../../escape");
  queue({install_task(3, "app", "3.0")});
  expect_final(3, -1, "Unsafe path in package: x/../../y");
  queue({install_task(4, "app", "4.0")});
  expect_final(4, -1, "Package archive unreadable: Unrecognized archive format");
  EXPECT_EQ(snapshot(install_dir("app")), old);
  EXPECT_EQ(read_file(trace()), "");
  EXPECT_EQ(app_state("app").first, "1.0");
  daemon.stop();
  EXPECT_THAT(log(), Not(HasSubstr("--[PRE_REMOVING]--"))) << "removal began";
}

// A data URL that cannot be fetched fails the unpack, which is retried; the data archive inside
// the package is never used instead.
TEST_F(Rollback, AnUnreachableDataUrlIsRetriedNotReplaced) {
  pack({"fresh",
        "1.0",
        "kpkg",
        {{"inside", "inside\n"}},
        {},
        {"--data-url=" + server->base_url() + "/packages/fresh/1.0/data.tar"}});
  queue({install_task(1, "fresh", "1.0")});
  start_daemon();
  ASSERT_TRUE(server->logged("GET /packages/fresh/1.0/data.tar", 2)) << server->log();
  EXPECT_FALSE(exists(install_dir("fresh") + "/inside"));
  EXPECT_THAT(read_file(conf("tasks.json")), HasSubstr("UNPACKING"));
  // Once the data is there, the unpack goes through with it.
  fs::create_directories(dir / "served");
  write_file(dir / "served/served", "served\n");
  int status = -1;
  run_command("tar -cf " + (dir / "repo/packages/fresh/1.0/data.tar") + " -C " + (dir / "served") +
                  " ./served",
              &status);
  ASSERT_EQ(status, 0);
  expect_final(1, 1);
  EXPECT_EQ(read_file(install_dir("fresh") + "/served"), "served\n");
  EXPECT_FALSE(exists(install_dir("fresh") + "/inside"));
}

// Killed while the new version's failing script runs, and again at each step of the rollback: the
// next start finishes the rollback.
TEST_F(Rollback, AKilledRollbackFinishesAtTheNextStart) {
  const std::string gate = dir / "gate";
  // 1.0's post-unpack script holds while the file "hold" is there: in the rollback only.
  const auto old = installed_old("kpkg", "", "post_unpack.sh");
  write_file(dir / "hold", "");
  // 2.0's post-unpack script holds until the file "fail" is there, then fails.
  auto v2 = scripts("kpkg", "");
  v2[1] = {"post_unpack.sh", holding("post_unpack.sh", dir / "fail").content + "exit 1\n", 0755};
  pack({"app",
        "2.0",
        "kpkg",
        {{"bin/tool", "tool 2\n", 0755}, {"conf/app.conf", "default 2\n"}, {"new.txt", "new\n"}},
        v2,
        {"--preserve=conf/app.conf"}});
  queue({install_task(2, "app", "2.0")});
  ASSERT_TRUE(wait_until([&] { return exists(dir / "held"); }, kDaemonDeadline * 2)) << log();
  ASSERT_TRUE(daemon->signal(SIGKILL));
  daemon.wait();
  EXPECT_EQ(read_file(install_dir("app") + "/bin/tool"), "tool 2\n");
  fs::remove(dir / "held");
  write_file(dir / "fail", "");
  // The script fails at the next start; the rollback holds in 1.0's post-unpack script.
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return exists(dir / "rolling"); }, kDaemonDeadline * 2)) << log();
  ASSERT_TRUE(daemon->signal(SIGKILL));
  daemon.wait();
  ASSERT_THAT(read_file(conf("task_work.json")), HasSubstr("\"rollback\": {"));
  for (const char *step : {"0", "1"}) {
    // As if killed just after each earlier step was recorded.
    std::string record = read_file(conf("task_work.json"));
    const size_t at = record.find("\"step\": ", record.find("\"rollback\": {"));
    ASSERT_NE(at, std::string::npos) << record;
    record.replace(at + 8, 1, step);
    write_file(conf("task_work.json"), record);
    fs::remove(dir / "rolling");
    start_daemon();
    ASSERT_TRUE(wait_until([&] { return exists(dir / "rolling"); }, kDaemonDeadline * 2)) << log();
    ASSERT_TRUE(daemon->signal(SIGKILL));
    daemon.wait();
    EXPECT_THAT(read_file(conf("tasks.json")), Not(HasSubstr("\"ERROR\"")));
  }
  write_file(gate, "");
  start_daemon();
  expect_final(2, -1, "Post-unpacking script execution failure; rolled back to 1.0");
  expect_old_back(old);
}

// The same upgrade sent again under a new id while the first is in its rollback: the newer task
// takes over the work whole (the rollback's progress, the preserved copies), across kills before
// and after the merge, and ends as the first would have.
TEST_F(Rollback, TheSameUpgradeSentAgainTakesOverTheRollback) {
  const std::string gate = dir / "gate";
  const auto old = installed_old("kpkg", "", "post_unpack.sh");
  write_file(dir / "hold", "");
  pack_new("kpkg", "2.0", "post_unpack.sh");
  queue({install_task(2, "app", "2.0")});
  ASSERT_TRUE(wait_until([&] { return exists(dir / "rolling"); }, kDaemonDeadline * 2)) << log();
  ASSERT_TRUE(daemon->signal(SIGKILL));
  daemon.wait();
  received_before_kill({{3, "2.0"}});
  // The intake merges task 2 into 3 first thing; the rollback goes on under 3 and is held again,
  // then killed again.
  fs::remove(dir / "rolling");
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return exists(dir / "rolling"); }, kDaemonDeadline * 2)) << log();
  ASSERT_TRUE(daemon->signal(SIGKILL));
  daemon.wait();
  EXPECT_THAT(read_file(conf("task_work.json")), HasSubstr("\"task_id\": 3,"));
  write_file(gate, "");
  start_daemon();
  expect_final(3, -1, "Post-unpacking script execution failure; rolled back to 1.0");
  expect_final(2, 3);  // MERGED
  expect_old_back(old);
  EXPECT_THAT(log(), Not(HasSubstr("no preserved files of app")));
}

// A rollback whose step stops the daemon each time is started three times at most: the fourth
// start fails the rollback (the app needs a reinstall) and the processor moves on to other tasks.
TEST_F(Rollback, ARollbackThatStopsTheDaemonFailsAfterThreeStops) {
  pack({"app",
        "1.0",
        "kpkg",
        {{"bin/tool", "tool 1\n", 0755}},
        {{"post_unpack.sh",
          "#!/bin/sh\nif [ -e " + (dir / "hold") + " ]; then echo run >> " + (dir / "runs") +
              "; kill -TERM $PPID; sleep 30; fi\n",
          0755}},
        {}});
  queue({install_task(1, "app", "1.0")});
  start_daemon();
  expect_final(1, 1);
  write_file(dir / "hold", "");
  pack_new("kpkg", "2.0", "post_unpack.sh");
  pack({"other", "1.0", "kpkg", {{"o", "o"}}, {}, {}});
  queue({install_task(2, "app", "2.0")});
  ASSERT_TRUE(daemon.wait()) << log();
  for (int run = 2; run <= 3; ++run) {
    // The resumed rollback runs the script at once: the daemon can be gone before it is ready.
    start_daemon({}, false);
    const auto status = daemon.wait();
    ASSERT_TRUE(status && WIFEXITED(*status)) << run << "\n" << log();
  }
  EXPECT_EQ(count_of(read_file(dir / "runs"), "run"), 3u);
  // Queued only now: a check that a stop cuts short may lose what the server handed out.
  queue({install_task(3, "other", "1.0")});
  start_daemon();
  expect_final(2, -1,
               "Post-unpacking script execution failure; rollback to 1.0 failed: interrupted 3 "
               "times");
  expect_final(3, 1);
  EXPECT_EQ(count_of(read_file(dir / "runs"), "run"), 3u);
  EXPECT_THAT(app_state("app").second, HasSubstr("REINSTREQ"));
}

// The same upgrade sent again under a new id while the first waits for its data (the old version
// removed, the operator's file preserved), across a kill: the newer task restores the copies the
// work saved.
TEST_F(Rollback, TheSameUpgradeSentAgainWhileWaitingForItsDataKeepsTheCopies) {
  installed_old("kpkg", "");
  pack_new("kpkg", "2.0", "", {"--data-url=" + server->base_url() + "/packages/app/2.0/data.tar"});
  queue({install_task(2, "app", "2.0")});
  ASSERT_TRUE(server->logged("GET /packages/app/2.0/data.tar", 2)) << server->log();
  ASSERT_TRUE(daemon->signal(SIGKILL));
  daemon.wait();
  received_before_kill({{3, "2.0"}});
  fs::create_directories(dir / "served/conf");
  write_file(dir / "served/conf/app.conf", "default 2\n");
  int status = -1;
  run_command(
      "tar -cf " + (dir / "repo/packages/app/2.0/data.tar") + " -C " + (dir / "served") + " ./conf",
      &status);
  ASSERT_EQ(status, 0);
  start_daemon();
  expect_final(3, 1);
  expect_final(2, 3);  // MERGED
  EXPECT_EQ(read_file(install_dir("app") + "/conf/app.conf"), "operator\n");
  EXPECT_THAT(log(), Not(HasSubstr("no preserved files of app")));
}

// An uninstall that arrives while an upgrade retries its unpack (its data URL serves nothing yet)
// waits until the upgrade has ended: it never removes the records the upgrade needs.
TEST_F(Rollback, AnUninstallWaitsForAnUpgradeThatRetriesItsUnpack) {
  installed_old("kpkg", "");
  pack_new("kpkg", "2.0", "", {"--data-url=" + server->base_url() + "/packages/app/2.0/data.tar"});
  queue({install_task(2, "app", "2.0")});
  ASSERT_TRUE(server->logged("GET /packages/app/2.0/data.tar", 2)) << server->log();
  queue({uninstall_task(3, "app")});
  ASSERT_TRUE(wait_until(
      [&] { return read_file(conf("tasks.json")).find("\"id\": 3,") != std::string::npos; },
      kDaemonDeadline))
      << log();
  ASSERT_TRUE(server->logged("GET /packages/app/2.0/data.tar", 4)) << server->log();
  EXPECT_THAT(read_file(trace()), Not(HasSubstr("post_unpack.sh 2.0")));  // not unpacked yet
  EXPECT_THAT(read_file(trace()), Not(HasSubstr("remove.sh 2.0")));
  EXPECT_TRUE(exists(conf("packages/app/2.0/kpkg_info.json")));
  // The data is served now: the upgrade ends, then the uninstall runs.
  fs::create_directories(dir / "served/bin");
  write_file(dir / "served/bin/tool", "tool 2\n");
  int status = -1;
  run_command("tar -cf " + (dir / "data.tar") + " -C " + (dir / "served") + " ./bin", &status);
  ASSERT_EQ(status, 0);
  fs::rename(dir / "data.tar", dir / "repo/packages/app/2.0/data.tar");
  expect_final(2, 1);
  expect_final(3, 2);
  EXPECT_FALSE(exists(install_dir("app") + "/bin/tool"));
  EXPECT_EQ(app_state("app").first, "");
}

// An app's tasks run in the order they were received, across a kill: an upgrade held in its
// pre-unpack script when the daemon is killed finishes before a newer upgrade of higher priority
// received meanwhile starts.
TEST_F(Rollback, AnAppsTasksRunInTheOrderReceivedAcrossAKill) {
  installed_old("kpkg", "");
  const std::string gate = dir / "gate";
  auto v2 = scripts("kpkg", "");
  v2[0] = holding("pre_unpack.sh", gate);
  pack({"app", "2.0", "kpkg", {{"bin/tool", "tool 2\n", 0755}, {"two.txt", "2\n"}}, v2, {}});
  pack({"app",
        "3.0",
        "kpkg",
        {{"bin/tool", "tool 3\n", 0755}, {"three.txt", "3\n"}},
        scripts("kpkg", ""),
        {"--priority=50"}});
  queue({install_task(2, "app", "2.0")});
  ASSERT_TRUE(wait_until([&] { return exists(dir / "held"); }, kDaemonDeadline * 2)) << log();
  ASSERT_TRUE(daemon->signal(SIGKILL));
  daemon.wait();
  fs::remove(dir / "held");
  received_before_kill({{3, "3.0"}});
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return exists(dir / "held"); }, kDaemonDeadline * 2)) << log();
  EXPECT_THAT(read_file(trace()), Not(HasSubstr("3.0")));
  write_file(gate, "");
  expect_final(2, 1);
  expect_final(3, 1);
  const std::string text = read_file(trace());
  ASSERT_THAT(text, HasSubstr("pre_unpack.sh 3.0"));
  EXPECT_LT(text.find("post_unpack.sh 2.0"), text.find("pre_unpack.sh 3.0")) << text;
  EXPECT_EQ(app_state("app").first, "3.0");
  EXPECT_EQ(read_file(install_dir("app") + "/bin/tool"), "tool 3\n");
  EXPECT_FALSE(exists(install_dir("app") + "/two.txt"));  // 2.0's files went with its removal
}

// One app's failing download never holds another app's install: between its attempts the other
// task runs (the back-offs at their full length here).
TEST_F(TaskExec, AFailingDownloadDoesNotHoldAnotherApp) {
  pack({"slow", "1.0", "kpkg", {{"a", "a"}}, {}, {}});
  fs::remove(dir / "repo/packages/slow/1.0/slow_1.0.kpkg");
  pack({"quick", "1.0", "kpkg", {{"b", "b"}}, {}, {}});
  start_daemon({"--retry_scale", "1"});
  queue({install_task(1, "slow", "1.0"), install_task(2, "quick", "1.0")});
  ASSERT_TRUE(wait_until([&] { return exists(install_dir("quick") + "/b"); }, kDaemonDeadline))
      << log();
  // One attempt of the failing download came first (the second is 6 s later), not five attempts
  // and their pauses.
  ASSERT_TRUE(server->logged("GET /packages/slow/1.0/slow_1.0.kpkg")) << server->log();
  EXPECT_LE(count_of(server->log(), "GET /packages/slow/1.0/slow_1.0.kpkg"), 1u) << server->log();
  expect_final(2, 1);
  EXPECT_THAT(read_file(conf("tasks.json")), HasSubstr("\"DOWNLOAD_FAILED\""));
  EXPECT_EQ(read_file(install_dir("quick") + "/b"), "b");
}

// A rollback that cannot get 1.0's package leaves the app flagged REINSTREQ; the next install runs
// without 1.0's removal scripts and clears the flag.
TEST_F(Rollback, AFailedRollbackNeedsAReinstall) {
  installed_old("kpkg", "");
  pack_new("kpkg", "2.0", "post_unpack.sh");
  pack_new("kpkg", "3.0", "");
  fs::remove(conf("packages/app/1.0/app_1.0.kpkg"));
  fs::remove(dir / "repo/packages/app/1.0/app_1.0.kpkg");
  queue({install_task(2, "app", "2.0")});
  const auto [status, msg] = final_of(2);
  EXPECT_EQ(status, -1);
  EXPECT_THAT(msg, ::testing::StartsWith(
                       "Post-unpacking script execution failure; rollback to 1.0 failed: "));
  EXPECT_EQ(app_state("app"),
            std::make_pair(std::string("1.0"), std::string("REINSTREQ,PRESERVE_CONF")));
  write_file(trace(), "");
  // Not even 1.0's file list is left: the install goes on over whatever is there.
  fs::remove(conf("packages/app/1.0/file_list.txt"));
  queue({install_task(3, "app", "3.0")});
  expect_final(3, 1);
  EXPECT_EQ(read_file(trace()), "pre_unpack.sh 3.0\npost_unpack.sh 3.0\n");
  EXPECT_EQ(app_state("app"), std::make_pair(std::string("3.0"), std::string("PRESERVE_CONF")));
  EXPECT_EQ(read_file(install_dir("app") + "/bin/tool"), "tool 2\n");
  // The operator's file saved before the failed upgrade touched anything comes back, not what
  // the broken tree held.
  EXPECT_EQ(read_file(install_dir("app") + "/conf/app.conf"), "operator\n");
}

// A first install that fails after its unpack began leaves nothing: no files, no app record (a
// deb's postrm runs to abort the install).
TEST_F(Rollback, AFailedFirstInstallLeavesNothing) {
  pack({"k", "1.0", "kpkg", {{"bin/k", "k\n", 0755}}, scripts("kpkg", "post_unpack.sh"), {}});
  pack({"d", "1.0", "deb", {{"bin/d", "d\n", 0755}}, scripts("deb", "postinst"), {}});
  queue({install_task(1, "k", "1.0"), install_task(2, "d", "1.0")});
  start_daemon();
  expect_final(1, -1, "Post-unpacking script execution failure");
  expect_final(2, -1, "Post-unpacking script execution failure");
  EXPECT_TRUE(tree(install_dir("k"), {}).empty());
  EXPECT_TRUE(tree(install_dir("d"), {}).empty());
  EXPECT_EQ(app_state("k").first, "");
  EXPECT_EQ(app_state("d").first, "");
  EXPECT_THAT(read_file(trace()), HasSubstr("postinst 1.0\npostrm 1.0\n"));
}

// A task that cannot download is superseded by a newer one for its app; copies another task
// preserved are never restored.
TEST_F(Rollback, AStuckTaskIsSupersededAndStaleCopiesStay) {
  const auto old = installed_old("kpkg", "");
  pack_new("kpkg", "2.0", "");
  write_file(dir / "repo/packages/app/2.0/app_2.0.kpkg", "not the package");
  queue({install_task(2, "app", "2.0")});
  ASSERT_TRUE(server->logged("GET /packages/app/2.0/app_2.0.kpkg", 2)) << server->log();
  // Copies an earlier task left: never restored by another one.
  fs::create_directories(conf("preserve/app/relative/conf"));
  write_file(conf("preserve/app/relative/conf/app.conf"), "stale\n");
  write_file(conf("preserve/app/owner.json"), "{\"task_id\": 1}");  // as an older daemon left it
  set_flag("app", "NOPRUNE");
  pack_new("kpkg", "3.0", "");
  queue({install_task(3, "app", "3.0")});
  expect_final(2, 3);
  expect_final(3, 1);
  // Task 3 saved the operator's file itself (unpacked over, with NOPRUNE) and restored that.
  EXPECT_EQ(read_file(install_dir("app") + "/conf/app.conf"), "operator\n");
  EXPECT_EQ(app_state("app").first, "3.0");
}

// Faults around the operator's configuration and the state files: a full configuration directory,
// a preserved path that cannot be copied, NOPRUNE upgrades, outcomes of earlier tasks, broken
// installs and store records.
class Faults : public Rollback {
 protected:
  // Puts the configuration directory (state files, preserved copies, package store) on a tmpfs of
  // SIZE; the log stays outside it, so that what the daemon says about the full file system is
  // kept.
  void small_conf(const std::string &size) {
    small = std::make_unique<SmallTmpfs>(conf(), size);
    ASSERT_TRUE(small->mounted()) << "tmpfs at " << conf() << ": " << strerror(errno);
    ASSERT_TRUE(write_server_settings(conf("server.json"), server->base_url(), kKey, ca.ca_cert));
    write_file(dir / "daemon.log", "");
    ASSERT_EQ(symlink((dir / "daemon.log").c_str(), conf("kivo_updater.log").c_str()), 0);
  }
  // The status of task ID in the completed list of tasks.json; "" while it is not there.
  std::string completed_status(int id) const {
    json_ptr doc(json_loads(read_file(conf("tasks.json")).c_str(), 0, nullptr));
    const json_t *done = json_object_get(doc.get(), "completed");
    for (size_t i = 0; i < json_array_size(done); ++i) {
      const json_t *t = json_array_get(done, i);
      if (json_integer_value(json_object_get(t, "id")) == id) {
        const char *status = json_string_value(json_object_get(t, "status"));
        return status != nullptr ? status : "?";
      }
    }
    return "";
  }
  void wait_completed(int id, const std::string &status) {
    ASSERT_TRUE(wait_until([&] { return completed_status(id) == status; }, kDaemonDeadline))
        << "task " << id << ": " << completed_status(id) << "\n"
        << log();
  }

  // Waits until the log (written in batches) holds NEEDLE.
  bool logged(const std::string &needle) const {
    return wait_until([&] { return log().find(needle) != std::string::npos; }, kDaemonDeadline);
  }

  std::unique_ptr<SmallTmpfs> small;
};

// The file system of the configuration directory fills up while an upgrade runs (1.0's
// pre-removal script fills it): the next step waits, with one WARN naming the file and the reason,
// and nothing of 1.0 is removed until the state can be saved again; then the upgrade ends as
// usual and the operator's preserved file survives it.
TEST_F(Faults, AFullConfigurationDirectoryHoldsTheTask) {
  small_conf("2m");
  const std::string filler = conf("filler");
  auto v1 = scripts("kpkg", "");
  v1[2].content += "[ -e " + (dir / "filled") + " ] || { touch " + (dir / "filled") +
                   "; cat /dev/zero > " + filler + " 2>/dev/null; }\ntrue\n";
  const auto old = installed_old("kpkg", v1);
  pack_new("kpkg", "2.0", "");
  queue({install_task(2, "app", "2.0")});

  const std::string warn = "WARN[3]: task ID: 2 waits: " + conf("tasks.json") +
                           " cannot be saved: No space left on device";
  ASSERT_TRUE(logged(warn)) << log();
  // Three more passes try to save and give up, silently.
  const std::string saving = "saving task to config: " + conf("tasks.json");
  const size_t tries = count_of(log(), saving);
  ASSERT_TRUE(wait_until([&] { return count_of(log(), saving) >= tries + 3; }, kDaemonDeadline))
      << log();
  EXPECT_EQ(count_of(log(), "waits: "), 1u);
  EXPECT_EQ(snapshot(install_dir("app")), old);
  EXPECT_EQ(read_file(trace()), "pre_remove.sh 1.0\n");
  EXPECT_THAT(read_file(conf("tasks.json")), HasSubstr("\"PRE_REMOVING\""));

  fs::remove(filler);
  expect_final(2, 1);
  EXPECT_EQ(read_file(install_dir("app") + "/bin/tool"), "tool 2\n");
  EXPECT_EQ(read_file(install_dir("app") + "/conf/app.conf"), "operator\n");
  EXPECT_TRUE(logged("task ID: 2 goes on")) << log();
  EXPECT_EQ(app_state("app").first, "2.0");
}

// A preserved file that does not fit where the copies go ends the upgrade before any script runs
// or anything of 1.0 is removed.
TEST_F(Faults, APreservedPathThatCannotBeCopiedEndsTheTaskFirst) {
  small_conf("1m");
  installed_old("kpkg", "");
  write_file(install_dir("app") + "/conf/app.conf", std::string(2 << 20, 'o'));
  const auto old = snapshot(install_dir("app"));
  pack_new("kpkg", "2.0", "");
  queue({install_task(2, "app", "2.0")});
  expect_final(2, -1,
               "Cannot preserve " + install_dir("app") + "/conf/app.conf: No space left on device");
  EXPECT_EQ(snapshot(install_dir("app")), old);
  EXPECT_EQ(read_file(trace()), "");
  EXPECT_EQ(app_state("app"), std::make_pair(std::string("1.0"), std::string("PRESERVE_CONF")));
}

// With NOPRUNE the new version is unpacked over the old one, and the preserved paths are kept
// all the same: across an upgrade and across a rolled-back one.
TEST_F(Faults, NopruneUpgradesKeepThePreservedPaths) {
  installed_old("kpkg", "");
  set_flag("app", "NOPRUNE");
  pack_new("kpkg", "2.0", "");
  pack_new("kpkg", "3.0", "post_unpack.sh");
  queue({install_task(2, "app", "2.0")});
  expect_final(2, 1);
  EXPECT_EQ(read_file(install_dir("app") + "/bin/tool"), "tool 2\n");
  EXPECT_EQ(read_file(install_dir("app") + "/conf/app.conf"), "operator\n");
  queue({install_task(3, "app", "3.0")});
  expect_final(3, -1, "Post-unpacking script execution failure; rolled back to 2.0");
  EXPECT_EQ(read_file(install_dir("app") + "/conf/app.conf"), "operator\n");
  EXPECT_EQ(app_state("app").first, "2.0");
}

// Install 2.0, uninstall, install 2.0 again, all before a report is accepted: the last install
// does not take the first one's outcome, since the node no longer holds it; it runs.
TEST_F(Faults, AnEarlierOutcomeIsTakenOnlyWhenTheNodeHoldsIt) {
  EXPECT_NE(server->admin("PUT", kNode, "report-status", "{\"status\": 500}", ca.ca_cert), "");
  pack({"web", "2.0", "kpkg", {{"bin/web", "v2\n", 0755}}, {tracing("post_unpack.sh")}, {}});
  queue({install_task(1, "web", "2.0")});
  start_daemon();
  wait_completed(1, "INSTALLED");
  queue({uninstall_task(2, "web")});
  wait_completed(2, "UNINSTALLED");
  EXPECT_FALSE(exists(install_dir("web") + "/bin/web"));
  queue({install_task(3, "web", "2.0")});
  wait_completed(3, "INSTALLED");
  EXPECT_EQ(read_file(install_dir("web") + "/bin/web"), "v2\n");
  EXPECT_EQ(app_state("web").first, "2.0");
  EXPECT_EQ(read_file(trace()), "post_unpack.sh 2.0\npost_unpack.sh 2.0\n");
}

// After a failed rollback (REINSTREQ) the recorded version itself is installed again: every step
// runs but the broken version's removal scripts, and the flag goes.
TEST_F(Faults, AReinstallOfTheRecordedVersionRunsEveryStep) {
  installed_old("kpkg", "");
  pack_new("kpkg", "2.0", "post_unpack.sh");
  const std::string served = dir / "repo/packages/app/1.0/app_1.0.kpkg";
  fs::copy_file(served, dir / "app_1.0.kpkg");
  fs::remove(conf("packages/app/1.0/app_1.0.kpkg"));
  fs::remove(served);
  queue({install_task(2, "app", "2.0")});
  const auto [status, msg] = final_of(2);
  EXPECT_EQ(status, -1);
  EXPECT_THAT(msg, HasSubstr("; rollback to 1.0 failed: "));
  EXPECT_TRUE(logged("WARN[3]: task ID: 2, no way back to 1.0: ")) << log();
  ASSERT_EQ(app_state("app"),
            std::make_pair(std::string("1.0"), std::string("REINSTREQ,PRESERVE_CONF")));
  fs::copy_file(dir / "app_1.0.kpkg", served);
  write_file(trace(), "");
  queue({install_task(3, "app", "1.0")});
  expect_final(3, 1);
  EXPECT_EQ(read_file(trace()), "pre_unpack.sh 1.0\npost_unpack.sh 1.0\n");
  EXPECT_EQ(read_file(install_dir("app") + "/bin/tool"), "tool 1\n");
  EXPECT_FALSE(exists(install_dir("app") + "/new.txt"));
  EXPECT_EQ(app_state("app"), std::make_pair(std::string("1.0"), std::string("PRESERVE_CONF")));
}

// A damaged store record of the installed version: at the next start the app is flagged for a
// reinstall and the store directory stays; an upgrade warns that there is no way back, and its
// failure says the rollback failed.
TEST_F(Faults, ADamagedRecordOfTheInstalledVersionNeedsAReinstall) {
  installed_old("kpkg", "");
  pack_new("kpkg", "2.0", "post_unpack.sh");
  daemon.stop();
  const std::string record = conf("packages/app/1.0/kpkg_info.json");
  write_file(record, read_file(record).substr(0, 20));
  start_daemon();
  ASSERT_TRUE(wait_until([&] { return app_state("app").second == "REINSTREQ,PRESERVE_CONF"; },
                         kDaemonDeadline))
      << log();
  EXPECT_TRUE(exists(conf("packages/app/1.0/app_1.0.kpkg")));
  EXPECT_TRUE(logged("ERROR[4]: package record " + record +
                     " of installed app 1.0 cannot be read: app needs a reinstall"))
      << log();
  queue({install_task(2, "app", "2.0")});
  const auto [status, msg] = final_of(2);
  EXPECT_EQ(status, -1);
  EXPECT_EQ(msg,
            "Post-unpacking script execution failure; rollback to 1.0 failed: Package not exist");
  EXPECT_TRUE(logged("WARN[3]: task ID: 2, no way back to 1.0: no package record")) << log();
  EXPECT_EQ(app_state("app"),
            std::make_pair(std::string("1.0"), std::string("REINSTREQ,PRESERVE_CONF")));
}

// Packages as the standard tools make them: debs by dpkg-deb with maintainer scripts written the
// way debhelper writes them, ipks whose outer archive GNU ar wrote, and a package of the
// distribution itself.
// A small disk under the apps' installation paths (and, with STORE_TOO, the package store): the
// daemon's child mounts a tmpfs of SIZE at root()/opt in its own mount namespace, which the test
// sees through /proc/PID/root.
class SmallDisk : public Rollback {
 protected:
  void use_small_disk(const char *size, bool store_too) {
    disk_ = root() + "/opt";
    fs::create_directories(disk_);
    options_ = std::string("size=") + size;
    if (store_too) {
      fs::create_directories(conf());
      write_file(conf("package_path"), disk_ + "/store");
    }
    pre_exec = [this] {
      return mount("tmpfs", disk_.c_str(), "tmpfs", 0, options_.c_str()) == 0 ? 0 : 1;
    };
  }
  // PATH as the daemon sees it.
  std::string seen(const std::string &path) const { return inside(daemon->pid(), path); }
  // Takes every byte the small disk has left.
  void fill_disk() const {
    FILE *f = fopen(seen(disk_ + "/filler").c_str(), "we");
    ASSERT_NE(f, nullptr);
    const std::string block(4096, 'f');
    while (fwrite(block.data(), 1, block.size(), f) == block.size() && fflush(f) == 0) {
    }
    while (fputc('f', f) != EOF && fflush(f) == 0) {
    }
    fclose(f);
  }

  std::string disk_;
  std::string options_;
};

// With no byte free at the installation path the upgrade is refused before 1.0 is touched.
TEST_F(SmallDisk, NoByteFreeRefusesTheUpgradeBeforeTheOldVersionIsTouched) {
  use_small_disk("1m", false);
  pack({"app", "1.0", "kpkg", {{"old.txt", "old\n"}}, {}, {}});
  pack({"app", "2.0", "kpkg", {{"new.txt", "new\n"}}, {}, {}});
  queue({install_task(1, "app", "1.0")});
  start_daemon();
  expect_final(1, 1);
  fill_disk();
  queue({install_task(2, "app", "2.0")});
  expect_final(2, -1, "No enough space to unpack package");
  EXPECT_EQ(read_file(seen(install_dir("app") + "/old.txt")), "old\n");
  EXPECT_EQ(app_state("app"), std::make_pair(std::string("1.0"), std::string("NOFLAG")));
  EXPECT_THAT(log(), HasSubstr(" bytes needed at " + install_dir("app") + ", 0 available"));
}

// The rollback asks for the room it uses: 1.0's package file is still in the store, so nothing is
// downloaded, and its data needs its own size, not half again. 2.0's failing script leaves 500 kB
// free on the disk that holds the store and the app, room for 1.0's 400 KiB file.
TEST_F(SmallDisk, TheRollbackFitsWhereTheOldVersionsOwnDataFits) {
  use_small_disk("4m", true);
  const std::string big(400 * 1024, 'o');
  pack({"app", "1.0", "kpkg", {{"big", big}}, {}, {}});
  const std::string leave_500k = "#!/bin/sh\nd=" + disk_ +
                                 "\nfree=$(( $(stat -f -c %a $d) * $(stat -f -c %S $d) ))\n"
                                 "fallocate -l $(( free - 512000 )) $d/filler\nexit 1\n";
  pack({"app", "2.0", "kpkg", {{"new.txt", "new\n"}}, {{"post_unpack.sh", leave_500k, 0755}}, {}});
  queue({install_task(1, "app", "1.0")});
  start_daemon();
  expect_final(1, 1);
  queue({install_task(2, "app", "2.0")});
  expect_final(2, -1, "Post-unpacking script execution failure; rolled back to 1.0");
  EXPECT_EQ(read_file(seen(install_dir("app") + "/big")), big);
  EXPECT_FALSE(exists(seen(install_dir("app") + "/new.txt")));
  EXPECT_EQ(app_state("app"), std::make_pair(std::string("1.0"), std::string("NOFLAG")));
}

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
  // A deb built by dpkg-deb from SPEC (control Package PACKAGE, data compressed with
  // COMPRESSION, further control FIELDS), served with its manifest (installed at INSTALL, by
  // default install_dir(app)).
  void dpkg_deb(const package_spec &spec, const std::string &package,
                const std::string &compression, const std::string &fields = "",
                const std::optional<std::string> &install = std::nullopt) {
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
                                              "Description: test package\n" +
                                              fields);
    const std::string out = dir / (spec.app + "_" + spec.version + ".deb");
    must("dpkg-deb --root-owner-group -Z" + compression + " --build " + stage + " " + out);
    manifest(spec.app, spec.version, out, install.value_or(install_dir(spec.app)));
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
                                    called("dh-tool", "preinst", {"upgrade", "1.0", "2.0"}) +
                                    called("dh-tool", "postinst", {"configure", "1.0"}) +
                                    called("dh-tool", "prerm", {"upgrade", "3.0"}) +
                                    called("dh-tool", "postrm", {"upgrade", "3.0"}) +
                                    called("dh-tool", "preinst", {"upgrade", "2.0", "3.0"}) +
                                    called("dh-tool", "postinst", {"configure", "2.0"}) +
                                    called("dh-tool", "prerm", {"remove"}) +
                                    called("dh-tool", "postrm", {"remove"}));
  expect_final(2, -1, "Post-unpacking script execution failure");
  daemon.stop();
  const std::string text = log();
  const std::string store = root() + "/etc/kivo/kivo_updater/packages";
  EXPECT_THAT(text, HasSubstr("output of control script " + store +
                              "/dh/1.0/dh-tool.postinst: postinst says hello\\npostinst warns\\n"));
  EXPECT_THAT(text,
              HasSubstr("output of control script " + store + "/bad/1.0/bad.postinst: boom\\n"));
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

// Debs whose maintainer scripts trace their file name, arguments and DEBIAN_FRONTEND, and that
// ship conffiles and triggers, as dpkg handles them.
class DpkgRules : public RealPackages {
 protected:
  // A maintainer script that appends "BASENAME-OF-$0 ARGS | DEBIAN_FRONTEND DPKG_ADMINDIR" to the
  // trace and fails when its first argument is FAIL.
  file_spec traced(const std::string &name, const std::string &fail = "-") const {
    return {name,
            "#!/bin/sh\necho \"${0##*/} $* | $DEBIAN_FRONTEND ${DPKG_ADMINDIR-unset}\" >> " +
                trace() + "\n[ \"$1\" = \"" + fail + "\" ] && exit 1\nexit 0\n",
            0755};
  }
  std::vector<file_spec> all_traced(const std::string &fail_script = "",
                                    const std::string &fail = "-") const {
    std::vector<file_spec> scripts;
    for (const char *name : {"preinst", "postinst", "prerm", "postrm"}) {
      scripts.push_back(traced(name, name == fail_script ? fail : "-"));
    }
    return scripts;
  }
  // The trace lines of the scripts of package PACKAGE, in order.
  std::vector<std::string> traced_lines(const std::string &package) const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(trace()));
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with(package + ".")) {
        lines.push_back(line);
      }
    }
    return lines;
  }
  static std::optional<std::string> content(const std::string &path) {
    if (!fs::exists(fs::symlink_status(path))) {
      return std::nullopt;
    }
    return read_file(path);
  }
};

// Each case is an app whose deb ships etc/app.conf as a conffile, installed at 1.0, touched (or
// not) by the operator, upgraded to 2.0, uninstalled and installed again.
TEST_F(DpkgRules, ConffilesAsDpkgKeepsThem) {
  using opt = std::optional<std::string>;
  struct conffile_case {
    std::string app;
    opt before;          // at the conffile's place before the first install
    std::string v1, v2;  // as shipped
    opt edit;            // the operator's edit after the install: none, "" deletes, else writes
    opt installed, installed_dist;
    opt upgraded, upgraded_dist;
    opt uninstalled;
    opt reinstalled, reinstalled_dist;  // after installing 2.0 again
    bool preserve = false;              // flagged PRESERVE_CONF after the install
  };
  std::vector<conffile_case> cases = {
      {"untouched", {}, "a1\n", "a2\n", {}, "a1\n", {}, "a2\n", {}, {}, "a2\n", {}},
      {"edited",
       {},
       "a1\n",
       "a1\n",
       "mine\n",
       "a1\n",
       {},
       "mine\n",
       {},
       "mine\n",
       "mine\n",
       "a1\n"},
      {"both",
       {},
       "a1\n",
       "a2\n",
       "mine\n",
       "a1\n",
       {},
       "mine\n",
       "a2\n",
       "mine\n",
       "mine\n",
       "a2\n"},
      {"deleted", {}, "a1\n", "a2\n", "", "a1\n", {}, {}, {}, {}, "a2\n", {}},
      {"provisioned",
       "ops\n",
       "a1\n",
       "a2\n",
       {},
       "ops\n",
       "a1\n",
       "ops\n",
       "a2\n",
       "ops\n",
       "ops\n",
       "a2\n"},
      {"same", "a1\n", "a1\n", "a2\n", {}, "a1\n", {}, "a2\n", {}, {}, "a2\n", {}},
  };
  // The same cases for apps flagged PRESERVE_CONF: the flag changes nothing of them.
  for (size_t i = 0, n = cases.size(); i < n; ++i) {
    conffile_case flagged = cases[i];
    flagged.app += "-preserved";
    flagged.preserve = true;
    cases.push_back(flagged);
  }
  auto conf_of = [&](const conffile_case &c) { return install_dir(c.app) + "/etc/app.conf"; };
  std::vector<std::string> v1, v2, un, re;
  int id = 0;
  for (const auto &c : cases) {
    for (const auto &[version, text] : {std::pair{"1.0", c.v1}, std::pair{"2.0", c.v2}}) {
      std::vector<file_spec> control = all_traced();
      control.push_back({"conffiles", "/etc/app.conf\n", 0644});
      dpkg_deb(
          {c.app, version, "deb", {{"etc/app.conf", text}, {"bin/tool", version}}, control, {}},
          c.app + "-pkg", "xz");
    }
    if (c.before) {
      fs::create_directories(install_dir(c.app) + "/etc");
      write_file(conf_of(c), *c.before);
    }
    v1.push_back(install_task(++id, c.app, "1.0"));
    v2.push_back(install_task(id + 100, c.app, "2.0"));
    un.push_back(uninstall_task(id + 200, c.app));
    re.push_back(install_task(id + 300, c.app, "2.0"));
  }
  auto check = [&](int base, const char *stage, auto member, auto dist_member) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const conffile_case &c = cases[i];
      expect_final(base + static_cast<int>(i) + 1, base == 200 ? 2 : 1);
      EXPECT_EQ(content(conf_of(c)), c.*member) << c.app << " " << stage;
      if (dist_member != nullptr) {
        EXPECT_EQ(content(conf_of(c) + ".dpkg-dist"), c.*dist_member) << c.app << " " << stage;
      }
    }
  };
  queue(v1);
  start_daemon();
  check(0, "installed", &conffile_case::installed, &conffile_case::installed_dist);
  size_t flagged = 0;
  for (const auto &c : cases) {
    if (c.preserve) {
      ASSERT_EQ(client({"set-flag", c.app, "PRESERVE_CONF"}).status, 0);
      ++flagged;
    }
  }
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string apps = read_file(conf("apps.json"));
        return count_of(apps, "PRESERVE_CONF") == flagged + 1;  // the main app's too
      },
      kDaemonDeadline));
  for (const auto &c : cases) {
    if (c.edit && c.edit->empty()) {
      fs::remove(conf_of(c));
    } else if (c.edit) {
      write_file(conf_of(c), *c.edit);
    }
  }
  queue(v2);
  check(100, "upgraded", &conffile_case::upgraded, &conffile_case::upgraded_dist);
  queue(un);
  check(200, "uninstalled", &conffile_case::uninstalled,
        static_cast<opt conffile_case::*>(nullptr));
  for (const auto &c : cases) {
    fs::remove(conf_of(c) + ".dpkg-dist");
  }
  queue(re);
  check(300, "reinstalled", &conffile_case::reinstalled, &conffile_case::reinstalled_dist);
  daemon.stop();
  const std::string text = log();
  EXPECT_THAT(text, HasSubstr("conffile " + conf_of(cases[2]) +
                              " changed by the operator and by the package: kept, the version "
                              "of both 2.0 is in " +
                              conf_of(cases[2]) + ".dpkg-dist"));
  EXPECT_THAT(text, HasSubstr("The preserve_conf flag of App both-preserved has been turned on"));
  EXPECT_THAT(text, HasSubstr("conffile " + conf_of(cases[3]) +
                              " was deleted by the operator and stays deleted"));
  // Scripts ran under dpkg's names, without a terminal to ask on, and with no dpkg database.
  EXPECT_THAT(traced_lines("untouched-pkg"),
              ::testing::ElementsAre("untouched-pkg.preinst install | noninteractive unset",
                                     "untouched-pkg.postinst configure  | noninteractive unset",
                                     "untouched-pkg.prerm upgrade 2.0 | noninteractive unset",
                                     "untouched-pkg.postrm upgrade 2.0 | noninteractive unset",
                                     "untouched-pkg.preinst upgrade 1.0 2.0 | noninteractive unset",
                                     "untouched-pkg.postinst configure 1.0 | noninteractive unset",
                                     "untouched-pkg.prerm remove | noninteractive unset",
                                     "untouched-pkg.postrm remove | noninteractive unset",
                                     "untouched-pkg.preinst install | noninteractive unset",
                                     "untouched-pkg.postinst configure  | noninteractive unset"));
}

// debconf's frontend loads PKG.templates and runs PKG.config from beside PKG.postinst, where dpkg
// keeps them: the daemon puts them there as well.
TEST_F(DpkgRules, DebconfFindsTheTemplatesAndConfigBesideTheScript) {
  std::vector<file_spec> control = {
      {"postinst",
       "#!/bin/sh\nbase=\"${0%.postinst}\"\n[ -f \"$base.templates\" ] && [ -x \"$base.config\" ] "
       "&& echo \"$(cat \"$base.templates\") $(\"$base.config\")\" >> " +
           trace() + "\n",
       0755},
      {"config", "#!/bin/sh\necho asked\n", 0755},
      {"templates", "Template: asking/question\nType: boolean\n", 0644}};
  dpkg_deb({"asking", "1.0", "deb", {{"bin/a", "a"}}, control, {}}, "asking", "xz");
  queue({install_task(1, "asking", "1.0")});
  start_daemon();
  expect_final(1, 1);
  EXPECT_EQ(read_file(trace()), "Template: asking/question\nType: boolean asked\n");
}

// An ipk's conffiles are kept the same way; the new one goes beside as opkg names it.
TEST_F(DpkgRules, IpkConffilesGoBesideAsOpkgPutsThem) {
  for (const auto &[version, text] : {std::pair{"1.0", "a1\n"}, std::pair{"2.0", "a2\n"}}) {
    pack({"ipkconf",
          version,
          "ipk",
          {{"etc/app.conf", text}, {"etc/other.conf", text}},
          {{"conffiles", "/etc/app.conf\n/etc/other.conf\n", 0644}},
          {}});
  }
  const std::string conf = install_dir("ipkconf") + "/etc/app.conf";
  const std::string other = install_dir("ipkconf") + "/etc/other.conf";
  queue({install_task(1, "ipkconf", "1.0")});
  start_daemon();
  expect_final(1, 1);
  write_file(conf, "mine\n");
  queue({install_task(2, "ipkconf", "2.0")});
  expect_final(2, 1);
  EXPECT_EQ(content(conf), "mine\n");
  EXPECT_EQ(content(conf + "-opkg"), "a2\n");
  EXPECT_EQ(content(other), "a2\n");
  queue({uninstall_task(3, "ipkconf")});
  expect_final(3, 2);
  EXPECT_EQ(content(conf), "mine\n");
  EXPECT_EQ(content(other), std::nullopt);
}

// A rollback leaves the conffiles as they were before the task: an upgrade whose postinst fails
// (the operator edited one conffile, deleted one, left one), and a first install over a file the
// node had.
TEST_F(DpkgRules, ARollbackPutsTheConffilesBackAsTheyWere) {
  const std::vector<std::string> names = {"/etc/edited", "/etc/untouched", "/etc/deleted"};
  auto build = [&](const std::string &app, const std::string &version, const std::string &fail) {
    std::vector<file_spec> control = all_traced("postinst", fail);
    // 2.0 of "up" brings a conffile 1.0 does not have.
    const std::string added = app == "up" && version == "2.0" ? "/etc/added\n" : "";
    control.push_back({"conffiles", "/etc/edited\n/etc/untouched\n/etc/deleted\n" + added, 0644});
    std::vector<file_spec> files;
    for (const auto &n : names) {
      files.push_back({n.substr(1), n + " " + version + "\n", 0644});
    }
    if (!added.empty()) {
      files.push_back({"etc/added", "added\n", 0644});
    }
    dpkg_deb({app, version, "deb", files, control, {}}, app + "-pkg", "xz");
  };
  build("up", "1.0", "-");
  build("up", "2.0", "configure");
  build("first", "1.0", "configure");
  const std::string up = install_dir("up");
  const std::string first = install_dir("first");
  fs::create_directories(first + "/etc");
  write_file(first + "/etc/edited", "the node's\n");
  queue({install_task(1, "up", "1.0")});
  start_daemon();
  expect_final(1, 1);
  write_file(up + "/etc/edited", "mine\n");
  fs::remove(up + "/etc/deleted");
  queue({install_task(2, "up", "2.0"), install_task(3, "first", "1.0")});
  expect_final(2, -1, "Post-unpacking script execution failure; rolled back to 1.0");
  expect_final(3, -1, "Post-unpacking script execution failure");
  EXPECT_EQ(content(up + "/etc/edited"), "mine\n");
  EXPECT_EQ(content(up + "/etc/untouched"), "/etc/untouched 1.0\n");
  EXPECT_EQ(content(up + "/etc/deleted"), std::nullopt);
  EXPECT_EQ(content(up + "/etc/added"), std::nullopt);
  EXPECT_EQ(content(first + "/etc/edited"), "the node's\n");
  EXPECT_EQ(content(first + "/etc/untouched"), std::nullopt);
  EXPECT_EQ(content(first + "/etc/deleted"), std::nullopt);
  for (const auto &n : names) {
    EXPECT_EQ(content(up + n + ".dpkg-dist"), std::nullopt) << n;
    EXPECT_EQ(content(first + n + ".dpkg-dist"), std::nullopt) << n;
  }
}

// A failed script is unwound with the calls dpkg makes; each case is an app of its own.
TEST_F(DpkgRules, FailedScriptsAreUnwoundAsDpkgDoes) {
  dpkg_deb({"rm", "1.0", "deb", {{"bin/rm", "1"}}, all_traced("prerm", "remove"), {}}, "rm-pkg",
           "xz");
  dpkg_deb({"first", "1.0", "deb", {{"bin/first", "1"}}, all_traced("preinst", "install"), {}},
           "first-pkg", "xz");
  dpkg_deb({"up", "1.0", "deb", {{"bin/up", "1"}}, all_traced(), {}}, "up-pkg", "xz");
  dpkg_deb({"up", "2.0", "deb", {{"bin/up", "2"}}, all_traced("preinst", "upgrade"), {}}, "up-pkg",
           "xz");
  queue({install_task(1, "rm", "1.0"), install_task(2, "first", "1.0"),
         install_task(3, "up", "1.0")});
  start_daemon();
  expect_final(1, 1);
  expect_final(3, 1);
  // Queued together with the installs, these would supersede them.
  queue({uninstall_task(4, "rm"), install_task(5, "up", "2.0")});
  struct unwind_case {
    int id;
    int status;
    std::string error;
    std::string package;
    std::vector<std::string> calls;  // trace lines without the environment part
    std::string kept;                // a file of the app on the node afterwards, or ""
  };
  const std::vector<unwind_case> cases = {
      {4,
       -1,
       "Pre-removal script execution failure",
       "rm-pkg",
       {"preinst install", "postinst configure ", "prerm remove", "postinst abort-remove"},
       install_dir("rm") + "/bin/rm"},
      {2,
       -1,
       "Pre-unpacking script execution failure",
       "first-pkg",
       {"preinst install", "postrm abort-install"},
       ""},
      {5,
       -1,
       "Pre-unpacking script execution failure; rolled back to 1.0",
       "up-pkg",
       {"preinst install", "postinst configure ", "prerm upgrade 2.0", "postrm upgrade 2.0",
        "preinst upgrade 1.0 2.0", "postrm abort-upgrade 1.0", "postinst abort-upgrade 2.0"},
       install_dir("up") + "/bin/up"},
  };
  for (const auto &c : cases) {
    expect_final(c.id, c.status, c.error);
    std::vector<std::string> expected;
    for (const auto &call : c.calls) {
      expected.push_back(c.package + "." + call + " | noninteractive unset");
    }
    EXPECT_EQ(traced_lines(c.package), expected) << c.package;
    if (!c.kept.empty()) {
      EXPECT_EQ(read_file(c.kept), "1") << c.package;
    }
  }
  EXPECT_FALSE(exists(install_dir("first") + "/bin/first"));
  EXPECT_THAT(read_file(conf("apps.json")), HasSubstr("\"rm\""));
}

// Without a dpkg database, a library installed or removed updates the root's ld.so.cache.
TEST_F(DpkgRules, ASharedLibraryRunsLdconfigWithoutADpkgDatabase) {
  const std::string src = dir / "lib.c";
  write_file(src, "int kivo_test_lib(void) { return 7; }\n");
  const std::string lib = dir / "libkt.so.1.0";
  must("cc -shared -fPIC -Wl,-soname,libkt.so.1 -o " + lib + " " + src);
  std::vector<file_spec> control = all_traced();
  control.push_back({"triggers", "activate-noawait ldconfig\n", 0644});
  dpkg_deb({"kt", "1.0", "deb", {{"usr/lib/libkt.so.1.0", read_file(lib), 0644}}, control, {}},
           "libkt1", "xz");
  fs::create_directories(root() + "/etc");
  write_file(root() + "/etc/ld.so.conf", "include /etc/ld.so.conf.d/*.conf\n");
  fs::create_directories(root() + "/etc/ld.so.conf.d");
  write_file(root() + "/etc/ld.so.conf.d/kt.conf", "/opt/kt/usr/lib\n");
  queue({install_task(1, "kt", "1.0")});
  start_daemon();
  expect_final(1, 1);
  EXPECT_EQ(fs::read_symlink(install_dir("kt") + "/usr/lib/libkt.so.1"), "libkt.so.1.0");
  EXPECT_THAT(read_file(root() + "/etc/ld.so.cache"), HasSubstr("/opt/kt/usr/lib/libkt.so.1"));
  queue({uninstall_task(2, "kt")});
  expect_final(2, 2);
  EXPECT_THAT(read_file(root() + "/etc/ld.so.cache"), Not(HasSubstr("libkt.so.1")));
}

// A root with a dpkg database (made by dpkg --root) whose system package is interested in an
// explicit trigger and in a directory: dpkg runs its "postinst triggered" after the apps' scripts.
TEST_F(DpkgRules, TriggersOfSystemPackagesRunInARootWithADpkgDatabase) {
  const std::string r = root();
  for (const char *d : {"var/lib/dpkg/info", "var/lib/dpkg/updates", "bin", "tmp"}) {
    fs::create_directories(r + "/" + d);
  }
  write_file(r + "/var/lib/dpkg/status", "");
  // dpkg runs the system package's scripts chrooted into the root: a shell goes there.
  must("cp \"$(readlink -f /bin/sh)\" " + r +
       "/bin/sh && for l in $(ldd /bin/sh | grep -o "
       "'/[^ ]*'); do mkdir -p " +
       r + "$(dirname $l) && cp $l " + r + "$l; done");
  const std::string sys = dir / "sys";
  fs::create_directories(sys + "/DEBIAN");
  write_file(sys + "/DEBIAN/control",
             "Package: sysint\nVersion: 1\nArchitecture: all\nMaintainer: t <t@localhost>\n"
             "Description: system package\n");
  write_file(sys + "/DEBIAN/triggers",
             "interest kivo-test-trigger\ninterest-noawait /opt/shared\n"
             "interest kivo-failing-trigger\n");
  // Its trigger processing fails for one trigger.
  write_file(sys + "/DEBIAN/postinst",
             "#!/bin/sh\necho \"$0 $*\" >> /tmp/sys-trace\n"
             "case \"$2\" in *kivo-failing-trigger*) exit 1 ;; esac\n");
  ASSERT_EQ(chmod((sys + "/DEBIAN/postinst").c_str(), 0755), 0);
  must("dpkg-deb --root-owner-group --build " + sys + " " + (dir / "sys.deb") +
       " && dpkg --root=" + r + " -i " + (dir / "sys.deb"));
  // "explicit" is also interested in a trigger of its own that its postinst activates, as
  // ca-certificates does: dpkg knows nothing of it, so the daemon runs its "postinst triggered".
  std::vector<file_spec> control = all_traced();
  control[1].content.insert(control[1].content.find("[ \"$1\""),
                            "[ \"$1\" = configure ] && dpkg-trigger kivo-own-trigger\n");
  control.push_back({"triggers",
                     "activate-noawait kivo-test-trigger\ninterest-noawait kivo-own-trigger\n",
                     0644});
  dpkg_deb({"explicit", "1.0", "deb", {{"bin/e", "e"}}, control, {}}, "explicit-pkg", "xz");
  dpkg_deb({"shared", "1.0", "deb", {{"lib/s", "s"}}, all_traced(), {}}, "shared-pkg", "xz");
  dpkg_deb({"plain", "1.0", "deb", {{"lib/p", "p"}}, all_traced(), {}}, "plain-pkg", "xz");
  write_file(r + "/tmp/sys-trace", "");
  queue({install_task(1, "explicit", "1.0"), install_task(2, "shared", "1.0"),
         install_task(3, "plain", "1.0")});
  start_daemon();
  expect_final(1, 1);
  expect_final(2, 1);
  expect_final(3, 1);
  const std::string admin = " | noninteractive " + r + "/var/lib/dpkg";
  EXPECT_EQ(traced_lines("explicit-pkg"),
            (std::vector<std::string>{"explicit-pkg.preinst install" + admin,
                                      "explicit-pkg.postinst configure " + admin,
                                      "explicit-pkg.postinst triggered kivo-own-trigger" + admin}));
  // Nothing is interested in what "plain" installed: no trigger ran for it.
  EXPECT_EQ(read_file(r + "/tmp/sys-trace"),
            "/var/lib/dpkg/info/sysint.postinst triggered kivo-test-trigger\n"
            "/var/lib/dpkg/info/sysint.postinst triggered /opt/shared\n");
  queue({uninstall_task(4, "shared")});
  expect_final(4, 2);
  EXPECT_THAT(read_file(r + "/tmp/sys-trace"),
              HasSubstr("triggered /opt/shared\n/var/lib/dpkg/info/sysint.postinst triggered "
                        "/opt/shared\n"));
  // "activate" and "activate-await" too; a trigger whose processing fails is a warning only.
  write_file(r + "/tmp/sys-trace", "");
  control = all_traced();
  control.push_back(
      {"triggers", "activate kivo-test-trigger\nactivate-await kivo-failing-trigger\n", 0644});
  dpkg_deb({"await", "1.0", "deb", {{"bin/a", "a"}}, control, {}}, "await-pkg", "xz");
  queue({install_task(5, "await", "1.0")});
  expect_final(5, 1);
  // Both at once, in dpkg's own order.
  const std::string at_once = "/var/lib/dpkg/info/sysint.postinst triggered ";
  EXPECT_THAT(read_file(r + "/tmp/sys-trace"),
              ::testing::AnyOf(at_once + "kivo-test-trigger kivo-failing-trigger\n",
                               at_once + "kivo-failing-trigger kivo-test-trigger\n"));
  daemon.stop();
  EXPECT_THAT(log(), HasSubstr("--triggers-only --pending failed (exit status 1): the package "
                               "stays installed"));
}

// The node's own packages, in a dpkg database the test writes in dpkg's format under the daemon's
// root, where the apps are installed from the root too, as a deb installs.
TEST_F(RealPackages, TheNodesOwnPackagesKeepTheirFilesAndMeetRelations) {
  const std::string top = root();
  const std::string db = top + "/var/lib/dpkg";
  fs::create_directories(db + "/info");
  write_file(db + "/status",
             "Package: base-files\nStatus: install ok installed\nVersion: 12.4\n\n"
             "Package: diffutils\nStatus: install ok installed\nVersion: 1:3.8-4\n"
             "Architecture: amd64\n\n"
             "Package: libfoo-real\nStatus: install ok installed\nVersion: 2.0\n"
             "Provides: libfoo (= 1.5)\n\n"
             "Package: removed\nStatus: deinstall ok config-files\nVersion: 1.0\n");
  write_file(db + "/info/base-files.list", "/.\n/usr\n/usr/include\n/usr/share\n");
  write_file(db + "/info/diffutils.list", "/.\n/usr\n/usr/bin\n/usr/bin/diff\n");
  fs::create_directories(top + "/usr/include");
  fs::create_directories(top + "/usr/bin");
  fs::create_directories(top + "/srv");  // the node's, listed by nobody
  write_file(top + "/usr/bin/diff", "the node's diff\n");
  auto deb = [&](const std::string &app, const std::vector<file_spec> &files,
                 const std::string &fields) {
    dpkg_deb({app, "1.0", "deb", files, {}, {}}, app + "-pkg", "gzip", fields, top);
  };
  deb("clash", {{"usr/bin/diff", "mine\n", 0755}}, "");
  deb("inc", {{"usr/include/inc.h", "h\n"}, {"usr/share/inc/doc", "d\n"}, {"srv/inc.dat", "s\n"}},
      "");
  deb("needy", {{"usr/lib/needy", "n\n"}},
      "Depends: libfoo (>= 1.2), diffutils (>= 1:3.0) | nothing, inc-pkg (>= 1.0)\n"
      "Pre-Depends: base-files\n");
  deb("unmet", {{"usr/lib/unmet", "u\n"}}, "Depends: diffutils, libbar (>= 2) | removed\n");
  deb("hater", {{"usr/lib/hater", "h\n"}}, "Conflicts: nothing, diffutils (<< 2:0)\n");
  deb("one", {{"usr/lib/shared.so", "one\n"}}, "");
  deb("two", {{"usr/lib/shared.so", "two\n"}},
      "Replaces: one-pkg (<< 2.0)\nBreaks: inc-pkg (<< 1.0)\n");
  // Tasks run one at a time in this order: needy finds inc installed, two finds one.
  queue({install_task(1, "clash", "1.0"), install_task(2, "inc", "1.0"),
         install_task(3, "unmet", "1.0"), install_task(4, "hater", "1.0"),
         install_task(5, "one", "1.0"), install_task(6, "needy", "1.0"),
         install_task(7, "two", "1.0")});
  start_daemon();
  expect_final(1, -1, "File conflict with system package diffutils: " + top + "/usr/bin/diff");
  EXPECT_EQ(read_file(top + "/usr/bin/diff"), "the node's diff\n");
  expect_final(2, 1);
  expect_final(3, -1, "Unmet dependency: libbar (>= 2) | removed");
  expect_final(4, -1, "Conflicts with diffutils 1:3.8-4");
  expect_final(5, 1);
  // Met by a system package, by what one provides and by an app; a Replaces takes an app's file.
  expect_final(6, 1);
  expect_final(7, 1);
  EXPECT_EQ(read_file(top + "/usr/lib/shared.so"), "two\n");
  queue({uninstall_task(8, "one"), uninstall_task(9, "inc")});
  expect_final(8, 2);
  expect_final(9, 2);
  EXPECT_EQ(read_file(top + "/usr/lib/shared.so"), "two\n");
  EXPECT_TRUE(fs::is_directory(top + "/usr/include")) << "base-files lists it";
  EXPECT_TRUE(fs::is_directory(top + "/srv")) << "it was there before the install";
  EXPECT_FALSE(exists(top + "/usr/include/inc.h"));
  EXPECT_FALSE(exists(top + "/srv/inc.dat"));
  EXPECT_FALSE(exists(top + "/usr/share/inc")) << "the install created it";
  EXPECT_TRUE(fs::is_directory(top + "/usr/share"));
  EXPECT_EQ(read_file(top + "/usr/bin/diff"), "the node's diff\n");
  // The replaced file is two's alone: its removal takes it.
  queue({uninstall_task(10, "two")});
  expect_final(10, 2);
  EXPECT_FALSE(exists(top + "/usr/lib/shared.so"));
  daemon.stop();
  EXPECT_THAT(log(), HasSubstr("paths of inc 1.0 kept: system packages list them"));
  EXPECT_THAT(log(), HasSubstr("1 paths of one 1.0 now belong to two 1.0, which replaces it"));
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

// A minimal Debian root made by mmdebstrap, twice: real packages of the distribution installed,
// upgraded and removed by the daemon at the root of one, by dpkg in the other. The trees must
// agree but for what the daemon keeps of its own and dpkg's bookkeeping.
class DebianRoot : public RealPackages {
 protected:
  // The tarball of a minbase root, made once into the build directory; "" after a skip.
  static std::string minbase(std::string *why) {
    const std::string cache = std::string(KIVO_BINARY_DIR) + "/debian-root";
    const std::string tarball = cache + "/minbase.tar";
    if (fs::exists(tarball)) {
      return tarball;
    }
    fs::create_directories(cache);
    int status = -1;
    *why = run_command(
        "command -v mmdebstrap >/dev/null || { echo mmdebstrap is not installed; "
        "exit 1; }; timeout 600 mmdebstrap --quiet --variant=minbase --format=tar bookworm " +
            tarball + ".part 2>&1 && mv " + tarball + ".part " + tarball,
        &status);
    return status == 0 ? tarball : "";
  }
  // The packages NAMES fetched by apt-get download into the build directory's cache, by name.
  static std::map<std::string, std::string> fetched(const std::vector<std::string> &names,
                                                    std::string *why) {
    const std::string cache = std::string(KIVO_BINARY_DIR) + "/debian-packages";
    fs::create_directories(cache);
    auto find = [&](const std::string &name) -> std::string {
      for (const auto &e : fs::directory_iterator(cache)) {
        const std::string file = e.path().filename().string();
        if (file.starts_with(name + "_") && file.ends_with(".deb")) {
          return e.path().string();
        }
      }
      return "";
    };
    std::map<std::string, std::string> debs;
    for (const auto &name : names) {
      if (find(name).empty()) {
        int status = -1;
        *why = run_command("cd " + cache + " && timeout 120 apt-get download " + name + " 2>&1",
                           &status);
      }
      if (find(name).empty()) {
        return {};
      }
      debs[name] = find(name);
    }
    return debs;
  }
  // Every entry under TOP but the subtrees SKIP names: relative name -> type, mode, owner and
  // content digest or link target.
  static std::map<std::string, std::string> snapshot(const std::string &top,
                                                     const std::vector<std::string> &skip) {
    std::map<std::string, std::string> out;
    int status = -1;
    std::string prune;
    for (const auto &s : skip) {
      prune += " -path ./" + s + " -prune -o";
    }
    const std::string listing =
        run_command("cd " + top + " && find ." + prune +
                        " -printf '%p %y %m %U:%G %l\\n' -type f -exec sha256sum {} + 2>/dev/null",
                    &status);
    std::istringstream in(listing);
    std::string line;
    std::map<std::string, std::string> sums;
    while (std::getline(in, line)) {
      if (line.size() > 66 && line[64] == ' ' && line[65] == ' ') {
        sums[line.substr(66)] = line.substr(0, 12);
        continue;
      }
      const size_t space = line.find(' ');
      out[line.substr(0, space)] = line.substr(space + 1);
    }
    for (auto &[name, what] : out) {
      if (const auto it = sums.find(name); it != sums.end()) {
        what += " " + it->second;
      }
    }
    return out;
  }
  // The differences between the daemon's tree A and dpkg's B, one line each.
  static std::vector<std::string> differences(const std::map<std::string, std::string> &a,
                                              const std::map<std::string, std::string> &b) {
    std::vector<std::string> lines;
    for (const auto &[name, what] : a) {
      const auto it = b.find(name);
      if (it == b.end()) {
        lines.push_back("only the daemon's: " + name + " " + what);
      } else if (it->second != what) {
        lines.push_back("differs: " + name + " daemon " + what + ", dpkg " + it->second);
      }
    }
    for (const auto &[name, what] : b) {
      if (a.count(name) == 0) {
        lines.push_back("only dpkg's: " + name + " " + what);
      }
    }
    return lines;
  }
};

TEST_F(DebianRoot, PackagesOfTheDistributionLeaveWhatDpkgLeaves) {
  std::string why;
  const std::string tarball = minbase(&why);
  if (tarball.empty()) {
    GTEST_SKIP() << "no minimal Debian root (mmdebstrap --variant=minbase bookworm): " << why;
  }
  // libproc2-0's version has an epoch: apt-get download names its file "..._2%3a...".
  const std::vector<std::string> names = {"libonig5", "libjq1",       "jq",   "libpsl5",
                                          "wget",     "libncursesw6", "nano", "libproc2-0"};
  const auto debs = fetched(names, &why);
  if (debs.empty()) {
    GTEST_SKIP() << "the Debian packages cannot be fetched (apt-get download): " << why;
  }
  const std::string mine = root();
  const std::string theirs = dir / "dpkg-root";
  fs::create_directories(mine);
  fs::create_directories(theirs);
  must("tar -C " + mine + " -xf " + tarball + " && tar -C " + theirs + " -xf " + tarball);
  // A version 2 of wget whose wgetrc the packager changed, as an upgrade brings.
  const std::string stage = dir / "wget2";
  const std::string version = "1.21.3-1+deb12u1+kivo2";
  must("dpkg-deb -R " + debs.at("wget") + " " + stage + " && sed -i 's/^Version: .*/Version: " +
       version + "/' " + stage + "/DEBIAN/control && echo '# packager' >> " + stage +
       "/etc/wgetrc && dpkg-deb --root-owner-group -b " + stage + " " + (dir / "wget2.deb"));
  // The builder takes what a deb says of itself: its architecture, and paths from the root.
  must("python3 " + std::string(KIVO_SOURCE_DIR) + "/tools/kivo_pack.py manifest --app jq " +
       "--version 1 --repo " + (dir / "own") + " " + debs.at("jq"));
  const std::string own = read_file(dir / "own/packages/jq/1/kpkg_config.json");
  EXPECT_THAT(own, HasSubstr("\"installation_path\": \"/\""));
  std::string arch = run_command("dpkg-deb -f " + debs.at("jq") + " Architecture");
  arch.erase(arch.find_last_not_of('\n') + 1);
  EXPECT_THAT(own, HasSubstr("\"architecture\": \"" + arch + "\""));
  for (const auto &name : names) {
    manifest(name, "1", debs.at(name), mine);
  }
  manifest("wget", "2", dir / "wget2.deb", mine);
  // wget first: what it needs is not there yet.
  queue({install_task(1, "wget", "1")});
  start_daemon();
  expect_final(1, -1, "Unmet dependency: libpsl5 (>= 0.16.0)");
  queue({install_task(2, "libonig5", "1"), install_task(3, "libjq1", "1"),
         install_task(4, "jq", "1"), install_task(5, "libpsl5", "1"),
         install_task(13, "libncursesw6", "1"), install_task(14, "nano", "1"),
         install_task(17, "libproc2-0", "1")});
  for (int id : {2, 3, 4, 5, 13, 14, 17}) {
    expect_final(id, 1);
  }
  queue({install_task(6, "wget", "1")});
  expect_final(6, 1);
  const std::string dpkg = "dpkg --root=" + theirs + " --force-confold ";
  must(dpkg + "-i " + debs.at("libonig5") + " " + debs.at("libjq1") + " " + debs.at("jq") + " " +
       debs.at("libpsl5") + " " + debs.at("wget") + " " + debs.at("libncursesw6") + " " +
       debs.at("nano") + " " + debs.at("libproc2-0"));
  // The daemon's own settings and store, and dpkg's records, are each side's own.
  const std::vector<std::string> skip = {"etc/kivo", "var/lib/dpkg", "var/log",
                                         "var/cache/ldconfig", "tmp"};
  EXPECT_THAT(differences(snapshot(mine, skip), snapshot(theirs, skip)), ::testing::IsEmpty())
      << "after the install";
  EXPECT_EQ(run_command("chroot " + mine + " /usr/bin/jq -n 1+1 2>&1", nullptr), "2\n");
  // The operator edits wgetrc, then the upgrade: both changed, the operator's stays.
  for (const auto &top : {mine, theirs}) {
    write_file(top + "/etc/wgetrc", read_file(top + "/etc/wgetrc") + "# operator\n");
  }
  queue({install_task(7, "wget", "2")});
  expect_final(7, 1);
  must(dpkg + "-i " + (dir / "wget2.deb"));
  EXPECT_THAT(differences(snapshot(mine, skip), snapshot(theirs, skip)), ::testing::IsEmpty())
      << "after the upgrade";
  queue({uninstall_task(8, "wget"), uninstall_task(9, "jq"), uninstall_task(10, "libjq1"),
         uninstall_task(11, "libonig5"), uninstall_task(12, "libpsl5"), uninstall_task(15, "nano"),
         uninstall_task(16, "libncursesw6"), uninstall_task(18, "libproc2-0")});
  for (int id : {8, 9, 10, 11, 12, 15, 16, 18}) {
    expect_final(id, 2);
  }
  must(dpkg + "-r wget jq libjq1 libonig5 libpsl5 nano libncursesw6 libproc2-0");
  // The conffile the operator never changed goes with the uninstall (dpkg keeps it until a purge);
  // the changed wgetrc stays on both sides.
  EXPECT_THAT(differences(snapshot(mine, skip), snapshot(theirs, skip)),
              ::testing::ElementsAre(::testing::StartsWith("only dpkg's: ./etc/nanorc f ")))
      << "after the removal";
}

// A self-update on trial. The daemon runs from its installed path, root()/usr/sbin/kivo_updater (a
// copy of the built program, version 645), and is started and restarted only through stand-ins
// for the service manager, first on PATH: systemctl restarts the daemon from the installed path
// as a service with Restart=always would (each start preceded by the ExecStartPre of the unit's
// drop-ins), and systemd-run runs a timer's command after its delay. Everything they start lives
// in one private /tmp, entered by a keeper process.
class SelfUpdate : public TaskExec {
 protected:
  void SetUp() override {
    TaskExec::SetUp();
    if (IsSkipped()) {
      return;
    }
    fs::create_directories(root() + "/usr/sbin");
    fs::copy_file(kUpdaterProgram, installed());
    fs::create_directories(root() + "/opt/good");
    fs::copy_file(kUpdaterProgram, root() + "/opt/good/kivo_updater");
    const std::string bin = dir / "bin";
    fs::create_directories(bin);
    const std::string d = dir / "sm";
    fs::create_directories(d);
    std::string args;
    for (const char *a : {"--install_path", "ROOT", "--node_id", kNode, "--check_update_time", "1",
                          "--reporte_task_time", "1", "--task_period", "1", "--retry_scale", "0.1",
                          "--self_update_confirm", "CONFIRM"}) {
      args += std::string(" ") + a;
    }
    args.replace(args.find("ROOT"), 4, root());
    args.replace(args.find("CONFIRM"), 7, "$(cat " + d + "/confirm)");
    write_file(d + "/confirm", "60");
    // The service: each start runs the drop-in's ExecStartPre, then the installed program; an
    // exit is followed by the next start a second later.
    write_file(
        bin + "/systemctl",
        "#!/bin/sh\nD=" + d + "\necho \"$*\" >> $D/calls\n[ \"$1\" = restart ] || exit 0\n" +
            "n=$(( $(cat $D/restarts 2>/dev/null || echo 0) + 1 )); echo $n > $D/restarts\n" +
            "if [ \"$(cat $D/hold 2>/dev/null)\" = \"$n\" ]; then echo $$ > $D/held; " +
            "while [ -e $D/hold ]; do sleep 0.1; done; fi\n" +
            "for f in service daemon; do pid=$(cat $D/$f.pid 2>/dev/null) || continue\n" +
            "  kill -TERM $pid 2>/dev/null\n" +
            "  while [ -e /proc/$pid ] && ! grep -q '^State:.*Z' /proc/$pid/status; do " +
            "sleep 0.1; done\ndone\n" + "( while :; do\n" +
            "  pre=$(sed -n 's/^ExecStartPre=-//p' " + root() +
            "/etc/systemd/system/kivo_updater.service.d/*.conf 2>/dev/null)\n" +
            "  [ -z \"$pre\" ] || eval \"$pre\" >> $D/pre.out 2>&1\n  " + installed() + args +
            " >> $D/daemon.out 2>&1 < /dev/null &\n  echo $! > $D/daemon.pid; wait $!\n" +
            "  sleep 1\ndone ) &\necho $! > $D/service.pid\n");
    write_file(
        bin + "/systemd-run",
        "#!/bin/sh\nD=" + d + "\necho \"$*\" >> $D/runs\n" +
            "if [ -e $D/hold-run ]; then echo $$ > $D/held; while :; do sleep 0.1; done; fi\n" +
            "delay=0\nwhile [ $# -gt 0 ]; do case \"$1\" in --on-active=*) " +
            "delay=${1#--on-active=};; --*) ;; *) break;; esac; shift; done\n" +
            "( sleep \"$delay\"; exec \"$@\" ) >> $D/timer.out 2>&1 < /dev/null &\n" +
            "echo $! >> $D/timers\n");
    for (const char *tool : {"/systemctl", "/systemd-run"}) {
      ASSERT_EQ(chmod((bin + tool).c_str(), 0755), 0);
    }
    setenv("PATH", (bin + ":" + getenv("PATH")).c_str(), 1);
    original = read_file(installed());
  }

  void TearDown() override {
    // The service loop first, so that nothing starts the daemon again.
    kill_ours("service.pid", SIGKILL);
    if (exists(dir / "sm/hold") || exists(dir / "sm/hold-run")) {
      kill_ours("held", SIGKILL);
    }
    std::istringstream timers(read_file(dir / "sm/timers"));
    for (std::string pid; timers >> pid;) {
      kill_pid_if_ours(pid, SIGKILL);
    }
    if (const std::string pid = read_file(dir / "sm/daemon.pid"); kill_pid_if_ours(pid, SIGTERM)) {
      wait_until(
          [&] {
            return !exists("/proc/" + pid) ||
                   read_file("/proc/" + pid + "/status").find("State:\tZ") != std::string::npos;
          },
          kDaemonDeadline);
    }
    if (keeper) {
      keeper->signal(SIGKILL);
      (void)keeper->wait(kDaemonDeadline);
    }
    for (const char *console : {"daemon.out", "pre.out", "timer.out"}) {
      EXPECT_EQ(sanitizer_report(read_file(dir / ("sm/" + std::string(console)))), "") << console;
    }
    TaskExec::TearDown();
  }

  // Sends SIG to the process PID when it is one of this test's (its command line names the
  // test's directory): a pid written long ago may belong to another process by now.
  bool kill_pid_if_ours(const std::string &pid, int sig) const {
    if (pid.empty() || pid.find_first_not_of("0123456789\n") != std::string::npos ||
        read_file("/proc/" + pid.substr(0, pid.find('\n')) + "/cmdline").find(dir.path()) ==
            std::string::npos) {
      return false;
    }
    return kill(std::stoi(pid), sig) == 0;
  }
  void kill_ours(const std::string &file, int sig) const {
    (void)kill_pid_if_ours(read_file(dir / ("sm/" + file)), sig);
  }

  std::string installed() const { return root() + "/usr/sbin/kivo_updater"; }

  // The package of the main app at VERSION whose program is the shell script SCRIPT.
  void pack_main(const std::string &version, const std::string &script) {
    pack({"KIVO_X64_LINUX", version, "kpkg", {{"usr/sbin/kivo_updater", script, 0755}}, {}, {}});
  }
  std::string good() const {
    return "#!/bin/sh\nexec " + root() + "/opt/good/kivo_updater \"$@\"\n";
  }

  // Starts the service (the first start, as the boot does) inside the keeper's /tmp.
  void boot() {
    if (!keeper) {
      tmp = std::make_unique<PrivateTmp>(dir.path());
      const PrivateTmp *ns = tmp.get();
      keeper = std::make_unique<ChildProcess>(
          std::vector<std::string>{"/bin/sh", "-c", "exec sleep 100000"}, out(),
          [ns] { return ns->enter(); }, "keeper-");
      ASSERT_TRUE(keeper->started());
    }
    const JoinNamespace join(keeper->pid(), false);
    ChildProcess start(
        {"/bin/sh", (dir / "bin/systemctl"), "restart", "tarnis.service"}, out(),
        [&join] { return join.enter(); }, "boot-");
    ASSERT_TRUE(start.wait(kDaemonDeadline).has_value());
  }

  // Kills the daemon and the held stand-in (the power goes).
  void power_loss() {
    for (const char *f : {"service.pid", "held", "daemon.pid"}) {
      kill_ours(f, SIGKILL);
    }
    (void)unlink((dir / "sm/hold").c_str());
    (void)unlink((dir / "sm/hold-run").c_str());
    (void)unlink((dir / "sm/held").c_str());
  }

  std::unique_ptr<PrivateTmp> tmp;
  std::unique_ptr<ChildProcess> keeper;
  std::string original;
};

// A good new version confirms itself; a second task of the main app waits until then, then has
// its own trial.
TEST_F(SelfUpdate, AGoodVersionIsConfirmedAndASecondTaskWaitsForIt) {
  pack_main("646", good());
  pack_main("647", good());
  write_file(dir / "sm/hold", "2");  // the restart into the new version waits for the test
  queue({install_task(1, "KIVO_X64_LINUX", "646")});
  boot();
  ASSERT_TRUE(wait_until([&] { return exists(dir / "sm/held"); }, kDaemonDeadline)) << log();
  const client_result status =
      run_updater({"status", "--config_path", conf()}, out(), nullptr, "s-");
  EXPECT_THAT(status.out, HasSubstr("self-update: trial, 645 -> 646, task 1, deadline "))
      << status.out << status.err;
  // A second task of the main app, received while the trial is on, waits for its end.
  queue({install_task(2, "KIVO_X64_LINUX", "647")});
  ASSERT_TRUE(
      wait_until([&] { return read_file(conf("tasks.json")).find("647") != std::string::npos; },
                 kDaemonDeadline));
  std::this_thread::sleep_for(2s);  // two runs of the task processor
  const std::string tasks = read_file(conf("tasks.json"));
  EXPECT_THAT(tasks, ::testing::ContainsRegex(
                         "\"647\",\\s*\"action\": \"install\",\\s*\"status\": \"WAIT\""))
      << tasks;
  EXPECT_FALSE(exists(root() + "/opt/KIVO_X64_LINUX"));
  (void)unlink((dir / "sm/hold").c_str());
  expect_final(1, 1);
  expect_final(2, 1);
  EXPECT_THAT(log(), HasSubstr("self-update to 646 confirmed"));
  EXPECT_THAT(log(), HasSubstr("self-update to 647 confirmed"));
  EXPECT_EQ(read_file(installed()), good());
  EXPECT_FALSE(exists(conf("self_update.json")));
  EXPECT_FALSE(exists(root() + "/etc/systemd/system/kivo_updater.service.d/kivo_self_update.conf"));
}

// A new version that cannot confirm itself is replaced by the old one, however it fails.
TEST_F(SelfUpdate, ABrokenVersionIsReplacedByTheOldOne) {
  struct broken {
    const char *name;
    std::string script;
    std::string confirm;
    std::string reason;  // the start of REASON
  };
  const std::string real = root() + "/opt/good/kivo_updater";
  const broken cases[] = {
      {"cannot reach the server",
       "#!/bin/sh\nexport https_proxy=http://127.0.0.1:9\nexec " + real + " \"$@\"\n", "10",
       "update check failed: HTTP 0: "},
      {"exits at start", "#!/bin/sh\nexit 1\n", "60", "exited 3 times"},
      {"hangs before its first check", "#!/bin/sh\nwhile :; do sleep 1; done\n", "8",
       "no check within 8 s"},
  };
  int id = 0;
  for (const broken &c : cases) {
    SCOPED_TRACE(c.name);
    // A version of its own for each case: the store keeps what the last one fetched.
    const std::string version = std::to_string(646 + id);
    pack_main(version, c.script);
    write_file(dir / "sm/confirm", c.confirm);
    queue({install_task(++id, "KIVO_X64_LINUX", version)});
    const auto begun = std::chrono::steady_clock::now();
    boot();
    const auto [status, msg] = final_of(id);
    EXPECT_EQ(status, -1);
    EXPECT_THAT(msg, HasSubstr("Self-update to " + version + " not confirmed: " + c.reason)) << msg;
    EXPECT_THAT(msg, ::testing::EndsWith("; rolled back to 645"));
    EXPECT_LT(std::chrono::steady_clock::now() - begun,
              std::chrono::seconds(std::stoi(c.confirm) + 60));
    EXPECT_TRUE(read_file(installed()) == original) << "the old program is not back";
    EXPECT_FALSE(exists(conf("self_update.json")));
    power_loss();  // the next case starts afresh
  }
}

// The power goes at each moment of a trial; after the next boot the new version is confirmed or
// the old one is back, never neither.
TEST_F(SelfUpdate, APowerLossAtAnyMomentEndsWithOneVersion) {
  const std::string hangs = "#!/bin/sh\nwhile :; do sleep 1; done\n";
  const std::string unreachable = "#!/bin/sh\nexport https_proxy=http://127.0.0.1:9\nexec " +
                                  root() + "/opt/good/kivo_updater \"$@\"\n";
  struct moment {
    const char *name;
    // "run": the timer being armed; a number: that restart call; "": the new version up, its
    // check failed
    const char *hold;
    std::string script;
    std::string reason;  // the start of REASON; "" when the new version is confirmed
  };
  const moment moments[] = {
      {"record written, timer being armed", "run", good(), ""},
      {"before the restart into the new version", "2", good(), ""},
      {"new version up, its checks failing", "", unreachable, "update check failed: HTTP 0: "},
      {"old files back, before the restore's restart", "3", hangs, "no check within 5 s"},
  };
  int id = 0;
  for (const moment &m : moments) {
    SCOPED_TRACE(m.name);
    const std::string version = std::to_string(646 + id);
    // The old program back in place, by rename: the last one may still be ending.
    fs::copy_file(kUpdaterProgram, installed() + ".new", fs::copy_options::overwrite_existing);
    fs::rename(installed() + ".new", installed());
    pack_main(version, m.script);
    write_file(dir / "sm/confirm", m.reason.empty() ? "60" : "5");
    write_file(dir / "sm/restarts", "0");
    if (*m.hold != '\0') {
      write_file(dir / (std::string("sm/") + (std::string(m.hold) == "run" ? "hold-run" : "hold")),
                 m.hold);
    }
    queue({install_task(++id, "KIVO_X64_LINUX", version)});
    boot();
    ASSERT_TRUE(wait_until(
        [&] {
          return *m.hold != '\0'
                     ? exists(dir / "sm/held")
                     : read_file(conf("self_update.json")).find("update check failed") !=
                           std::string::npos;
        },
        kDaemonDeadline * 2))
        << log();
    EXPECT_TRUE(exists(conf("self_update.json")));
    power_loss();
    boot();
    const auto [status, msg] = final_of(id);
    if (m.reason.empty()) {
      EXPECT_EQ(status, 1) << msg;
      EXPECT_EQ(read_file(installed()), m.script);
    } else {
      EXPECT_EQ(status, -1);
      EXPECT_THAT(msg, HasSubstr("Self-update to " + version + " not confirmed: " + m.reason));
      EXPECT_THAT(msg, ::testing::EndsWith("; rolled back to 645"));
      EXPECT_TRUE(read_file(installed()) == original) << "the old program is not back";
    }
    EXPECT_FALSE(exists(conf("self_update.json")));
    power_loss();
  }
}

}  // namespace
}  // namespace kivo::test
