/*
 * Scans udev for tty devices and keeps those that have both a device node and a parent device.
 * Ports whose parent is bound to the serial8250 driver must also pass a probe that opens the node
 * and asks for its UART type. Failing to set up the scan fails the whole call, while a single
 * unusable device is just skipped.
 */
#include "platform/serial_port_enumerator.h"

#include <fcntl.h>
#include <libudev.h>
#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/os_error.h"
#include "platform/unique_fd.h"

namespace veltraxon_desktop_lib::platform {

namespace {

// One overload for each udev type lets a single deleter serve all the smart pointers here.
struct UdevDeleter {
  void operator()(udev* u) const { udev_unref(u); }
  void operator()(udev_enumerate* e) const { udev_enumerate_unref(e); }
  void operator()(udev_device* d) const { udev_device_unref(d); }
};
template <class T>
using UdevPtr = std::unique_ptr<T, UdevDeleter>;

// The 8250 driver registers ttyS0..ttyS31 whether or not a UART exists; only a port whose type
// the driver knows is real.
bool is_present_8250(const char* devnode) {
  // O_NONBLOCK keeps the open from waiting for a carrier signal, and O_NOCTTY keeps the port from
  // becoming the controlling terminal. A port that cannot be opened counts as absent.
  const UniqueFd fd(::open(devnode, O_RDWR | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return false;
  serial_struct info{};
  return ::ioctl(fd.get(), TIOCGSERIAL, &info) == 0 && info.type != PORT_UNKNOWN;
}

}  // namespace

Result<std::vector<SerialPortEnumerator::Port>> SerialPortEnumerator::enumerate() {
  using Ports = Result<std::vector<Port>>;
  const UdevPtr<udev> context(udev_new());
  if (!context) return Ports::failure("could not create the udev context: " + os_error_text(errno));
  const UdevPtr<udev_enumerate> enumeration(udev_enumerate_new(context.get()));
  if (!enumeration) return Ports::failure("could not enumerate devices: " + os_error_text(errno));
  // These libudev calls return a negative errno value, hence -rc instead of errno.
  if (const int rc = udev_enumerate_add_match_subsystem(enumeration.get(), "tty"); rc < 0) {
    return Ports::failure("could not enumerate devices: " + os_error_text(-rc));
  }
  if (const int rc = udev_enumerate_scan_devices(enumeration.get()); rc < 0) {
    return Ports::failure("could not enumerate devices: " + os_error_text(-rc));
  }

  std::vector<Port> ports;
  // The entries belong to the enumeration, which must outlive this loop.
  for (udev_list_entry* entry = udev_enumerate_get_list_entry(enumeration.get()); entry != nullptr;
       entry = udev_list_entry_get_next(entry)) {
    const UdevPtr<udev_device> device(udev_device_new_from_syspath(context.get(), udev_list_entry_get_name(entry)));
    if (!device) continue;
    const char* devnode = udev_device_get_devnode(device.get());
    // The parent belongs to the device and is released with it.
    udev_device* parent = udev_device_get_parent(device.get());
    if (devnode == nullptr || parent == nullptr) continue;
    const char* driver = udev_device_get_driver(parent);
    if (driver != nullptr && std::strcmp(driver, "serial8250") == 0 && !is_present_8250(devnode)) continue;
    // devnode points into the device, which is released at the end of this pass; Port keeps its
    // own copy.
    ports.push_back(Port{devnode});
  }
  return Ports::success(std::move(ports));
}

}  // namespace veltraxon_desktop_lib::platform
