// The platform calls of iokit.h. Handles (services, iterators, user-client
// connections, the power registration) and owned property objects live here,
// in the calling process; what only the machine knows is asked of the current
// MachineTransport. A handle the caller never got, or already released, gives
// an IOKit status, never a crash.
#include <unistd.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "iokit/machine_transport.h"
#include "iokit/wire.h"
#include "platform/runloop.h"

namespace pf {
namespace {

constexpr kern_return_t kIOReturnUnsupported = static_cast<kern_return_t>(0xe00002c7);
constexpr mach_port_t kMainPort = 0x0b07;  // what IOMainPort hands out
constexpr task_port_t kTaskSelf = 0x0103;
constexpr io_service_t kRootDomain = 0x0707;  // the service named in power messages

enum class Kind { kService, kIterator };

// One entry of the handle table. The kind decides which of the other two fields means anything;
// the other stays empty.
struct Object {
  Kind kind;
  std::string className;             // services
  std::vector<std::string> pending;  // iterators: services still to hand out
};

// One lock guards every field here. Objects, connections and power registrations draw their
// numbers from the same counter, while outstanding counts object handles, owned property values
// and unconsumed matching dictionaries, but not connections or registrations.
struct Registry {
  std::mutex lock;
  uint32_t nextHandle = 0x1001;
  std::map<io_object_t, Object> objects;
  std::map<io_connect_t, std::string> connections;
  std::map<const PropertyValue*, std::unique_ptr<PropertyValue>> owned;
  std::map<io_connect_t, NotificationPort*> ports;
  long outstanding = 0;

  // The caller must hold the lock. After 0xffffffff is handed out the counter wraps to 0 and is
  // put back to 0x1001, so 0 stays free to mean "no object", as in IOIteratorNext.
  uint32_t handle() {
    uint32_t h = nextHandle++;
    if (nextHandle == 0) nextHandle = 0x1001;
    return h;
  }
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives every static that may release objects
  return *r;
}

// Null means that no transport is installed, and currentTransport then falls back to the remote
// one.
std::atomic<MachineTransport*> installed{nullptr};

// The transport is told only after the lock is dropped. The mutex is not recursive, so callers
// must not hold it either, and a transport that asks for outstandingObjects() from its callback
// would otherwise deadlock.
void counted(long delta) {
  {
    std::lock_guard<std::mutex> guard(registry().lock);
    registry().outstanding += delta;
  }
  currentTransport().objectsChanged(delta);
}

io_object_t newObject(Object object) {
  Registry& r = registry();
  io_object_t h;
  {
    std::lock_guard<std::mutex> guard(r.lock);
    h = r.handle();
    r.objects.emplace(h, std::move(object));
  }
  counted(+1);
  return h;
}

// The reference is the heap address of the value. Moving the unique_ptr into the map does not move
// the value itself, so the address taken beforehand stays valid until CFRelease.
CFTypeRef own(PropertyValue value) {
  auto object = std::make_unique<PropertyValue>(std::move(value));
  CFTypeRef ref = object.get();
  {
    std::lock_guard<std::mutex> guard(registry().lock);
    registry().owned.emplace(ref, std::move(object));
  }
  counted(+1);
  return ref;
}

// Compares the address only and never reads through it, so it can be asked about a reference that
// was already released. A pointer to a value nested inside an owned one is not found.
bool isOwned(CFTypeRef ref) {
  std::lock_guard<std::mutex> guard(registry().lock);
  return registry().owned.count(ref) != 0;
}

// Returns a copy of the name, so the caller can go on to the transport without the lock even if
// the handle is released meanwhile. An iterator's handle gives nullopt, just like an unknown one.
std::optional<std::string> serviceClass(io_service_t service) {
  std::lock_guard<std::mutex> guard(registry().lock);
  auto it = registry().objects.find(service);
  if (it == registry().objects.end() || it->second.kind != Kind::kService) return std::nullopt;
  return it->second.className;
}

// Takes ownership of a matching dictionary handed to a matching call.
std::string consume(MatchingDictionary* matching) {
  // The name must be copied out before the delete. The -1 balances the +1 made in
  // IOServiceMatching.
  std::string name = matching->className;
  delete matching;
  counted(-1);
  return name;
}

}  // namespace

// Gives back the previous transport so that the caller can reinstate it later; passing null
// returns to the remote transport.
MachineTransport* installTransport(MachineTransport* transport) {
  return installed.exchange(transport);
}

MachineTransport& currentTransport() {
  if (MachineTransport* b = installed.load()) return *b;
  static RemoteTransport* remote = new RemoteTransport;  // used until the process ends
  return *remote;
}

long outstandingObjects() {
  std::lock_guard<std::mutex> guard(registry().lock);
  return registry().outstanding;
}

}  // namespace pf

using pf::currentTransport;

// A registration for power messages: the descriptor the machine writes them
// to, and the run-loop source that reads them.
struct NotificationPort {
  int fd = -1;
  void* refcon = nullptr;
  IOServiceInterestCallback callback = nullptr;
  RunLoopSource source;
};

// The entry leaves the map under the lock, but the value is destroyed only when doomed goes out of
// scope, after the lock is gone. A second release, or the release of a borrowed description, finds
// no entry: nothing is freed and the transport is told instead.
void CFRelease(CFTypeRef object) {
  if (object == nullptr) return;
  std::unique_ptr<PropertyValue> doomed;
  {
    std::lock_guard<std::mutex> guard(pf::registry().lock);
    auto it = pf::registry().owned.find(object);
    if (it != pf::registry().owned.end()) {
      doomed = std::move(it->second);
      pf::registry().owned.erase(it);
    }
  }
  if (doomed) {
    pf::counted(-1);
  } else {
    currentTransport().invalidRelease();
  }
}

MatchingDictionary* IOServiceMatching(const char* className) {
  if (className == nullptr) return nullptr;
  auto* matching = new MatchingDictionary{className};
  pf::counted(+1);
  return matching;
}

kern_return_t IOMainPort(mach_port_t /*bootstrapPort*/, mach_port_t* mainPort) {
  if (mainPort == nullptr) return kIOReturnBadArgument;
  *mainPort = pf::kMainPort;
  return kIOReturnSuccess;
}

namespace {
bool validPort(mach_port_t port) {
  return port == kIOMainPortDefault || port == pf::kMainPort;
}
}  // namespace

kern_return_t IOServiceGetMatchingServices(mach_port_t mainPort, MatchingDictionary* matching,
                                           io_iterator_t* existing) {
  if (matching == nullptr) return kIOReturnBadArgument;
  // The dictionary is consumed before the other arguments are checked, so it is spent even when
  // the call fails, and the caller must not use it again.
  std::string name = pf::consume(matching);
  if (!validPort(mainPort) || existing == nullptr) return kIOReturnBadArgument;
  pf::Object iterator{pf::Kind::kIterator, "", {}};
  // The iterator holds one name or none. A missing service is still a success here; the caller
  // learns of it when the first IOIteratorNext gives 0.
  if (currentTransport().serviceExists(name)) iterator.pending.push_back(name);
  *existing = pf::newObject(std::move(iterator));
  return kIOReturnSuccess;
}

io_service_t IOServiceGetMatchingService(mach_port_t mainPort, MatchingDictionary* matching) {
  if (matching == nullptr) return 0;
  std::string name = pf::consume(matching);
  if (!validPort(mainPort) || !currentTransport().serviceExists(name)) return 0;
  // Each call makes a new handle, even for the same class, and each needs its own IOObjectRelease.
  return pf::newObject({pf::Kind::kService, name, {}});
}

// Takes the front name under the lock, then makes the handle after the lock is dropped, because
// newObject locks again. With one pending name the first call gives a service handle and the
// second gives 0, as does a handle that is unknown or not an iterator.
io_object_t IOIteratorNext(io_iterator_t iterator) {
  std::string name;
  {
    std::lock_guard<std::mutex> guard(pf::registry().lock);
    auto it = pf::registry().objects.find(iterator);
    if (it == pf::registry().objects.end() || it->second.kind != pf::Kind::kIterator ||
        it->second.pending.empty()) {
      return 0;
    }
    name = it->second.pending.front();
    it->second.pending.erase(it->second.pending.begin());
  }
  return pf::newObject({pf::Kind::kService, name, {}});
}

kern_return_t IOObjectRelease(io_object_t object) {
  {
    std::lock_guard<std::mutex> guard(pf::registry().lock);
    // Services and iterators both end here. A second release erases nothing and returns before the
    // count is touched, so outstanding falls once per handle.
    if (pf::registry().objects.erase(object) == 0) return kIOReturnBadArgument;
  }
  pf::counted(-1);
  return kIOReturnSuccess;
}

task_port_t mach_task_self() {
  return pf::kTaskSelf;
}

kern_return_t IOServiceOpen(io_service_t service, task_port_t owningTask, uint32_t /*type*/,
                            io_connect_t* connect) {
  if (connect == nullptr || owningTask != pf::kTaskSelf) return kIOReturnBadArgument;
  std::optional<std::string> name = pf::serviceClass(service);
  if (!name) return kIOReturnBadArgument;
  // The machine is asked without the lock held, and a connection handle is made only once it
  // agrees. The connection keeps its own copy of the class name, so the service handle may be
  // released while the connection stays in use.
  kern_return_t status = currentTransport().openService(*name);
  if (status != kIOReturnSuccess) return status;
  std::lock_guard<std::mutex> guard(pf::registry().lock);
  io_connect_t handle = pf::registry().handle();
  pf::registry().connections.emplace(handle, *name);
  *connect = handle;
  return kIOReturnSuccess;
}

kern_return_t IOServiceClose(io_connect_t connect) {
  std::lock_guard<std::mutex> guard(pf::registry().lock);
  return pf::registry().connections.erase(connect) != 0 ? kIOReturnSuccess : kIOReturnNotOpen;
}

kern_return_t IOConnectCallStructMethod(io_connect_t connection, uint32_t selector,
                                        const void* input, size_t inputSize, void* output,
                                        size_t* outputSize) {
  {
    // The lock covers only the lookup, so a slow exchange with the machine does not hold up other
    // callers. A closed or unknown connection is reported before the arguments are looked at.
    std::lock_guard<std::mutex> guard(pf::registry().lock);
    auto it = pf::registry().connections.find(connection);
    if (it == pf::registry().connections.end()) return kIOReturnNotOpen;
    if (it->second != "AppleSMC") return pf::kIOReturnUnsupported;
  }
  // A null buffer is accepted only with a size of 0, while outputSize itself is always required
  // because it is read here.
  if ((input == nullptr && inputSize != 0) || outputSize == nullptr ||
      (output == nullptr && *outputSize != 0)) {
    return kIOReturnBadArgument;
  }
  return currentTransport().callStructMethod(selector, input, inputSize, output, outputSize);
}

kern_return_t IORegistryEntryCreateCFProperties(io_service_t entry, CFTypeRef* properties,
                                                CFAllocatorRef /*allocator*/,
                                                IOOptionBits /*options*/) {
  if (properties == nullptr) return kIOReturnBadArgument;
  *properties = nullptr;
  std::optional<std::string> name = pf::serviceClass(entry);
  if (!name) return kIOReturnBadArgument;
  std::optional<PropertyValue> value;
  kern_return_t status = currentTransport().copyProperties(*name, &value);
  if (status != kIOReturnSuccess) return status;
  // When the transport succeeds without a value, the call still reports success and leaves the
  // result null, so callers must check both.
  if (value) *properties = pf::own(std::move(*value));
  return kIOReturnSuccess;
}

// A snapshot is a dictionary {"List": <the list>, "Sources": {name: description}};
// list elements name their description.
CFTypeRef IOPSCopyPowerSourcesInfo() {
  std::optional<PropertyValue> snapshot = currentTransport().copyPowerSources();
  if (!snapshot) return nullptr;
  return pf::own(std::move(*snapshot));
}

namespace {
const PropertyValue* snapshotEntry(CFTypeRef blob, const std::string& key) {
  // Ownership is checked before the blob is read, so a released snapshot yields null. The pointer
  // returned lies inside the snapshot and lasts only as long as it does.
  if (blob == nullptr || !pf::isOwned(blob)) return nullptr;
  const auto* d = std::get_if<PropertyDictionary>(&blob->value);
  if (d == nullptr) return nullptr;
  auto it = d->entries.find(key);
  return it == d->entries.end() ? nullptr : &it->second;
}
}  // namespace

CFTypeRef IOPSCopyPowerSourcesList(CFTypeRef blob) {
  const PropertyValue* list = snapshotEntry(blob, "List");
  if (list == nullptr) return nullptr;
  // The list is copied into an object of its own, which outlives the snapshot and needs its own
  // CFRelease.
  return pf::own(*list);
}

// The result is borrowed from the snapshot: it must not be released, and it dies with the blob.
// The powerSource must be a live string value, normally an element of the copied list.
CFTypeRef IOPSGetPowerSourceDescription(CFTypeRef blob, CFTypeRef powerSource) {
  const PropertyValue* sources = snapshotEntry(blob, "Sources");
  if (sources == nullptr || powerSource == nullptr) return nullptr;
  const auto* name = std::get_if<std::string>(&powerSource->value);
  const auto* d = std::get_if<PropertyDictionary>(&sources->value);
  if (name == nullptr || d == nullptr) return nullptr;
  auto it = d->entries.find(*name);
  return it == d->entries.end() ? nullptr : &it->second;
}

namespace {

// Reads one message from the port and hands it to the callback. At end of
// stream (the machine went away), or when a message begun is not finished
// within the exchange bound (a stuck machine must not hold the run loop),
// the source leaves the run loop for good.
void deliver(NotificationPort* port) {
  std::string payload;
  if (port->fd < 0) return;
  pf::wire::Deadline deadline(pf::kExchangeLimit);
  if (pf::wire::receiveFrame(port->fd, &payload, deadline) != pf::wire::Io::kDone) {
    // The source leaves the loop before the descriptor is closed, so the loop never watches a
    // number the system may reuse. Setting both copies to -1 makes IOAllowPowerChange answer
    // kIOReturnNotOpen and CFRunLoopAddSource ignore the source.
    mainRunLoop().removeSource(port->fd);
    ::close(port->fd);
    port->fd = -1;
    port->source.fd = -1;
    return;
  }
  pf::wire::Reader in(payload);
  // A frame of another kind, or one too short for both fields, is dropped and the port stays open.
  if (in.u8() != pf::wire::kNotify) return;
  uint32_t type = in.u32();
  uint64_t id = in.u64();
  if (!in.ok() || port->callback == nullptr) return;
  port->callback(port->refcon, pf::kRootDomain, type,
                 reinterpret_cast<void*>(static_cast<intptr_t>(id)));
}

}  // namespace

io_connect_t IORegisterForSystemPower(void* refcon, IONotificationPortRef* thePortRef,
                                      IOServiceInterestCallback callback, io_object_t* notifier) {
  if (thePortRef == nullptr || callback == nullptr) return 0;
  int fd = currentTransport().registerPower();
  if (fd < 0) return 0;
  // Registrations last as long as the process: the port is never freed.
  auto* port = new NotificationPort;
  port->fd = fd;
  port->refcon = refcon;
  port->callback = callback;
  port->source.fd = fd;
  port->source.onReadable = [port] { deliver(port); };
  std::lock_guard<std::mutex> guard(pf::registry().lock);
  io_connect_t handle = pf::registry().handle();
  pf::registry().ports.emplace(handle, port);
  *thePortRef = port;
  // The notifier gets a fresh number that is entered in no table; acknowledgements go by the
  // returned handle.
  if (notifier != nullptr) *notifier = pf::registry().handle();
  return handle;
}

const CFStringRef kCFRunLoopCommonModes = "kCFRunLoopCommonModes";

CFRunLoopRef CFRunLoopGetMain() {
  return &mainRunLoop();
}

void CFRunLoopRun() {
  mainRunLoop().run();
}

void CFRunLoopAddSource(CFRunLoopRef loop, CFRunLoopSourceRef source, CFStringRef /*mode*/) {
  // Every mode is the common mode here: the loop has only one.
  if (loop == nullptr || source == nullptr || source->fd < 0) return;
  loop->addSource(source->fd, source->onReadable);
}

// The source is part of the port and is not the caller's to free. A null port gives null, which
// CFRunLoopAddSource ignores.
CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify) {
  return notify == nullptr ? nullptr : &notify->source;
}

kern_return_t IOAllowPowerChange(io_connect_t kernelPort, intptr_t notificationID) {
  int fd;
  {
    std::lock_guard<std::mutex> guard(pf::registry().lock);
    auto it = pf::registry().ports.find(kernelPort);
    if (it == pf::registry().ports.end()) return kIOReturnBadArgument;
    // The descriptor is copied under the lock so that the reply is sent without it. An unknown
    // handle is a bad argument, while a registration whose stream has ended is not open.
    fd = it->second->fd;
  }
  if (fd < 0) return kIOReturnNotOpen;
  currentTransport().allowPowerChange(fd, static_cast<uint64_t>(notificationID));
  return kIOReturnSuccess;
}
