#include "U_NDS.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "DirNames.h"

namespace qm {

namespace {

DirClient* gClient = nullptr;
Platform* gPlatform = nullptr;

constexpr size_t kMaxName = 255;
constexpr uint32_t kIterationFlags = 20;  // bit values 4 and 16
constexpr const char* kClientInitFailed = "Could not Initialize NetWare Client";

std::string TextOf(const char* buffer, size_t size) {
  return std::string(buffer, strnlen(buffer, size));
}

// The name a listing or count asks the client for: a leading "." (counted from the root), cut to
// 255 characters and NUL-terminated.
std::string RootedName(const std::string& name) {
  std::string text = name.substr(0, kMaxName);
  if (text.empty() || text.front() != '.') text = "." + text;
  text.resize(std::min(text.size(), kMaxName));
  NullTerminate(text, kMaxName);
  return text;
}

}  // namespace

uint32_t PrimaryConnHandle = kClientNotStarted;
int32_t LastStatus = 0;

void SetDirClient(DirClient* client) {
  gClient = client;
}
void SetPlatform(Platform* platform) {
  gPlatform = platform;
}
ClientHooks PlatformHooks(Platform& platform, const StopToken* stop, Keyring* keyring) {
  ClientHooks hooks;
  // A server far away keeps the client waiting; the window handles its events meanwhile.
  hooks.waits.pump = [&platform] { platform.ProcessMessages(); };
  hooks.waits.stop = stop;
  hooks.waits.progress = [&platform](uint64_t entries) { platform.ShowReadProgress(entries); };
  // A login that lacks its password asks the user through the window.
  hooks.askPassword = [&platform](const PasswordRequest& request, PasswordAnswer& answer) {
    return platform.AskPassword(request, answer);
  };
  hooks.keyring = keyring;
  return hooks;
}
Platform::~Platform() {
  if (gPlatform == this) SetPlatform(nullptr);
}
bool Platform::AskPassword(const PasswordRequest&, PasswordAnswer&) {
  return false;
}
DirClient& Client() {
  return *gClient;
}
Platform& CurrentPlatform() {
  return *gPlatform;
}

// --- Client start-up and tree list

uint16_t InitNetWareClient() {
  if (PrimaryConnHandle != kClientNotStarted) {
    LastStatus = 0;
    return 0;
  }
  LastStatus = Client().ClientInit(nullptr, nullptr);
  if (LastStatus != 0) {
    // Started from a desktop menu, nobody sees standard error: the cause goes into the box.
    std::string cause = Client().DirLastErrorText();
    CurrentPlatform().ShowMessage(cause.empty() ? std::string(kClientInitFailed)
                                                : kClientInitFailed + std::string("\n") + cause);
  } else {
    ConnRef ref = 0;
    LastStatus = Client().ConnGetPrimaryRef(ref);
    if (LastStatus == 0) LastStatus = Client().ConnOpenByRef(ref, 1, 0, PrimaryConnHandle);
  }
  return static_cast<uint16_t>(static_cast<uint32_t>(LastStatus) & 0xFFFF);
}

void TrimTrailingChars(const std::string& source, const std::string& set, std::string& result) {
  result = source;
  while (result.size() >= 2 && set.find(result.back()) != std::string::npos) result.pop_back();
}

int32_t GetConnTreeName(ConnRef ref, std::string& name, int capacity) {
  char buffer[kTreeNameBufferSize] = {};
  int32_t status = Client().ConnGetRefInfo(ref, kConnInfoTreeName, kTreeNameBufferSize, buffer);
  if ((static_cast<uint32_t>(status) & 0xFFFF) == 0) {
    std::string trimmed;
    TrimTrailingChars(TextOf(buffer, sizeof buffer), "_", trimmed);
    trimmed.resize(std::min(trimmed.size(), kMaxName));
    trimmed.resize(std::min(trimmed.size(), static_cast<size_t>(std::max(capacity, 0))));
    name = trimmed;
  } else {
    name.clear();
  }
  return status;
}

void GetPrimaryTreeName(std::string& name) {
  name.clear();
  ConnRef ref = 0;
  if (Client().ConnGetPrimaryRef(ref) != 0) return;
  GetConnTreeName(ref, name, kMaxName);
}

void ListTrees(TStrings& list) {
  uint32_t position = 0;
  do {
    ConnRef ref = 0;
    LastStatus = Client().ConnScanRefs(position, ref);
    if (LastStatus == 0) {
      std::string name;
      GetConnTreeName(ref, name, kMaxName);
      if (!name.empty() && list.IndexOf(name) < 0) list.AddObject(name, ref);
    }
  } while (LastStatus == 0);
}

// --- Context operations and error reporting

int32_t ChangeTree(DirContext context, const std::string& treeName) {
  std::string tree = treeName;
  int32_t status = Client().DirSetContext(context, kCtxTreeName, tree.c_str());
  if (status != 0) return status;
  char buffer[kNameBufferSize] = {};
  status = Client().DirGetDefaultNameContext(context, kNameBufferSize, buffer);
  if (status != 0) return status;
  buffer[kNameBufferSize - 1] = '\0';
  return Client().DirSetContext(context, kCtxNameContext, buffer);
}

void ModifyContextFlags(DirContext context, char operation, uint32_t mask) {
  uint32_t flags = 0;
  Client().DirGetContext(context, kCtxFlags, &flags);
  if (operation == '+') {
    flags |= mask;
  } else if (operation == '-') {
    flags &= ~mask;
  }
  Client().DirSetContext(context, kCtxFlags, &flags);
}

void GetNameContext(DirContext context, std::string& name) {
  char buffer[kNameBufferSize] = {};
  name = Client().DirGetContext(context, kCtxNameContext, buffer) == 0
             ? TextOf(buffer, sizeof buffer)
             : std::string();
}

void GetMyName(DirContext context, std::string& name) {
  char buffer[kWhoAmIBufferSize] = {};
  name = Client().DirWhoAmI(context, buffer) == 0 ? TextOf(buffer, sizeof buffer) : std::string();
}

std::string FormatErrorText(int32_t status, const std::string& label) {
  // Blank-filled to four places, never cut: the width of "%04X" as the error box always read it.
  char field[16];
  std::snprintf(field, sizeof field, "%4X", static_cast<unsigned>(static_cast<uint32_t>(status)));
  return "Error " + std::string(field) + ": " + label;
}

void ReportError(int32_t status, const std::string& label) {
  if (status == 0) return;
  ShowErrorDialog(TMsgDlgType::mtError, FormatErrorText(status, label));
}

void ReportErrorWithCause(int32_t status, const std::string& label) {
  if (status == 0) return;
  std::string text = FormatErrorText(status, label) + "\n" + StatusText(status);
  if (std::string detail = Client().DirLastErrorText(); !detail.empty()) text += "\n" + detail;
  ShowErrorDialog(TMsgDlgType::mtError, text);
}

void ShowErrorDialog(TMsgDlgType type, const std::string& text) {
  TCursor saved = CurrentPlatform().ScreenCursor();
  CurrentPlatform().SetScreenCursor(crArrow);
  CurrentPlatform().MessageDlg(text, type);
  CurrentPlatform().SetScreenCursor(saved);
}

void SetHourGlass() {
  CurrentPlatform().SetScreenCursor(crHourGlass);
}

void SaveCursorSetHourGlass(TCursor& saved) {
  saved = CurrentPlatform().ScreenCursor();
  SetHourGlass();
}

// --- Object iterator

TNDSObj::~TNDSObj() {
  if (gClient != nullptr) ReleaseObject(*this);
}

void NullTerminate(std::string& text, size_t capacity) {
  if (text.empty()) {
    text.assign(1, '\0');
  } else if (text.back() != '\0' && text.size() < kMaxName) {
    text.push_back('\0');
  }
  if (text.size() > capacity) text.resize(capacity);
}

void ReleaseObject(TNDSObj& obj) {
  // Handles are cleared as they are freed, so no path frees one twice.
  if (obj.ResultBuf != 0) Client().DirFreeBuf(obj.ResultBuf);
  obj.ResultBuf = 0;
  if (obj.Context != 0) Client().DirFreeContext(obj.Context);
  obj.Context = 0;
}

int32_t ReadObjectBatch(TNDSObj& obj, bool containersOnly) {
  int32_t status =
      containersOnly
          ? Client().DirListContainers(obj.Context, obj.ListName, obj.IterHandle, obj.ResultBuf)
          : Client().DirList(obj.Context, obj.ListName, obj.IterHandle, obj.ResultBuf);
  if (status != 0) return status;
  status = Client().DirGetObjectCount(obj.Context, obj.ResultBuf, obj.BatchCount);
  obj.BatchIndex = 0;
  return status;
}

int32_t ReadObjectEntry(TNDSObj& obj) {
  obj.EntryName.clear();
  char buffer[kNameBufferSize] = {};
  int32_t status =
      Client().DirGetObjectName(obj.Context, obj.ResultBuf, buffer, obj.AttrCount, obj.EntryInfo);
  if (status == 0) obj.EntryName = TextOf(buffer, sizeof buffer);
  ++obj.BatchIndex;
  return status;
}

int32_t FindFirstObject(DirContext context, const std::string& name, bool containersOnly,
                        TNDSObj& obj) {
  ReleaseObject(obj);
  obj.IterHandle = 0;
  obj.EntryName.clear();
  std::memset(obj.ListName, 0, sizeof obj.ListName);
  obj.AttrCount = 0;
  obj.BatchCount = 0;
  obj.BatchIndex = 0;
  obj.EntryInfo = TEntryInfo{};
  obj.ContainersOnly = false;

  std::string listName = RootedName(name);
  obj.Context = Client().DirDuplicateContext(context);
  ModifyContextFlags(obj.Context, '+', kIterationFlags);
  uint32_t zero = 0;
  Client().DirSetContext(obj.Context, kCtxSetting, &zero);
  Client().DirSetContext(obj.Context, kCtxNameContext, listName.c_str() + 1);

  int32_t status = Client().DirAllocBuf(kResultBufferSize, obj.ResultBuf);
  if (status != 0) {
    obj.ResultBuf = 0;
    ReleaseObject(obj);
    return status;
  }
  obj.IterHandle = kIterationStart;
  std::memcpy(obj.ListName, listName.data(), std::min(listName.size(), kMaxName));
  obj.ContainersOnly = containersOnly;

  status = ReadObjectBatch(obj, obj.ContainersOnly);
  if (status == 0 && obj.BatchCount > 0) status = ReadObjectEntry(obj);
  if (status != 0) ReleaseObject(obj);
  return status;
}

int32_t FindNextObject(TNDSObj& obj) {
  if (obj.Context == 0 && obj.ResultBuf == 0) return kNoMoreObjects;  // already ended
  while (obj.BatchIndex >= obj.BatchCount) {
    CurrentPlatform().ProcessMessages();
    if (obj.IterHandle == kIterationStart) {
      ReleaseObject(obj);
      return kNoMoreObjects;
    }
    if (int32_t status = ReadObjectBatch(obj, obj.ContainersOnly); status != 0) {
      ReleaseObject(obj);
      return status;
    }
  }
  CurrentPlatform().ProcessMessages();
  int32_t status = ReadObjectEntry(obj);
  if (status != 0) ReleaseObject(obj);
  return status;
}

// --- Object count, container listing and subtree walk

int32_t CountObjects(DirContext context, const std::string& name, int32_t& count) {
  count = 0;
  std::string text = RootedName(name);
  char distName[kNameBufferSize] = {};
  TEntryInfo info{};
  int32_t status = Client().DirReadObjectInfo(context, text.c_str(), distName, info);
  if (status == 0) count = static_cast<int32_t>(info.ChildCount);
  return status;
}

int32_t ListContainer(DirContext context, const std::string& name, TStrings& containers,
                      TStrings& objects) {
  TCursor saved = crDefault;
  SaveCursorSetHourGlass(saved);
  TNDSObj obj;
  // Built in place, in a buffer that grows if ever it must: a listing can run to millions of
  // entries.
  std::vector<char> line(sizeof obj.EntryInfo.ObjectClass + 2 + kNameBufferSize);
  auto take = [&] {
    CurrentPlatform().ProcessMessages();
    if (obj.EntryInfo.EntryFlags & kEntryFlagContainer) containers.Add(obj.EntryName);
    size_t classLength = strnlen(obj.EntryInfo.ObjectClass, sizeof obj.EntryInfo.ObjectClass);
    size_t length = classLength + 2 + obj.EntryName.size();
    if (length > line.size()) line.resize(length);
    std::memcpy(line.data(), obj.EntryInfo.ObjectClass, classLength);
    std::memcpy(line.data() + classLength, ": ", 2);
    std::memcpy(line.data() + classLength + 2, obj.EntryName.data(), obj.EntryName.size());
    objects.Add(std::string_view(line.data(), length));
  };
  int32_t status = FindFirstObject(context, name.substr(0, kMaxName), false, obj);
  if (status == 0) {
    if (obj.BatchCount > 0) take();
    while ((status = FindNextObject(obj)) == 0) take();
  }
  CurrentPlatform().SetScreenCursor(saved);
  return status == kNoMoreObjects ? 0 : status;
}

namespace {

// Whether `name` reaches the client whole: with its leading "." within a name's 255 characters.
bool FitsName(const std::string& name) {
  return name.size() + (!name.empty() && name.front() == '.' ? 0 : 1) <= kMaxName;
}

struct Walk {
  DirContext context;
  TWalkCallback callback;
  void* data;
  TWalkFailure failed;

  void Report(const std::string& container, int32_t status) const {
    if (failed != nullptr) failed(container, status, data);
  }
};

void WalkLevel(const Walk& walk, const std::string& name) {
  TCursor saved = CurrentPlatform().ScreenCursor();
  CurrentPlatform().SetScreenCursor(crHourGlass);
  TNDSObj obj;
  // A listing that hands out an entry twice must not make the walk count its subtree twice.
  std::unordered_set<std::string> seen;
  auto visit = [&] {
    if (!(obj.EntryInfo.EntryFlags & kEntryFlagContainer)) return;
    std::string entry = obj.EntryName;
    std::string child = ChildName(name, entry);
    // One component more than this level, or the child could name this level or another entry.
    if (entry.empty() || entry.find('.') != std::string::npos) {
      return walk.Report(child, kErrBadName);
    }
    if (!FitsName(child)) return walk.Report(child, kErrNameTooLong);
    if (!seen.insert(RdnKey(entry)).second) return;
    WalkLevel(walk, child);
    walk.callback(name, entry, walk.data);
  };
  int32_t status = FindFirstObject(walk.context, name, true, obj);
  if (status == 0) {
    if (obj.BatchCount > 0) visit();
    while ((status = FindNextObject(obj)) == 0) visit();
  }
  if (status != kNoMoreObjects) walk.Report(name, status);
  CurrentPlatform().SetScreenCursor(saved);
}

}  // namespace

void WalkSubtree(DirContext context, const std::string& name, TWalkCallback callback, void* data) {
  WalkSubtree(context, name, callback, data, nullptr);
}

void WalkSubtree(DirContext context, const std::string& name, TWalkCallback callback, void* data,
                 TWalkFailure failed) {
  Walk walk{context, callback, data, failed};
  if (!FitsName(name)) return walk.Report(name, kErrNameTooLong);
  WalkLevel(walk, name);
}

std::string ChildName(const std::string& parent, const std::string& child) {
  if (parent == "[root]") return child;
  if (!parent.empty() && parent.front() == '.') return "." + child + parent;
  return child + "." + parent;
}

// --- Platform helpers

std::string ApplicationTitleFromPath(std::string_view path) {
  size_t slash = path.find_last_of('/');
  std::string_view file = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string title(file.substr(0, file.find('.')));
  for (size_t i = 1; i < title.size(); ++i) {
    if (title[i] >= 'A' && title[i] <= 'Z') title[i] = static_cast<char>(title[i] - 'A' + 'a');
  }
  return title;
}

int32_t TallySubtree(DirContext context, const std::string& name, const TallyProgress& progress,
                     SubtreeTally& tally) {
  return TallySubtree(context, name, TallyRequest(), progress, tally);
}

int32_t TallySubtree(DirContext context, const std::string& name, const TallyRequest& request,
                     const TallyProgress& progress, SubtreeTally& tally) {
  tally = SubtreeTally();
  SubtreeReporter* reporter = Client().Reporter();
  if (reporter == nullptr) return kErrNotSupported;
  // Counted from the root, as a count names it, but whole: the tally has no name buffer to fit.
  std::string rooted = !name.empty() && name.front() == '.' ? name : "." + name;
  return reporter->TallySubtree(context, rooted.c_str(), request, progress, tally);
}

int32_t EstimateSubtree(DirContext context, const std::string& name, uint64_t& estimate) {
  estimate = 0;
  SubtreeReporter* reporter = Client().Reporter();
  if (reporter == nullptr) return kErrNotSupported;
  std::string rooted = !name.empty() && name.front() == '.' ? name : "." + name;
  return reporter->EstimateSubtree(context, rooted.c_str(), estimate);
}

int32_t FindInSubtree(DirContext context, const std::string& name, std::string_view text,
                      const FindLimits& limits, const FoundSink& found, FindOutcome& outcome) {
  outcome = FindOutcome();
  SubtreeFinder* finder = Client().Finder();
  if (finder == nullptr) return kErrNotSupported;
  std::string rooted = !name.empty() && name.front() == '.' ? name : "." + name;
  return finder->FindInSubtree(context, rooted.c_str(), text, limits, found, outcome);
}

}  // namespace qm
