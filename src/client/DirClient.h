// The directory client interface: the operations a workstation's directory client offers, with
// 32-bit statuses and handles. Everything above this layer (the directory unit, the window) talks
// to a directory only through this interface; the backends and the test wrapper implement it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "ClientStatus.h"

namespace qm {

class SubtreeReporter;
class SubtreeFinder;

using DirContext = uint32_t;
using DirBuffer = uint32_t;
using ConnRef = uint32_t;
using ConnHandle = uint32_t;

// Context keys.
enum : uint32_t {
  kCtxFlags = 1,        // uint32_t option bits
  kCtxSetting = 2,      // uint32_t setting
  kCtxNameContext = 3,  // text, read into kNameBufferSize bytes
  kCtxTreeName = 11,    // text, read into kNameBufferSize bytes
  kCtxServer = 12,      // read only: the URL of the server the tree is connected to ("" for a
                        // file), read into kNameBufferSize bytes
};

enum : uint32_t {
  kConnInfoTreeName = 4,  // ConnGetRefInfo item: the connection's tree name, "_" fill included
};

inline constexpr uint32_t kEntryFlagContainer = 4;

constexpr size_t kNameBufferSize = 256;  // names and name contexts: 255 characters and the NUL
constexpr size_t kTreeNameBufferSize = 255;
constexpr size_t kWhoAmIBufferSize = 516;
constexpr uint32_t kResultBufferSize = 4096;
constexpr int32_t kIterationStart =
    -1;  // iteration handle before the first and after the last batch

// Information about one entry, filled by DirGetObjectName and DirReadObjectInfo. Its layout is part
// of the interface and must not change.
struct TEntryInfo {
  uint32_t EntryFlags;    // kEntryFlagContainer set for containers
  uint32_t ChildCount;    // entries directly below
  uint32_t Reserved;      // written, not meaningful
  char ObjectClass[136];  // base class name, NUL-terminated, cut to fit
};
static_assert(sizeof(TEntryInfo) == 148, "TEntryInfo is exchanged by layout");
static_assert(offsetof(TEntryInfo, EntryFlags) == 0);
static_assert(offsetof(TEntryInfo, ChildCount) == 4);
static_assert(offsetof(TEntryInfo, Reserved) == 8);
static_assert(offsetof(TEntryInfo, ObjectClass) == 12);

// All text is 8-bit, NUL-terminated. Output text buffers have the sizes given per call; the client
// never writes beyond them and always NUL-terminates, cutting longer text. Unknown or freed handles
// give a failure status. Names: see DirNames.h.
class DirClient {
 public:
  virtual ~DirClient() = default;

  // Reads the configuration and starts the client; 0 = usable. Both arguments are reserved (null).
  virtual DirStatus ClientInit(void* reserved1, void* reserved2) = 0;
  virtual DirStatus ConnGetPrimaryRef(ConnRef& ref) = 0;
  virtual DirStatus ConnOpenByRef(ConnRef ref, uint32_t mode, uint32_t flags,
                                  ConnHandle& handle) = 0;
  // Next connection in scan order; position starts at 0 and is advanced by the client. A non-zero
  // status means none is left.
  virtual DirStatus ConnScanRefs(uint32_t& position, ConnRef& ref) = 0;
  // Writes at most `length` bytes, NUL included.
  virtual DirStatus ConnGetRefInfo(ConnRef ref, uint32_t item, uint32_t length, char* out) = 0;

  virtual DirStatus DirCreateContext(DirContext& ctx) = 0;
  // A new context with the same settings and tree; 0 when ctx is unknown.
  virtual DirContext DirDuplicateContext(DirContext ctx) = 0;
  virtual DirStatus DirFreeContext(DirContext ctx) = 0;
  // Keys 1 and 2: value points to a uint32_t; keys 3 and 11: to kNameBufferSize bytes.
  virtual DirStatus DirGetContext(DirContext ctx, uint32_t key, void* value) = 0;
  // Key 3 (name context) fails with kErrNameTooLong when the name with a leading "." passes 255
  // characters: it could not be listed under its whole name.
  virtual DirStatus DirSetContext(DirContext ctx, uint32_t key, const void* value) = 0;
  virtual DirStatus DirGetDefaultNameContext(DirContext ctx, uint32_t size, char* out) = 0;
  // out: kWhoAmIBufferSize bytes.
  virtual DirStatus DirWhoAmI(DirContext ctx, char* out) = 0;

  virtual DirStatus DirAllocBuf(uint32_t size, DirBuffer& buf) = 0;
  virtual DirStatus DirFreeBuf(DirBuffer buf) = 0;
  // One batch of the entries directly below `name` into buf. iterHandle -1 starts a listing; it
  // comes back -1 after the last batch. Iterations belong to the context: freeing the context
  // ends them.
  virtual DirStatus DirList(DirContext ctx, const char* name, int32_t& iterHandle,
                            DirBuffer buf) = 0;
  virtual DirStatus DirListContainers(DirContext ctx, const char* name, int32_t& iterHandle,
                                      DirBuffer buf) = 0;
  virtual DirStatus DirGetObjectCount(DirContext ctx, DirBuffer buf, int32_t& count) = 0;
  // Next entry of the batch. name: kNameBufferSize bytes, relative to the listed container.
  virtual DirStatus DirGetObjectName(DirContext ctx, DirBuffer buf, char* name, uint32_t& attrCount,
                                     TEntryInfo& info) = 0;
  // distName: kNameBufferSize bytes; receives the entry's full name.
  virtual DirStatus DirReadObjectInfo(DirContext ctx, const char* name, char* distName,
                                      TEntryInfo& info) = 0;

  // What the most recent failing call said beyond its status: the file, the line and the problem,
  // or the server's reason; empty when there is nothing more to say. Never holds a password.
  virtual std::string DirLastErrorText() = 0;

  // The subtree report's own way into the client (SubtreeTally.h); null when this client has none.
  virtual SubtreeReporter* Reporter() { return nullptr; }
  // The search by name's way into the client (SubtreeFinder.h); null when this client has none.
  virtual SubtreeFinder* Finder() { return nullptr; }

  // How many seconds one operation (a listing, a count, a report) on the context's tree may take
  // in all, whatever its server does; 0: no deadline.
  virtual int DeadlineSeconds(DirContext ctx) {
    (void)ctx;
    return 0;
  }
};

}  // namespace qm
