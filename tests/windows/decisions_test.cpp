// The Windows file steps' decisions, fed with the values Windows gives for the cases wine cannot
// show: reparse points (wine shows a Linux link as the file it leads to, and makes none of its
// own), a name replaced between two steps, a CREATE_NEW through a dangling link, a system call
// out of memory.
#include "platform/windows/decisions.h"

#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <vector>

#include "platform/error_map.h"
#include "platform/errors.h"
#include "platform/system.h"
#include "platform/windows/internal.h"

namespace zeb::platform::windows {
namespace {

using Action = Step::Action;

constexpr DWORD kArchive = FILE_ATTRIBUTE_ARCHIVE;

// Reparse tags as Windows gives them (winnt.h): the first two stand for another name.
constexpr DWORD kSymlinkTag = 0xA000000C;     // IO_REPARSE_TAG_SYMLINK
constexpr DWORD kMountPointTag = 0xA0000003;  // IO_REPARSE_TAG_MOUNT_POINT (a junction)
constexpr DWORD kCloudTag = 0x9000101A;       // IO_REPARSE_TAG_CLOUD_1 (OneDrive)
constexpr DWORD kDedupTag = 0x80000013;       // IO_REPARSE_TAG_DEDUP
constexpr DWORD kWofTag = 0x80000017;         // IO_REPARSE_TAG_WOF (a compressed system file)

// A handle of a file of a disk with these attributes, the folder's own entry.
Seen Disk(DWORD attributes, bool in_place = true) {
  return {0, FILE_TYPE_DISK, attributes, 0, in_place};
}

// A reparse point with the tag `tag`.
Seen Reparse(DWORD attributes, DWORD tag) {
  return {0, FILE_TYPE_DISK, attributes | FILE_ATTRIBUTE_REPARSE_POINT, tag, true};
}

Seen OpenFailed(DWORD error) {
  return {error, FILE_TYPE_UNKNOWN, 0, 0, true};
}

TEST(WindowsDecisionTest, WhatALookAtANameFound) {
  struct Case {
    const char* what;
    Seen seen;
    NameKind kind;
    DWORD error;
  };
  const Case cases[] = {
      {"nothing there", OpenFailed(ERROR_FILE_NOT_FOUND), NameKind::kAbsent, 0},
      {"no folder there", OpenFailed(ERROR_PATH_NOT_FOUND), NameKind::kAbsent, 0},
      {"a look that was refused", OpenFailed(ERROR_ACCESS_DENIED), NameKind::kAbsent,
       ERROR_ACCESS_DENIED},
      {"a plain file", Disk(kArchive), NameKind::kRegular, 0},
      {"a read-only file is still a file", Disk(FILE_ATTRIBUTE_READONLY), NameKind::kRegular, 0},
      // With FILE_FLAG_OPEN_REPARSE_POINT the handle is the reparse point itself, whatever it
      // leads to, or whether it leads anywhere.
      {"a symbolic link to a file, or a dangling one", Reparse(kArchive, kSymlinkTag),
       NameKind::kLink, 0},
      {"a junction or directory link", Reparse(FILE_ATTRIBUTE_DIRECTORY, kMountPointTag),
       NameKind::kLink, 0},
      // The reparse points of a filter are the files they are.
      {"a cloud placeholder", Reparse(kArchive | FILE_ATTRIBUTE_OFFLINE, kCloudTag),
       NameKind::kRegular, 0},
      {"a deduplicated file", Reparse(kArchive, kDedupTag), NameKind::kRegular, 0},
      {"a compressed system file (WOF)", Reparse(kArchive, kWofTag), NameKind::kRegular, 0},
      {"a cloud folder", Reparse(FILE_ATTRIBUTE_DIRECTORY, kCloudTag), NameKind::kFolder, 0},
      {"a link shown as the file it leads to (wine): not the folder's own entry",
       Disk(kArchive, false), NameKind::kLink, 0},
      {"a folder", Disk(FILE_ATTRIBUTE_DIRECTORY), NameKind::kFolder, 0},
      {"a hidden file", Disk(kArchive | FILE_ATTRIBUTE_HIDDEN), NameKind::kHidden, 0},
      {"a system file", Disk(FILE_ATTRIBUTE_SYSTEM), NameKind::kHidden, 0},
      // wine gives NUL the folder attribute: the type decides.
      {"NUL", {0, FILE_TYPE_CHAR, FILE_ATTRIBUTE_DIRECTORY, 0, true}, NameKind::kDevice, 0},
      {"a pipe", {0, FILE_TYPE_PIPE, 0, 0, true}, NameKind::kPipe, 0},
  };
  for (const Case& c : cases) {
    const Classified got = Classify(c.seen);
    EXPECT_EQ(got.kind, c.kind) << c.what;
    EXPECT_EQ(got.error, c.error) << c.what;
  }
}

// The old output, as the delete sees it: only a file of its own that may be written and is
// still the one first looked at is deleted.
TEST(WindowsDecisionTest, TheDeleteKeepsAnythingButTheFileFirstLookedAt) {
  struct Case {
    const char* what;
    Seen seen;
    bool same_as_first;
    Action action;
    Message message;
    DWORD error;
  };
  const Case cases[] = {
      {"the file", Disk(kArchive), true, Action::kGo, Message::kPathFileAccessError, 0},
      {"gone meanwhile", OpenFailed(ERROR_FILE_NOT_FOUND), true, Action::kGone,
       Message::kPathFileAccessError, 0},
      {"read-only", Disk(FILE_ATTRIBUTE_READONLY), true, Action::kRefuse,
       Message::kPathFileAccessError, ERROR_ACCESS_DENIED},
      {"another file put in its place", Disk(kArchive), false, Action::kRefuse,
       Message::kPermissionDenied, ERROR_BUSY},
      {"a symbolic link", Reparse(kArchive, kSymlinkTag), true, Action::kRefuse,
       Message::kPathFileAccessError, kStoppedOnSymlink},
      {"a junction", Reparse(FILE_ATTRIBUTE_DIRECTORY, kMountPointTag), true, Action::kRefuse,
       Message::kPathFileAccessError, kStoppedOnSymlink},
      {"a cloud placeholder is replaced as the file it is", Reparse(kArchive, kCloudTag), true,
       Action::kGo, Message::kPathFileAccessError, 0},
      {"a link shown as its target", Disk(kArchive, false), true, Action::kRefuse,
       Message::kPathFileAccessError, kStoppedOnSymlink},
      {"a folder", Disk(FILE_ATTRIBUTE_DIRECTORY), true, Action::kRefuse,
       Message::kPathFileAccessError, ERROR_ACCESS_DENIED},
      {"a device",
       {0, FILE_TYPE_CHAR, 0, 0, true},
       true,
       Action::kRefuse,
       Message::kPathFileAccessError,
       ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    const Classified seen = Classify(c.seen);
    const Step step = DecideDelete(seen.kind, c.seen.attributes, c.same_as_first);
    EXPECT_EQ(step.action, c.action) << c.what;
    if (step.action == Action::kRefuse) {
      EXPECT_EQ(step.message, c.message) << c.what;
      EXPECT_EQ(step.error, c.error) << c.what;
    }
  }
}

// The output's open, from the name's first look and the look just before it: a name the run
// deleted or where nothing was is created new or not at all; a device is written as it is; a
// link of any kind, dangling or not, never.
TEST(WindowsDecisionTest, TheOutputIsCreatedNewOrRefused) {
  struct Case {
    const char* what;
    Seen first;
    bool deleted;
    Seen now;
    Action action;
    Message message;
    DWORD error;
  };
  const Seen absent = OpenFailed(ERROR_FILE_NOT_FOUND);
  const Seen nul{0, FILE_TYPE_CHAR, FILE_ATTRIBUTE_DIRECTORY, 0, true};
  const Case cases[] = {
      {"a new name", absent, false, absent, Action::kCreateNew, Message::kPathFileAccessError, 0},
      {"the old output, deleted", Disk(kArchive), true, absent, Action::kCreateNew,
       Message::kPathFileAccessError, 0},
      {"a file put there after the delete", Disk(kArchive), true, Disk(kArchive), Action::kRefuse,
       Message::kPathFileAccessError, ERROR_FILE_EXISTS},
      {"a link put there after the delete", Disk(kArchive), true, Reparse(kArchive, kSymlinkTag),
       Action::kRefuse, Message::kPathFileAccessError, kStoppedOnSymlink},
      {"a link put there where nothing was", absent, false, Reparse(kArchive, kSymlinkTag),
       Action::kRefuse, Message::kPathFileAccessError, kStoppedOnSymlink},
      {"a dangling symbolic link", Reparse(kArchive, kSymlinkTag), false,
       Reparse(kArchive, kSymlinkTag), Action::kRefuse, Message::kPathFileAccessError,
       kStoppedOnSymlink},
      {"a junction", Reparse(FILE_ATTRIBUTE_DIRECTORY, kMountPointTag), false,
       Reparse(FILE_ATTRIBUTE_DIRECTORY, kMountPointTag), Action::kRefuse,
       Message::kPathFileAccessError, kStoppedOnSymlink},
      {"a folder", Disk(FILE_ATTRIBUTE_DIRECTORY), false, Disk(FILE_ATTRIBUTE_DIRECTORY),
       Action::kRefuse, Message::kPathFileAccessError, ERROR_ACCESS_DENIED},
      // The system's own search does not show it, so it was never found nor deleted.
      {"a hidden file", Disk(FILE_ATTRIBUTE_HIDDEN), false, Disk(FILE_ATTRIBUTE_HIDDEN),
       Action::kRefuse, Message::kPathFileAccessError, ERROR_FILE_EXISTS},
      {"NUL", nul, false, nul, Action::kOpenAsItIs, Message::kPathFileAccessError, 0},
      {"a cloud placeholder, deleted", Reparse(kArchive, kCloudTag), true, absent,
       Action::kCreateNew, Message::kPathFileAccessError, 0},
      {"a device replaced by a file", nul, false, Disk(kArchive), Action::kRefuse,
       Message::kPermissionDenied, ERROR_BUSY},
  };
  for (const Case& c : cases) {
    const Step step = DecideOutput(Classify(c.first).kind, c.deleted, Classify(c.now).kind);
    EXPECT_EQ(step.action, c.action) << c.what;
    if (step.action == Action::kRefuse) {
      EXPECT_EQ(step.message, c.message) << c.what;
      EXPECT_EQ(step.error, c.error) << c.what;
    }
  }
}

// CREATE_NEW "fails if the file exists", a link included, since FILE_FLAG_OPEN_REPARSE_POINT
// keeps it from being followed: what is there then says why.
TEST(WindowsDecisionTest, ACreateThatFindsTheNameTakenSaysWhatIsThere) {
  struct Case {
    const char* what;
    Seen now;
    DWORD error;
  };
  const Case cases[] = {
      {"a dangling link on Windows", Reparse(kArchive, kSymlinkTag), kStoppedOnSymlink},
      {"a dangling link wine shows as nothing", OpenFailed(ERROR_FILE_NOT_FOUND),
       ERROR_FILE_EXISTS},
      {"a file made meanwhile", Disk(kArchive), ERROR_FILE_EXISTS},
      {"a folder made meanwhile", Disk(FILE_ATTRIBUTE_DIRECTORY), ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    const Step step = AfterCreateFoundName(Classify(c.now).kind);
    EXPECT_EQ(step.action, Action::kRefuse) << c.what;
    EXPECT_EQ(step.message, Message::kPathFileAccessError) << c.what;
    EXPECT_EQ(step.error, c.error) << c.what;
  }
}

// Whether a handle is the folder's own entry of the name, from its final paths.
TEST(WindowsDecisionTest, AHandleIsTheFoldersOwnEntryOrALinksTarget) {
  struct Case {
    const char* what;
    std::wstring folder, normalized, opened, base;
    bool in_place;
    std::wstring short_name = L"";
  };
  const std::wstring dir = L"\\Device\\HarddiskVolume2\\data";
  const Case cases[] = {
      {"the entry", dir, dir + L"\\out.txt", dir + L"\\out.txt", L"out.txt", true},
      {"another case, beyond ASCII", dir, dir + L"\\\u00e9t\u00e9.txt",
       dir + L"\\\u00e9t\u00e9.txt", L"\u00c9T\u00c9.TXT", true},
      {"a short name as typed", dir, dir + L"\\output file.txt", dir + L"\\OUTPUT~1.TXT",
       L"OUTPUT~1.TXT", true},
      {"a short name, both final paths long", dir, dir + L"\\output file.txt",
       dir + L"\\output file.txt", L"output~1.txt", true, L"OUTPUT~1.TXT"},
      {"a short name of another file", dir, dir + L"\\output file.txt", dir + L"\\output file.txt",
       L"OUTPUT~2.TXT", false, L"OUTPUT~1.TXT"},
      {"trailing dots and blanks, which Windows drops", dir, dir + L"\\out.txt", dir + L"\\out.txt",
       L"out.txt. .", true},
      {"in the root of a volume", L"\\Device\\HarddiskVolume2\\",
       L"\\Device\\HarddiskVolume2\\out.txt", L"\\Device\\HarddiskVolume2\\out.txt", L"out.txt",
       true},
      {"a link to a file of the same folder, shown as it (wine)", dir, dir + L"\\target.txt",
       dir + L"\\target.txt", L"out.txt", false},
      {"a link to a file of that name elsewhere", dir, L"\\Device\\HarddiskVolume2\\other\\out.txt",
       L"\\Device\\HarddiskVolume2\\other\\out.txt", L"out.txt", false},
      {"a folder on the way that changed", dir, L"\\Device\\HarddiskVolume3\\data\\out.txt",
       L"\\Device\\HarddiskVolume3\\data\\out.txt", L"out.txt", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(InPlace(c.folder, c.normalized, c.opened, c.base, c.short_name), c.in_place)
        << c.what;
  }
}

// Another user's link in a folder that others may write is refused, as the kernel's
// protected_symlinks does on Linux; wine makes no links and keeps no access lists to show it.
TEST(WindowsDecisionTest, OnlyTrustedAccountsLinksAreFollowedInFoldersOthersMayWrite) {
  const AccessEntry own_folder[] = {
      {ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, true},  // the user, SYSTEM, administrators
      {ACCESS_ALLOWED_ACE_TYPE, 0, FILE_GENERIC_READ | FILE_GENERIC_EXECUTE, false},  // Users
  };
  const AccessEntry drive_root[] = {
      // C:\ : Authenticated Users may make folders
      {ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ALL_ACCESS, true},
      {ACCESS_ALLOWED_ACE_TYPE, 0, FILE_ADD_SUBDIRECTORY, false},
  };
  const AccessEntry inherited_only[] = {
      // what the folder passes on, not the folder itself
      {ACCESS_ALLOWED_ACE_TYPE, INHERIT_ONLY_ACE | OBJECT_INHERIT_ACE, FILE_ALL_ACCESS, false},
  };
  const AccessEntry denied[] = {{ACCESS_DENIED_ACE_TYPE, 0, FILE_ADD_FILE, false}};
  const AccessEntry shared_folder[] = {{ACCESS_ALLOWED_ACE_TYPE, 0, GENERIC_WRITE, false}};
  struct Case {
    const char* what;
    bool has_list;
    const AccessEntry* entries;
    std::size_t count;
    bool others_may_write;
  };
  const Case cases[] = {
      {"the user's own folder", true, own_folder, std::size(own_folder), false},
      {"the root of a drive", true, drive_root, std::size(drive_root), true},
      {"rights only passed on", true, inherited_only, std::size(inherited_only), false},
      {"a right denied", true, denied, std::size(denied), false},
      {"a folder everyone may write", true, shared_folder, std::size(shared_folder), true},
      {"no access list at all", false, nullptr, 0, true},
  };
  for (const Case& c : cases) {
    const bool shared = OthersMayWrite(c.has_list, c.entries, c.count);
    EXPECT_EQ(shared, c.others_may_write) << c.what;
    // Another user's link there is refused; a trusted account's, or one whose owner cannot be
    // had, is followed.
    EXPECT_EQ(RefuseOthersLink(shared, true, false), c.others_may_write) << c.what;
    EXPECT_FALSE(RefuseOthersLink(shared, true, true)) << c.what;
    EXPECT_FALSE(RefuseOthersLink(shared, false, false)) << c.what;
  }
}

// A system call that ran out of memory reports the same line as an allocation of the program's
// own that failed (Too many files, step 00, ERROR_NOT_ENOUGH_MEMORY), however the call said it.
TEST(WindowsDecisionTest, OutOfMemoryIsOneReportWhicheverCallRanOut) {
  const std::string allocation =
      ReportLine(Message::kTooManyFiles, Operation::kRun, 0, sys::OutOfMemoryError());
  for (const DWORD said : {DWORD{ERROR_NOT_ENOUGH_MEMORY}, DWORD{ERROR_OUTOFMEMORY}}) {
    const int err = SameErrorForMemory(said);
    EXPECT_EQ(ReportLine(MessageFor(Operation::kRun, err), Operation::kRun, 0, err), allocation)
        << said;
    for (const Operation step : {Operation::kOpenBinary, Operation::kReadBytes,
                                 Operation::kWriteBytes, Operation::kConsole}) {
      EXPECT_EQ(MessageFor(step, err), Message::kTooManyFiles) << said;
    }
  }
}

// A network share that went away mid-run, and a system out of its own resources, have the
// message nearest to them, not the catch-all.
TEST(WindowsDecisionTest, NetworkFailuresAndSystemResourcesHaveTheirNearestMessage) {
  struct Case {
    DWORD error;
    Message message;
  };
  const Case cases[] = {
      {ERROR_NETNAME_DELETED, Message::kDeviceUnavailable},
      {ERROR_UNEXP_NET_ERR, Message::kDeviceUnavailable},
      {ERROR_SEM_TIMEOUT, Message::kDeviceUnavailable},
      {ERROR_NO_SYSTEM_RESOURCES, Message::kTooManyFiles},
  };
  for (const Case& c : cases) {
    for (const Operation step :
         {Operation::kOpenBinary, Operation::kReadBytes, Operation::kWriteBytes}) {
      EXPECT_EQ(MessageFor(step, static_cast<int>(c.error)), c.message) << c.error;
    }
  }
}

// A volume that gives every file the index 0 (and no 128-bit id): no two of its files are
// known to be one, so no output there is "File already open" for being any input.
TEST(WindowsDecisionTest, AnIdOfZerosIsNoIdentity) {
  Identity zero_a, zero_b;
  zero_a.device = zero_b.device = 0x1234;
  Identity one = zero_a, other = zero_a;
  one.inode = 7;
  other.inode = 8;
  EXPECT_FALSE(IsSameFile(zero_a, zero_b));
  EXPECT_FALSE(IsSameFile(zero_a, zero_a));
  EXPECT_FALSE(IsSameFile(zero_a, one));
  EXPECT_TRUE(IsSameFile(one, one));
  EXPECT_FALSE(IsSameFile(one, other));
  Identity high = zero_a;  // only the upper half of a 128-bit id
  high.inode_high = std::uint64_t{1} << 56;
  EXPECT_TRUE(IsSameFile(high, high));
  Identity elsewhere = one;
  elsewhere.device = 0x5678;
  EXPECT_FALSE(IsSameFile(one, elsewhere));
}

// The tail after the program's name, as Windows hands the command line over: the name by the
// first argument's rule (quotes group, backslashes are plain), the rest as typed.
TEST(WindowsCommandLineTest, TheTailStandsAsTyped) {
  struct Case {
    std::wstring line, tail;
  };
  const Case cases[] = {
      {L"zeb in.zeb out.txt", L"in.zeb out.txt"},
      {L"zeb in.zeb  out.txt", L"in.zeb  out.txt"},  // the output's name begins with a blank
      {L"zeb in.zeb ", L"in.zeb "},                  // the empty output name
      {L"zeb", L""},
      {L"zeb   ", L""},
      {L"zeb\tin.zeb out.txt", L"in.zeb out.txt"},
      {L"\"C:\\Program Files\\zeb\\zeb.exe\" in out", L"in out"},
      {L"C:\\zeb\\\"a b\"\\zeb.exe in out", L"in out"},  // quotes inside the name group too
      {L"\"C:\\a b\\\" in out", L"in out"},              // a backslash before a quote is plain
      {L"zeb \"in file\" out", L"\"in file\" out"},      // no quotes taken off the tail
      {L" in out", L"in out"},                           // no name at all: the first blank ends it
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::wstring(TailAfterProgramName(c.line)), c.tail) << c.line.size();
  }
}

// A control handler that waits for the program to end the process returns before Windows'
// own limit for the event (5 s for a closing window, 20 s for a logoff or a shutdown), and at
// once for the keys after which the process goes on.
TEST(WindowsControlTest, AHandlerWaitsNoLongerThanWindowsAllows) {
  EXPECT_EQ(ControlWaitLimit(CTRL_C_EVENT), 0u);
  EXPECT_EQ(ControlWaitLimit(CTRL_BREAK_EVENT), 0u);
  EXPECT_GT(ControlWaitLimit(CTRL_CLOSE_EVENT), 1000u);
  EXPECT_LT(ControlWaitLimit(CTRL_CLOSE_EVENT), 5000u);
  for (const DWORD event : {DWORD{CTRL_LOGOFF_EVENT}, DWORD{CTRL_SHUTDOWN_EVENT}}) {
    EXPECT_GT(ControlWaitLimit(event), 1000u) << event;
    EXPECT_LT(ControlWaitLimit(event), 20000u) << event;
  }
}

// zeb-batch's arguments, split by the C runtime's rules without SHELL32 (which would load
// USER32): the name by the first argument's rule, the rest with quotes and backslashes.
TEST(WindowsCommandLineTest, TheArgumentsSplitAsTheRuntimeSplitsThem) {
  struct Case {
    std::wstring line;
    std::vector<std::wstring> args;
  };
  const Case cases[] = {
      {L"zeb-batch", {}},
      {L"zeb-batch   ", {}},
      {L"zeb-batch a.zeb  b.zeb\tc.zeb", {L"a.zeb", L"b.zeb", L"c.zeb"}},
      {L"\"C:\\Program Files\\zeb-batch.exe\" -o out a", {L"-o", L"out", L"a"}},
      {L"zeb-batch \"one two.zeb\" x", {L"one two.zeb", L"x"}},
      {L"zeb-batch \"\" x", {L"", L"x"}},                // an empty argument
      {L"zeb-batch a\"b c\"d", {L"ab cd"}},              // quotes inside an argument
      {L"zeb-batch C:\\dir\\ x", {L"C:\\dir\\", L"x"}},  // backslashes before no quote
      {L"zeb-batch a\\\\\"b c\"", {L"a\\b c"}},          // 2n backslashes: n, the quote groups
      {L"zeb-batch a\\\"b", {L"a\"b"}},                  // 2n+1: n and a quote
      {L"zeb-batch a\\\\\\\"b", {L"a\\\"b"}},
      {L"zeb-batch \"a\"\"b\" c", {L"a\"b", L"c"}},  // two quotes inside quotes: one
      {L"zeb-batch \"open", {L"open"}},              // a quote never closed
      {L"zeb-batch \u00e9\u00fc.zeb", {L"\u00e9\u00fc.zeb"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitArguments(c.line), c.args) << c.line.size();
  }
}

}  // namespace
}  // namespace zeb::platform::windows
