// The services a batch of conversions needs (zeb-batch): from any thread, and none of them ends
// the program. Each step says how it went; the caller decides what a failure means for the file
// it was working on, and the other files go on. An output is either the old file or the whole new
// one: the new one is written beside it under a name of its own, put on the disk and only then
// renamed over the output's name.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/types.h"

namespace zeb::platform::batch {

// ---- The process ---------------------------------------------------------------------------

// Makes the process safe to run, before anything is opened (a closed standard descriptor is
// opened on the null device), and installs the handlers of the signals that stop a batch:
// SIGINT, SIGTERM and SIGHUP are recorded (one ignored when the program started stays ignored);
// a write to a closed pipe or past the file size limit fails instead of ending the process.
void Start();

// The arguments after the program's name, as the system gives them (on Windows, the wide
// command line in UTF-8).
std::vector<std::string> Arguments(int argc, char** argv);

// The signal that is to stop the batch (the first to arrive), or 0.
int StopSignal();
// The signal's name, as "SIGINT".
std::string SignalName(int signal);
// Ends the process by `signal`, with that signal's own default action.
[[noreturn]] void EndBySignal(int signal);
[[noreturn]] void Exit(int status);

// Writes all of `text` to standard output or standard error; false when it could not.
bool WriteOutput(std::string_view text);
bool WriteError(std::string_view text);
// True when standard error is a terminal, and then its width in columns (80 when unknown).
bool ErrorIsTerminal();
int ErrorWidth();

// The processors this process may run on; at least 1.
int ProcessorCount();

// Raises the process's soft limit of open descriptors to its hard one, and returns how many more
// it may open beside those open now.
std::size_t RoomForDescriptors();

// The system's words for error number `error`, as "No such file or directory".
std::string ErrorText(int error);

// ---- What went wrong -----------------------------------------------------------------------

enum class Reason : std::uint8_t {
  kSystem,         // the system refused: `error` says why
  kOutputIsInput,  // the output is the input file itself (by any name)
  kNotRegular,     // a FIFO, a device, a socket: no file of data
  kFolder,         // a folder where a file was to be
  kOutputIsLink,   // the output's name is a symbolic link
  kSameOutput,     // another input of the batch has this output
  kMadeUp,         // a file the system makes up as it is read (/proc, /sys): no file of data
  kShrank,         // the input ended before its length while it was read (ENODATA)
  kReadOnly,       // the old output may not be written
  kReplaced,       // something else is in the place of the file or folder found before
  kOthersLink,     // another user's link on the output's way leads where she may not write
};

struct Problem {
  Reason reason = Reason::kSystem;
  int error = 0;
};

// The problem in words: the system's for kSystem, the program's own for the rest.
std::string ProblemText(const Problem& problem);

// ---- Names ---------------------------------------------------------------------------------

// The bytes that separate the parts of a path: "/" on POSIX, "\\" and "/" on Windows.
std::string_view PathSeparators();

// False where no name can hold a CR (Windows): a list of names with CR LF line ends is read
// there as the lines without their CR.
bool NamesMayHoldCarriageReturns();

using platform::Identity;

using Kind = EntryKind;

// What `name` is. `follow`: a link counts as what it leads to.
struct Look {
  Kind kind = Kind::kAbsent;
  std::int64_t size = 0;
  int error = 0;  // a look that failed otherwise than by finding nothing
};
Look LookAt(std::string_view name, bool follow);

// Reads the whole of file `name` ("-": standard input) into `text`. A signal that stops the
// batch ends the read with a problem (EINTR).
std::optional<Problem> ReadWholeFile(std::string_view name, std::string& text);

// ---- The standard streams as data (the NAME "-", -c) --------------------------------------

// True when standard output is a terminal (a console): converted data never goes there.
bool OutputIsTerminal();

// A time as seconds since 1970 and the nanoseconds within that second (0 to 999,999,999): any
// time a file system keeps, also past 2262, where nanoseconds since 1970 outgrow 64 bits.
struct Time {
  std::int64_t seconds = 0;
  std::int32_t nanoseconds = 0;
};

// A file's times.
struct FileTimes {
  Time access, modify;
};

// ---- The folders of a run -----------------------------------------------------------------

// One entry of a folder, as Places::List found it.
struct Found {
  std::string name;
  Kind kind = Kind::kOther;  // links are not followed
  Identity identity;
  std::int64_t size = 0;
};

// The folders a run lists and writes to. Each is reached from its parent's descriptor by its
// last part, and must then be the folder it was when it was first reached or listed (its
// identity), however paths change meanwhile. At most a bounded number are held open at once;
// one that is no longer held is reached again from one that is (its parent, its child by "..",
// or for a folder given by its path, that path), its identity checked. Safe from any thread.
class Places {
 public:
  using Index = std::uint32_t;
  static constexpr Index kNone = 0xffffffff;

  Places();
  ~Places();
  Places(const Places&) = delete;
  Places& operator=(const Places&) = delete;

  // Sets how many folders may be held open at once besides the kept ones (at least 1).
  void SetHeld(std::size_t count);

  // A folder named by `path` ("" for the current one), walked as an input's way is, or as an
  // output's way (`output`; `make`: the parts that are missing are made). The same path and use
  // give the same place. Reached when first needed; `keep`: then held for the whole run.
  Index AddPath(std::string_view path, bool output, bool make, bool keep);
  // The folder `name` that List found in `parent`, with `identity`.
  Index AddListed(Index parent, std::string_view name, const Identity& identity);
  // The output folder `name` in the output folder `parent`, made when first needed where its
  // parent's missing parts are made.
  Index AddBelow(Index parent, std::string_view name);

  // The place's name for messages: its path, or its parent's name and its last part.
  std::string Name(Index place) const;

  // The entries of `place` but "." and "..", in no particular order, each looked at without
  // following a link (a regular file's identity and size, a folder's identity).
  std::optional<Problem> List(Index place, std::vector<Found>& entries);
  // The entry `base` of `place`, looked at as List looks at its entries (a link not followed); a
  // problem when it cannot be looked at there (where no such look is made, always one).
  std::optional<Problem> Look(Index place, std::string_view base, Found& found);

 private:
  friend class Input;
  friend class Folder;
  struct Node {
    Index parent = kNone;
    std::string name;     // the path (a root) or the last part
    bool output = false;  // reached by the rules of an output's way
    bool make = false;    // missing parts are made
    bool keep = false;    // held for the run once reached
    bool known = false;   // `identity` is known: checked at each reach
    Identity identity;
    std::intptr_t handle = -1;
    std::uint32_t depth = 0;
    std::uint32_t users = 0;  // steps at work on its handle now: it is not let go meanwhile
    bool plain = false;       // its file system makes up no file as it is read (POSIX)
    std::list<Index>::iterator held;  // its place in held_, while it is held and not kept
  };
  // With mutex_ held: Name().
  std::string NameOf(Index place) const;
  // A handle of its own on `place` (reached now if it is not held) for the caller to close, or
  // the problem.
  std::optional<Problem> Duplicate(Index place, std::intptr_t& handle);
  // The held handle of `place` (reached now if it is not held), kept open until Return().
  struct Lent {
    std::intptr_t handle = -1;
    Identity identity;
    bool plain = false;
  };
  std::optional<Problem> Borrow(Index place, Lent& lent);
  void Return(Index place);
  // With mutex_ held: the held handle of `place`, reached as needed.
  std::optional<Problem> Reach(Index place, std::intptr_t& handle);
  // With mutex_ held: keeps `handle` as `place`'s, last in line to stay, closing the least
  // recently reached ones beyond the number held.
  void Hold(Index place, std::intptr_t handle);
  // With mutex_ held: opens `place` from its held parent, its held child `from` ("..") or its
  // path, checking or learning its identity.
  std::optional<Problem> OpenFromParent(Index place, std::intptr_t parent, std::intptr_t& handle);
  std::optional<Problem> OpenFromChild(Index place, std::intptr_t child, std::intptr_t& handle);
  std::optional<Problem> OpenRoot(Index place, std::intptr_t& handle);
  // With mutex_ held: reaches `above`, a folder above the held `from`, by ".." from it; false
  // when a folder on the way is no longer the one it was.
  bool ClimbTo(Index from, Index above);

  std::vector<Node> nodes_;
  std::map<std::string, Index> roots_;  // AddPath's places by path and use
  std::list<Index> held_;  // the held places that are not kept, the latest reached first
  std::size_t limit_ = 32;
  std::array<Index, 4> recent_{kNone, kNone, kNone, kNone};  // places reached lately
  std::size_t next_recent_ = 0;
  mutable std::mutex mutex_;
};

// ---- Files ---------------------------------------------------------------------------------

// An input, open for reading: a regular file (a link is followed).
class Input {
 public:
  Input() = default;
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  // Opens `name`; a folder, anything that is no regular file, and a file the system makes up as
  // it is read are refused.
  std::optional<Problem> Open(std::string_view name);
  // Opens the entry `base` of `folder` that List found as the regular file `listed`, without
  // following a link; anything else there now is refused (kReplaced).
  std::optional<Problem> Open(Places& places, Places::Index folder, std::string_view base,
                              const Identity& listed);

  // Reads `size` bytes at byte `offset`, all of them before length(): an end that comes first
  // is kShrank. `bytes` is what came before a problem.
  struct Read {
    std::size_t bytes = 0;
    std::optional<Problem> problem;
  };
  Read ReadAt(void* buffer, std::size_t size, std::int64_t offset) const;

  // Opens standard input, whatever it is (a pipe, a FIFO, a terminal, a file): read with
  // ReadStream(). Its length is unknown (0), its identity none.
  void OpenStandardInput();
  // Reads what standard input has, up to `size` bytes, waiting for it as long as it takes: no
  // bytes only at the end. A signal that stops the batch ends the wait (error EINTR).
  Read ReadStream(void* buffer, std::size_t size) const;

  // The input's access and modification times.
  std::optional<Problem> Times(FileTimes& times) const;

  std::int64_t length() const { return length_; }
  const Identity& identity() const { return identity_; }
  // Which of the group's and others' read and write rights the input has, as mode bits.
  unsigned shared_rights() const { return shared_rights_; }
  // The group those rights are given to (POSIX), as a number.
  std::uint32_t group() const { return group_; }

 private:
  friend struct KeptInput;  // the system's own part: how an opened file becomes this input
  std::intptr_t handle_ = -1;
  std::int64_t length_ = 0;
  Identity identity_;
  unsigned shared_rights_ = 0;
  std::uint32_t group_ = 0;
};

// A folder that outputs go to, held open: every step on a name in it is made relative to it,
// however its path changes meanwhile.
class Folder {
 public:
  Folder() = default;
  ~Folder();
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  friend class Places;

  // Opens the folder `name`; with `make`, a part of its path that is not there is made.
  std::optional<Problem> Open(std::string_view name, bool make);
  // Opens the place `place` of `places`, reached or made as needed.
  std::optional<Problem> Open(Places& places, Places::Index place);

  const Identity& identity() const { return identity_; }
  std::intptr_t handle() const { return handle_; }
  const std::string& path() const { return path_; }
  // Puts the folder's entries (a rename into it) on the disk; 0, or the error number.
  int Flush() const;

 private:
  std::intptr_t handle_ = -1;
  Identity identity_;
  std::string path_;  // for the systems whose renames go by name
};

// The output's last part `base` in `folder` as that folder's file system compares names: two
// outputs of one folder are one file when these are equal. Windows folds case, drops trailing
// dots and blanks, and takes an existing file's short name for its long one; on Linux vfat,
// exfat, CIFS and ext4 or f2fs folders with casefolding fold case (vfat drops trailing dots
// too). Elsewhere `base` itself.
std::string ComparedName(const Folder& folder, std::string_view base);

// The new file of one output, from its creation to its rename over the output's name. Dropped
// or discarded before Commit() (a failure, a signal), the new file is removed, and the old
// output is as it was.
class Replacement {
 public:
  Replacement() = default;
  ~Replacement();
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  // Looks at `base` in `folder` (only a regular file that may be written may be there, and not
  // `input` itself), and creates the new file beside it, unnamed where the file system can:
  // owner read and write; for others at most the rights `input` gives them, for the new file's
  // group too unless that is another group than the input's; less the umask. Where the system
  // tells whether a name is taken as it names a file (POSIX), an unnamed new file's old output
  // is looked at only once PutInPlace() finds one there: a refusal then comes from Commit() or
  // PutInPlace().
  std::optional<Problem> Begin(const Folder& folder, std::string_view base, const Input& input);
  // Writes all of `size` bytes at the end of the new file.
  std::optional<Problem> Write(const void* data, std::size_t size);
  // Puts the new file on the disk, gives it the output's name (an unnamed one is linked there
  // when no old output is, else under a name of its own first) or renames it over the old
  // output, and puts the folder on the disk.
  std::optional<Problem> Commit();
  // Commit() in three steps, for new files put on the disk in a group: Finish() after the last
  // Write() and SetTimes() starts the write-back of what is left; FlushTogether() puts the group
  // on the disk; PutInPlace() then gives the new file the output's name as Commit() does, and
  // leaves the folder's flush to Folder::Flush().
  std::optional<Problem> Finish();
  std::optional<Problem> PutInPlace();
  // Removes the new file, unless Commit() has put it in the output's place already.
  std::optional<Problem> Discard();
  // Gives the new file `times`, after its last Write() and before Commit().
  std::optional<Problem> SetTimes(const FileTimes& times);

 private:
  const Folder* folder_ = nullptr;
  std::string base_, temporary_;
  std::intptr_t handle_ = -1;
  std::int64_t written_ = 0, written_back_ = 0;
  bool unnamed_ = false;   // the new file has no name yet (O_TMPFILE)
  bool replaces_ = false;  // an old output was there when it was looked at
  Identity input_;         // the input's, which the old output may not be
  friend void FlushTogether(const std::vector<Replacement*>& files,
                            std::vector<std::optional<Problem>>& problems);
};

// True when the file system of `folder` keeps its files in memory alone (tmpfs): their flushes
// cost nothing, and a group gains nothing.
bool KeepsInMemory(const Folder& folder);

// Puts the new files `files` (each Finish()ed) on the disk together, each with its own error
// (problems[i] is files[i]'s): on Linux one flush of their file system (syncfs), after which each
// file's own flush finds its data down; where that flush cannot be had, each file's own alone.
void FlushTogether(const std::vector<Replacement*>& files,
                   std::vector<std::optional<Problem>>& problems);

// Writes all of `size` bytes to standard output; 0, or the error number (its reader has left:
// EPIPE, not a signal).
int WriteStandardOutput(const void* data, std::size_t size);

// The output `base` of `folder` as -u looks at it, changing nothing.
struct OutputLook {
  bool regular = false;          // a regular file is there (not a link)
  Time modify;                   // its modification time
  std::int64_t granularity = 1;  // the ns the folder's file system counts its times in
};
OutputLook LookAtOutput(const Folder& folder, std::string_view base);

// What Replacement::Begin() would refuse in `base` of `folder` for `input`, changing nothing.
std::optional<Problem> CheckOutput(const Folder& folder, std::string_view base, const Input& input);

}  // namespace zeb::platform::batch
