// The rules on files that zeb and zeb-batch share on POSIX (platform/posix/file_rules.h).
#include "platform/posix/file_rules.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

#include "platform/posix/folders.h"
#include "platform/posix/internal.h"
#include "platform/system.h"

namespace zeb::platform::posix {

namespace {

// File systems whose files are made up as they are read (/proc, /sys and their kind): their
// length says nothing of what they hold, so a conversion of one could not be trusted.
bool IsMadeUpAsRead(long type) {
  switch (static_cast<unsigned long>(type)) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
    case BPF_FS_MAGIC:
    case 0x62656570:  // configfs
    case PSTOREFS_MAGIC:
    case EFIVARFS_MAGIC:
    case SELINUX_MAGIC:
    case SMACK_MAGIC:
    case BINFMTFS_MAGIC:
    case NSFS_MAGIC:
    case 0x65735543:  // fusectl
    case 0x07655821:  // resctrl
      return true;
    default:
      return false;
  }
}

}  // namespace

ContentLook LookAtFileSystem(int fd) {
  struct statfs fs {};
  if (Retry([&] { return fstatfs(fd, &fs); }) != 0) return {Content::kFailed, errno};
  if (IsMadeUpAsRead(static_cast<long>(fs.f_type))) return {Content::kMadeUp, 0};
  return {};
}

NamedInput OpenNamedInput(int start, std::string_view name, std::vector<Identity>* folders) {
  NamedInput input;
  Walked walked = Walk(start, name, true);
  input.found = walked.st;
  input.walk_error = walked.error != 0 ? walked.error : walked.entry < 0 ? ENOENT : 0;
  if (input.walk_error == 0 && S_ISREG(input.found.st_mode)) {
    // O_NONBLOCK: a FIFO put in the file's place since the walk is not waited on.
    input.fd = Retry([&] {
      return openat(walked.folder, walked.base.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    });
    if (input.fd < 0) input.open_error = errno;
  }
  if (input.fd >= 0 && folders != nullptr) *folders = FoldersUpFrom(walked.folder);
  Release(walked);
  if (input.fd < 0) return input;
  if (fstat(input.fd, &input.st) != 0) {
    input.open_error = errno;
  } else {
    input.replaced = !S_ISREG(input.st.st_mode) || !SameFile(input.st, input.found);
  }
  return input;
}

ContentLook LookAtContent(int fd, const struct stat& st) {
  if (const ContentLook fs = LookAtFileSystem(fd); fs.content != Content::kTrusted) return fs;
  // A file whose length reads as 0 but that holds bytes cannot be converted either.
  if (st.st_size == 0) {
    unsigned char byte;
    const sys::Transfer probe = sys::ReadAt(fd, &byte, 1, 0);
    if (probe.status == sys::Status::kFailed || probe.status == sys::Status::kInterrupted) {
      return {Content::kFailed, probe.error};
    }
    if (probe.bytes > 0) return {Content::kMadeUp, 0};
  }
  return {};
}

WriteLook LookAtWriteRights(int folder, const char* base, const struct stat& st) {
  // Removing or replacing a name asks only for the folder's permission; a file that may not be
  // written (no write bit at all, as even root keeps, or none for this user) is kept as it is.
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) return {true, 0};
  if (Retry([&] { return faccessat(folder, base, W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW); }) != 0) {
    return {false, errno};
  }
  return {};
}

mode_t CreationMask() {
  static const mode_t mask = [] {
    const mode_t old = umask(077);
    (void)umask(old);
    return old;
  }();
  return mask;
}

int WidenRights(int fd, const struct stat& created, const Rights* inputs, int count) {
  constexpr mode_t kGroup = S_IRGRP | S_IWGRP;
  constexpr mode_t kOthers = S_IROTH | S_IWOTH;
  mode_t group = kGroup, others = kOthers;
  for (int i = 0; i < count; ++i) {
    const mode_t input_others = inputs[i].mode & kOthers;
    mode_t input_group = inputs[i].mode & kGroup;
    // Another group than the input's is as good as anyone else.
    if (inputs[i].group != created.st_gid) input_group &= input_others << 3;
    group &= input_group;
    others &= input_others;
  }
  const mode_t mode = (S_IRUSR | S_IWUSR | group | others) & ~CreationMask();
  if ((created.st_mode & 07777) == mode) return 0;
  if (Retry([&] { return fchmod(fd, mode); }) == 0) return 0;
  // A file system that keeps no modes of its own (vfat, some FUSE) keeps the rights the file
  // was made with, which are never more than allowed.
  if (errno == EPERM || errno == EOPNOTSUPP) return 0;
  return errno;
}

}  // namespace zeb::platform::posix
