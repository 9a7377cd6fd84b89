// Conffiles are set aside and settled by name in their directory beneath the installation path:
// a link there that leads out of it carries no move and no removal out.
#include "kivo_conffiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "state_fixture.h"
#include "test_support.h"

namespace kivo::test {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class ConffilesTest : public StateTest {
 protected:
  void SetUp() override {
    StateTest::SetUp();
    auto p = std::make_unique<kivo_package>();
    p->app_name = "web";
    p->version = "1.0";
    p->package_type = KIVO_PACKAGE_TYPE_DEB;
    p->installation_path = install;
    package = p.get();
    ASSERT_EQ(kivo_package_add(std::move(p), true), 0);
    ASSERT_TRUE(fs::create_directories(store() + "/web/1.0/control"));
    write_file(store() + "/web/1.0/control/conffiles", "/etc/app.conf\n");
    ASSERT_TRUE(fs::create_directories(outside));
    write_file(outside + "/app.conf", "outside");
    write_file(outside + "/app.conf.kivo-conffile", "outside aside");
  }

  const std::string install = dir / "install";
  const std::string outside = dir / "outside";
  kivo_package *package = nullptr;
};

TEST_F(ConffilesTest, ALinkOutOfTheInstallationPathCarriesNothingOut) {
  ASSERT_EQ(symlink(outside.c_str(), (install + "/etc").c_str()), 0);
  kivo_conffiles_before_unpack(*package);
  kivo_conffiles_after_unpack(*package, package);
  EXPECT_EQ(read_file(outside + "/app.conf"), "outside");
  EXPECT_EQ(read_file(outside + "/app.conf.kivo-conffile"), "outside aside");
  EXPECT_FALSE(exists(outside + "/app.conf.dpkg-dist"));
  EXPECT_THAT(take_log(), HasSubstr("the path leads through a link out of"));

  // Inside, the operator's file is set aside and, changed, kept beside the shipped one.
  ASSERT_EQ(unlink((install + "/etc").c_str()), 0);
  ASSERT_TRUE(fs::create_directories(install + "/etc"));
  write_file(install + "/etc/app.conf", "operator");
  kivo_conffiles_before_unpack(*package);
  EXPECT_EQ(read_file(install + "/etc/app.conf.kivo-conffile"), "operator");
  write_file(install + "/etc/app.conf", "shipped");
  kivo_conffiles_after_unpack(*package, nullptr);
  EXPECT_EQ(read_file(install + "/etc/app.conf"), "operator");
  EXPECT_EQ(read_file(install + "/etc/app.conf.dpkg-dist"), "shipped");
}

}  // namespace
}  // namespace kivo::test
