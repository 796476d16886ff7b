// The registry through the platform calls: service matching and opening,
// the battery service's properties and the power sources, with their faults.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>

#include "iokit/iokit.h"
#include "sim/testing/machine_testing.h"

namespace sim {
namespace {

using test::MachineTest;
using test::SmcUserClient;

// setFault returns an error text, empty when the fault is accepted, so ASSERT_EQ ends the test
// before a refused fault could make the next check meaningless. Clearing between groups keeps an
// earlier fault from hiding a later one.
TEST_F(MachineTest, ServiceFaults) {
  ASSERT_EQ(m().setFault("no-smc-service"), "");
  EXPECT_EQ(SmcUserClient().status, kIOReturnNotFound);
  m().clearFaults();

  ASSERT_EQ(m().setFault("open-refused"), "");
  EXPECT_EQ(SmcUserClient().status, kIOReturnNotPrivileged);
  // Set again without clearing: the value given now replaces the default refusal code.
  ASSERT_EQ(m().setFault("open-refused", "0xe00002c5"), "");
  EXPECT_EQ(SmcUserClient().status, static_cast<kern_return_t>(0xe00002c5));
  m().clearFaults();

  ASSERT_EQ(m().setFault("no-battery-service"), "");
  EXPECT_EQ(IOServiceGetMatchingService(0, IOServiceMatching("AppleSmartBattery")), 0u);
  m().clearFaults();
  EXPECT_EQ(m().outstandingObjects(), 0);
}

// Reads the battery's properties; `status` receives the copy's status.
std::optional<PropertyDictionary> batteryProperties(kern_return_t* status) {
  io_service_t battery =
      IOServiceGetMatchingService(kIOMainPortDefault, IOServiceMatching("AppleSmartBattery"));
  // A non-null start shows that the call itself stores null when it has no object: were the
  // pointer left alone, the null test below would not return.
  CFTypeRef props = reinterpret_cast<CFTypeRef>(1);
  *status = IORegistryEntryCreateCFProperties(battery, &props, kCFAllocatorDefault, 0);
  IOObjectRelease(battery);
  if (props == nullptr) return std::nullopt;
  std::optional<PropertyDictionary> d;
  // Copied out before the release ends this function's hold on the object. A value that is no
  // dictionary also comes back as nothing.
  if (const auto* p = std::get_if<PropertyDictionary>(&props->value)) d = *p;
  CFRelease(props);
  return d;
}

TEST_F(MachineTest, BatteryPropertyFaults) {
  kern_return_t status = -1;
  auto d = batteryProperties(&status);
  ASSERT_TRUE(d);
  EXPECT_TRUE(std::holds_alternative<bool>(d->entries.at("IsCharging").value));
  EXPECT_TRUE(std::holds_alternative<bool>(d->entries.at("ExternalConnected").value));

  ASSERT_EQ(m().setFault("properties-fail"), "");
  EXPECT_FALSE(batteryProperties(&status));
  EXPECT_EQ(status, kIOReturnError);
  m().clearFaults();

  ASSERT_EQ(m().setFault("properties-null"), "");
  EXPECT_FALSE(batteryProperties(&status)) << "success without an object";
  EXPECT_EQ(status, 0);
  m().clearFaults();

  ASSERT_EQ(m().setFault("properties-non-text-keys"), "");
  EXPECT_TRUE(batteryProperties(&status)->nonTextKeys);
  m().clearFaults();

  // Both faults act on one dictionary: IsCharging is erased, and ExternalConnected turns from a
  // bool into the text Yes or No.
  ASSERT_EQ(m().setFault("property-missing", "IsCharging"), "");
  ASSERT_EQ(m().setFault("property-type", "ExternalConnected"), "");
  d = batteryProperties(&status);
  EXPECT_EQ(d->entries.count("IsCharging"), 0u);
  EXPECT_TRUE(std::holds_alternative<std::string>(d->entries.at("ExternalConnected").value));
  EXPECT_EQ(m().outstandingObjects(), 0);
}

// The first power source's description, as the hardware layer finds it.
struct Source {
  // Kept apart from count, so that an empty array (true, 0) differs from a list of the wrong kind
  // (false, 0).
  bool list = false;  // the list is an array
  size_t count = 0;
  std::optional<PropertyDictionary> description;
};

Source firstSource() {
  Source s;
  CFTypeRef blob = IOPSCopyPowerSourcesInfo();
  if (blob == nullptr) return s;
  CFTypeRef list = IOPSCopyPowerSourcesList(blob);
  if (list != nullptr) {
    if (const auto* a = std::get_if<PropertyArray>(&list->value)) {
      s.list = true;
      s.count = a->size();
      if (!a->empty()) {
        // The description is borrowed under the Get rule, so it is not released here and is copied
        // while blob is still held. The name passed points into list, which must therefore outlive
        // this call.
        CFTypeRef d = IOPSGetPowerSourceDescription(blob, &a->front());
        if (d != nullptr) {
          if (const auto* dict = std::get_if<PropertyDictionary>(&d->value)) s.description = *dict;
        }
      }
    }
    CFRelease(list);
  }
  CFRelease(blob);
  return s;
}

// Needs a description to be present; a missing key or a value that is no integer throws and fails
// the test.
int64_t entry(const Source& s, const char* name) {
  return std::get<int64_t>(s.description->entries.at(name).value);
}

TEST_F(MachineTest, PowerSourceFaults) {
  Source s = firstSource();
  ASSERT_TRUE(s.description);
  EXPECT_EQ(entry(s, "Current Capacity"), 70);
  EXPECT_EQ(entry(s, "Max Capacity"), 100);

  ASSERT_EQ(m().setFault("capacity", "1/200"), "");
  s = firstSource();
  EXPECT_EQ(entry(s, "Current Capacity"), 1);
  EXPECT_EQ(entry(s, "Max Capacity"), 200);
  // With no slash the number becomes the current capacity, and a negative one reaches the
  // description unchanged.
  ASSERT_EQ(m().setFault("capacity", "-3"), "");
  EXPECT_EQ(entry(firstSource(), "Current Capacity"), -3);
  m().clearFaults();

  ASSERT_EQ(m().setFault("power-list-empty"), "");
  s = firstSource();
  EXPECT_TRUE(s.list);
  EXPECT_EQ(s.count, 0u);
  m().clearFaults();

  ASSERT_EQ(m().setFault("power-list-type"), "");
  // The list is now a plain string, so the array lookup fails and list stays false.
  EXPECT_FALSE(firstSource().list);
  m().clearFaults();

  ASSERT_EQ(m().setFault("description-type"), "");
  EXPECT_FALSE(firstSource().description);
  m().clearFaults();

  ASSERT_EQ(m().setFault("property-missing", "Max Capacity"), "");
  EXPECT_EQ(firstSource().description->entries.count("Max Capacity"), 0u);
  m().clearFaults();

  ASSERT_EQ(m().setFault("power-info-missing"), "");
  // Null means there is nothing to release here, so the count below must be 0; it also covers the
  // releases in the firstSource calls above.
  EXPECT_EQ(IOPSCopyPowerSourcesInfo(), nullptr);
  EXPECT_EQ(m().outstandingObjects(), 0);
}

}  // namespace
}  // namespace sim
