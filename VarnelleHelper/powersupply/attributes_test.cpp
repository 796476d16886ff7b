// SysfsAttributes on a directory of the test's own, laid out as the kernel
// lays out /sys/class/power_supply: supplies as links to directories
// elsewhere, attributes as files of one line.

#include "powersupply/attributes.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace varnelle {
namespace {

// Creates the file or empties an existing one. Unlike the class under test it may create
// attributes, so a test lays out its tree with it.
void put(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

std::string contentOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// /sys/class/power_supply/BAT0 -> ../../devices/…/BAT0, as on a real system.
struct LinkedTree {
  // The member dir is already built when this body runs. Parents are made before their children,
  // and the link's target is relative to class/, where the link lies, so it resolves to
  // class/../devices/BAT0.
  LinkedTree() {
    ::mkdir(dir.file("devices").c_str(), 0755);
    ::mkdir(dir.file("devices/BAT0").c_str(), 0755);
    ::mkdir(dir.file("class").c_str(), 0755);
    EXPECT_EQ(::symlink("../devices/BAT0", dir.file("class/BAT0").c_str()), 0);
    put(dir.file("devices/BAT0/charge_behaviour"), "[auto] inhibit-charge force-discharge\n");
  }
  std::string root() const { return dir.file("class"); }
  std::string device(const std::string& name) const { return dir.file("devices/BAT0/" + name); }

  support::TempDir dir;
};

TEST(SysfsAttributesTest, ReadsThroughTheSupplysLinkAndDropsTheLineEnd) {
  LinkedTree tree;
  SysfsAttributes attributes(tree.root());
  const AttributeText value = attributes.read("BAT0", "charge_behaviour");
  EXPECT_EQ(value.error, 0);
  EXPECT_EQ(value.text, "[auto] inhibit-charge force-discharge");

  // A missing attribute and a missing supply give the same error, so a caller cannot tell the two
  // apart by ENOENT alone.
  EXPECT_EQ(attributes.read("BAT0", "capacity").error, ENOENT);
  EXPECT_EQ(attributes.read("BAT1", "capacity").error, ENOENT);
}

TEST(SysfsAttributesTest, RefusesAnAttributeThatIsALink) {
  LinkedTree tree;
  put(tree.dir.file("elsewhere"), "auto\n");
  // The link's target exists and is readable, so ELOOP can come only from the refusal to follow
  // it. BAT0 is a link as well, but O_NOFOLLOW concerns the last path component alone.
  ASSERT_EQ(::symlink(tree.dir.file("elsewhere").c_str(), tree.device("status").c_str()), 0);
  SysfsAttributes attributes(tree.root());

  EXPECT_EQ(attributes.read("BAT0", "status").error, ELOOP);
  EXPECT_EQ(attributes.write("BAT0", "status", "force-discharge"), ELOOP);
  // The write opens with O_TRUNC; the untouched content shows that the open failed before it could
  // empty the target.
  EXPECT_EQ(contentOf(tree.dir.file("elsewhere")), "auto\n");
}

TEST(SysfsAttributesTest, RefusesMoreThanOnePage) {
  LinkedTree tree;
  // The two sides of the limit: 4097 bytes are one too many, 4096 still pass whole. The sevens end
  // in no white space, so nothing is trimmed from the count.
  put(tree.device("status"), std::string(4097, 'x'));
  put(tree.device("capacity"), std::string(4096, '7'));
  SysfsAttributes attributes(tree.root());
  EXPECT_EQ(attributes.read("BAT0", "status").error, EFBIG);
  EXPECT_EQ(attributes.read("BAT0", "capacity").text.size(), 4096u);
}

TEST(SysfsAttributesTest, WriteReplacesTheWholeValueWithTheBareWord) {
  LinkedTree tree;
  SysfsAttributes attributes(tree.root());
  ASSERT_EQ(attributes.write("BAT0", "charge_behaviour", "force-discharge"), 0);
  // No line feed is added: the file holds the 15 bytes of the word and nothing else.
  EXPECT_EQ(contentOf(tree.device("charge_behaviour")), "force-discharge");
  // Shorter than the value before: no tail of it may stay behind.
  ASSERT_EQ(attributes.write("BAT0", "charge_behaviour", "auto"), 0);
  EXPECT_EQ(contentOf(tree.device("charge_behaviour")), "auto");
}

TEST(SysfsAttributesTest, WriteNeverCreatesAnAttribute) {
  LinkedTree tree;
  SysfsAttributes attributes(tree.root());
  // The write opens without O_CREAT, so a threshold the driver does not offer is reported as
  // ENOENT and does not become a plain file that later reads would take for support.
  EXPECT_EQ(attributes.write("BAT0", "charge_control_end_threshold", "80"), ENOENT);
  EXPECT_NE(::access(tree.device("charge_control_end_threshold").c_str(), F_OK), 0);
}

TEST(SysfsAttributesTest, ListsTheSuppliesInNameOrder) {
  LinkedTree tree;
  ::mkdir(tree.dir.file("class/AC").c_str(), 0755);
  ::mkdir(tree.dir.file("class/hid-1-battery").c_str(), 0755);
  // A real directory and a link count alike as supplies. The order is by byte value, so capitals
  // come before small letters: "AC", "BAT0", then "hid-1-battery".
  SysfsAttributes attributes(tree.root());
  std::vector<std::string> names;
  ASSERT_EQ(attributes.list(&names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"AC", "BAT0", "hid-1-battery"}));

  SysfsAttributes none(tree.dir.file("missing"));
  // names still holds the three supplies from the listing above; a failed listing must clear them,
  // or a caller would go on with supplies of another root.
  EXPECT_EQ(none.list(&names), ENOENT);
  EXPECT_TRUE(names.empty());
}

TEST(SysfsAttributesTest, LinkNameIsTheTargetsLastComponent) {
  LinkedTree tree;
  ::mkdir(tree.device("device").c_str(), 0755);
  // The target does not exist under the test directory. That is enough, because linkName reads the
  // link's own text and never follows it.
  ASSERT_EQ(::symlink("../../../bus/acpi/drivers/battery", tree.device("device/driver").c_str()),
            0);
  SysfsAttributes attributes(tree.root());
  EXPECT_EQ(attributes.linkName("BAT0", "device/driver"), "battery");
  EXPECT_EQ(attributes.linkName("BAT0", "device/missing"), "");
  // charge_behaviour exists but is a regular file, so readlink fails on it and the answer is
  // empty, as for a missing link.
  EXPECT_EQ(attributes.linkName("BAT0", "charge_behaviour"), "");
}

// extensions/ holds one link per extension, named after it.
TEST(SysfsAttributesTest, EntriesListADirectoryOfTheSupplyInNameOrder) {
  LinkedTree tree;
  ::mkdir(tree.device("extensions").c_str(), 0755);
  SysfsAttributes attributes(tree.root());
  // The stale entry shows that an empty directory replaces the list instead of leaving or
  // extending it.
  std::vector<std::string> names = {"stale"};
  ASSERT_EQ(attributes.entries("BAT0", "extensions", &names), 0);
  EXPECT_TRUE(names.empty());
  // Made in reverse name order, so the expected order below does not merely repeat the order of
  // creation. Both links dangle, which does not matter to a listing of names.
  for (const char* name : {"test_power", "cros-charge-control"}) {
    ASSERT_EQ(::symlink("../../platform", tree.device(std::string("extensions/") + name).c_str()),
              0);
  }
  ASSERT_EQ(attributes.entries("BAT0", "extensions", &names), 0);
  EXPECT_EQ(names, (std::vector<std::string>{"cros-charge-control", "test_power"}));
  EXPECT_EQ(attributes.entries("BAT0", "missing", &names), ENOENT);
  EXPECT_TRUE(names.empty());
}

}  // namespace
}  // namespace varnelle
