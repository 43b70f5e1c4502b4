// The directory unit: client start-up and the tree list, context operations, error and cursor
// feedback, the object iterator, the object count and the container listing and subtree walk.
// Plain procedures over the directory client (DirClient.h) and the platform interface
// (Platform.h); both are installed once by the program (or a test) before any call.
#pragma once

#include <cstdint>
#include <string>

#include "ClientHooks.h"
#include "DirClient.h"
#include "Platform.h"
#include "SubtreeFinder.h"
#include "SubtreeTally.h"

namespace qm {

// Installation of the two services the unit works through; not owned.
void SetDirClient(DirClient* client);
void SetPlatform(Platform* platform);
DirClient& Client();
Platform& CurrentPlatform();
// What a program lends the client it makes, for the unit's platform: the client's waits handle
// the platform's messages and watch `stop`, a login asks through the platform's dialog and
// remembers in `keyring` (null: none). The platform must outlive the client.
ClientHooks PlatformHooks(Platform& platform, const StopToken* stop, Keyring* keyring = nullptr);

// Process-wide state. PrimaryConnHandle is 65535 until the client has been started.
inline constexpr uint32_t kClientNotStarted = 65535;
extern uint32_t PrimaryConnHandle;
extern int32_t LastStatus;

// --- Client start-up and tree list

// Starts the client once per process; returns the low 16 bits of LastStatus. When the client
// cannot start, the plain box says so on its first line and gives the client's cause below.
uint16_t InitNetWareClient();
// The tree name of a connection reference, without trailing "_" fill; empty on failure. Returns
// the full status of the client call; success is judged on its low 16 bits.
int32_t GetConnTreeName(ConnRef ref, std::string& name, int capacity);
void GetPrimaryTreeName(std::string& name);
// Appends the distinct tree names of all connections, each with its first connection's reference.
void ListTrees(TStrings& list);
// `source` without the trailing characters that occur in `set`; never shorter than one character.
void TrimTrailingChars(const std::string& source, const std::string& set, std::string& result);

// --- Context operations and error reporting

int32_t ChangeTree(DirContext context, const std::string& treeName);
void ModifyContextFlags(DirContext context, char operation, uint32_t mask);
void GetNameContext(DirContext context, std::string& name);
void GetMyName(DirContext context, std::string& name);
// Shows "Error %04X: label" (blank-filled, upper-case hex of the 32-bit value) for a non-zero
// status; nothing for 0.
void ReportError(int32_t status, const std::string& label);
std::string FormatErrorText(int32_t status, const std::string& label);
// ReportError with the cause on the lines below the first: the status's own text and, when the
// client said more about its last failure (DirLastErrorText), that too.
void ReportErrorWithCause(int32_t status, const std::string& label);
void ShowErrorDialog(TMsgDlgType type, const std::string& text);
void SetHourGlass();
void SaveCursorSetHourGlass(TCursor& saved);

// --- Object iterator

// One iteration over the entries directly below a container. Context and ResultBuf belong to the
// iteration while it is open; they are released when it ends in any way: its normal end, a
// failing call, or the record's destruction by a caller that stopped early. Not copyable.
struct TNDSObj {
  int32_t IterHandle = 0;
  std::string EntryName;
  char ListName[kNameBufferSize] = {};
  uint32_t AttrCount = 0;
  int32_t BatchCount = 0;
  int32_t BatchIndex = 0;
  TEntryInfo EntryInfo = {};
  DirContext Context = 0;
  bool ContainersOnly = false;
  DirBuffer ResultBuf = 0;

  TNDSObj() = default;
  TNDSObj(const TNDSObj&) = delete;
  TNDSObj& operator=(const TNDSObj&) = delete;
  ~TNDSObj();
};

inline constexpr int32_t kNoMoreObjects = -1;

// 0: open (an entry is at hand when BatchCount > 0); otherwise the failing call's status and
// nothing stays allocated.
int32_t FindFirstObject(DirContext context, const std::string& name, bool containersOnly,
                        TNDSObj& obj);
// 0: the next entry is at hand; -1: no more entries; other: the failing call's status. On any
// non-zero result the iteration has been released.
int32_t FindNextObject(TNDSObj& obj);
int32_t ReadObjectBatch(TNDSObj& obj, bool containersOnly);
int32_t ReadObjectEntry(TNDSObj& obj);
// Makes a name end in a NUL character, within `capacity` characters.
void NullTerminate(std::string& text, size_t capacity);
// Releases an open iteration's context and buffer; harmless on a released or reset record.
void ReleaseObject(TNDSObj& obj);

// --- Object count, container listing and subtree walk

int32_t CountObjects(DirContext context, const std::string& name, int32_t& count);

// Appends the entries below `name` to the two lists. Returns 0 when the listing was complete,
// else the status that ended it (at once or part-way); the lists keep what was read before.
int32_t ListContainer(DirContext context, const std::string& name, TStrings& containers,
                      TStrings& objects);
// Visits every container below `name`, depth first, and calls `callback` for each after the walk
// below it (post-order) with the parent's name as the walk named it and the entry's relative name.
// The walk ends on any tree: it names every container whole (a cut name would name another entry),
// takes each entry of a listing once, and goes down one component per level.
using TWalkCallback = void (*)(const std::string& parent, const std::string& entry, void* data);
void WalkSubtree(DirContext context, const std::string& name, TWalkCallback callback, void* data);

// A container the walk could not read whole, with its full name (never cut) and why:
// - kErrNameTooLong: its name with a leading "." passes 255 characters. It is neither listed nor
//   passed to the callback, and nothing below it is walked.
// - kErrBadName: its listed name is empty or holds a "."; treated the same way.
// - any other status: its listing failed part-way or at once. What was read below it is walked,
//   and it is still passed to the callback (its own count may still be read).
// The start container is reported the same way; it is never passed to the callback.
using TWalkFailure = void (*)(const std::string& container, int32_t status, void* data);
// The walk above, reporting each such container to `failed` (may be null) with the same `data`.
void WalkSubtree(DirContext context, const std::string& name, TWalkCallback callback, void* data,
                 TWalkFailure failed);
std::string ChildName(const std::string& parent, const std::string& child);

// --- Subtree report

// The tally of the subtree under `name` (a dotted name from the root, with or without its
// leading ".") in the context's tree, through the client's report
// interface (SubtreeReporter): kErrNotSupported when the client has none.
int32_t TallySubtree(DirContext context, const std::string& name, const TallyProgress& progress,
                     SubtreeTally& tally);
// The same, gathering what `request` asks beside the entries by class.
int32_t TallySubtree(DirContext context, const std::string& name, const TallyRequest& request,
                     const TallyProgress& progress, SubtreeTally& tally);
// A guess at the entries below `name`, where the directory keeps counts that make one cheap
// (SubtreeReporter::EstimateSubtree); kErrNotSupported where it does not.
int32_t EstimateSubtree(DirContext context, const std::string& name, uint64_t& estimate);

// --- Search by name

// The entries below `name` (as TallySubtree takes it) whose names hold `text`, through the
// client's search interface (SubtreeFinder): kErrNotSupported when the client has none.
int32_t FindInSubtree(DirContext context, const std::string& name, std::string_view text,
                      const FindLimits& limits, const FoundSink& found, FindOutcome& outcome);

}  // namespace qm
