#include <gtest/gtest.h>

#include "sys/platform_description.h"

namespace mk::platform {
namespace {

TEST(PlatformDescription, NamesTheDistributionTheKernelAndTheArchitecture) {
  struct Case {
    const char* what;
    SystemFacts facts;
    const char* description;
  } cases[] = {
      {"Debian, PRETTY_NAME first",
       {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n",
        "Linux", "6.1.0-18-amd64", "x86_64"},
       "Debian GNU/Linux 12, Linux 6.1.0 (x86_64)"},
      {"single quotes and a bare version", {"NAME='Ubuntu'\nVERSION_ID=22.04\n", "Linux", "5.15.0-91-generic", "aarch64"},
       "Ubuntu 22.04, Linux 5.15.0 (aarch64)"},
      {"no version", {"# rolling\nNAME=\"Arch Linux\"\nBUILD_ID=rolling\n", "Linux", "6.7.4-arch1-1", "x86_64"},
       "Arch Linux, Linux 6.7.4 (x86_64)"},
      {"only a pretty name, with escapes", {"PRETTY_NAME=\"My \\\"Own\\\" \\$OS\"\n", "Linux", "6.1.0", "riscv64"},
       "My \"Own\" $OS, Linux 6.1.0 (riscv64)"},
      {"no os-release, a two-part release", {"", "Linux", "6.8", "x86_64"}, "Linux 6.8.0 (x86_64)"},
      {"a release that is no number", {"NAME=Gentoo\n", "Linux", "custom", "ppc64le"}, "Gentoo, Linux 0.0.0 (ppc64le)"},
  };
  for (const auto& c : cases) EXPECT_EQ(systemDescription(c.facts), c.description) << c.what;
}

TEST(PlatformDescription, OfThisMachineIsLinuxWithItsArchitecture) {
  const SystemFacts facts = currentSystemFacts();
  ASSERT_FALSE(facts.machine.empty());
  const std::string d = systemDescription();
  EXPECT_NE(d.find("Linux " + kernelVersionText(facts.kernelRelease)), std::string::npos) << d;
  EXPECT_TRUE(d.ends_with(" (" + facts.machine + ")")) << d;
}

}  // namespace
}  // namespace mk::platform
