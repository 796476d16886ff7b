// Attributes: how the power-supply backend reaches the kernel's power-supply
// class, one attribute at a time. SysfsAttributes is the real one, over a
// root directory (kPowerSupplyRoot in production, a temporary directory in
// tests); a test wraps it to return the errors a tmpfs cannot give (EINVAL,
// EIO from a driver).
//
// Each entry under the root is a supply (on a real system a link into
// /sys/devices, which is followed); each attribute is a file of one value
// ending in a line feed. Called on the thread that owns the hardware.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnelle {

// Where the kernel shows its power supplies.
inline constexpr const char* kPowerSupplyRoot = "/sys/class/power_supply";

// One attribute's value without its line end, or the errno of the failed
// open or read (ENOENT: the supply does not have it).
struct AttributeText {
  std::string text;
  int error = 0;
};

class Attributes {
 public:
  virtual ~Attributes() = default;

  // The directory the supplies are in, for messages.
  virtual const std::string& root() const = 0;
  // The supplies' names in name order, or the errno of the failed listing
  // (ENOENT: no power-supply class at all).
  virtual int list(std::vector<std::string>* names) const = 0;
  virtual AttributeText read(const std::string& supply, const std::string& attribute) const = 0;
  // Writes one word as the attribute's whole value, as given: bare
  // ("force-discharge") or with the line feed `echo` adds ("80\n"), which
  // the kernel's parsers take alike. 0, or the errno the driver answered
  // with.
  virtual int write(const std::string& supply, const std::string& attribute,
                    std::string_view word) = 0;
  // The last path component of the link `path` inside the supply (the
  // driver of "device/driver"); empty when there is no such link.
  virtual std::string linkName(const std::string& supply, const std::string& path) const = 0;
  // The entries of the directory `path` inside the supply (the links in
  // "extensions") in name order, or the errno of the failed listing
  // (ENOENT: no such directory).
  virtual int entries(const std::string& supply, const std::string& path,
                      std::vector<std::string>* names) const = 0;
};

// The attributes under `root`. An attribute that is itself a symbolic link
// is refused (ELOOP): only the supplies' own links are followed.
class SysfsAttributes final : public Attributes {
 public:
  explicit SysfsAttributes(std::string root = kPowerSupplyRoot);

  const std::string& root() const override { return root_; }
  int list(std::vector<std::string>* names) const override;
  // Reads at most one page, all an attribute holds; a longer file is
  // refused with EFBIG.
  AttributeText read(const std::string& supply, const std::string& attribute) const override;
  // Truncates and writes the word in one write(): a value shorter than the
  // one before leaves nothing of it behind; a partial write is EIO.
  int write(const std::string& supply, const std::string& attribute,
            std::string_view word) override;
  std::string linkName(const std::string& supply, const std::string& path) const override;
  int entries(const std::string& supply, const std::string& path,
              std::vector<std::string>* names) const override;

 private:
  std::string path(const std::string& supply, const std::string& attribute) const;

  std::string root_;
};

}  // namespace varnelle
