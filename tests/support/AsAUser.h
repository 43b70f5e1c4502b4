// For the tests of what a user may not do: root, as the tests often run, sets aside for a while the
// capabilities that let it past permission checks.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace qm::test {

// Root passes permission checks that stop a user, so for the length of a case root sets aside
// the capabilities that override them (on this thread); anyone else needs nothing.
class AsAUser {
 public:
  AsAUser() {
    if (geteuid() != 0) return;
    if (syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    for (int cap : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER}) {
      lowered[0].effective &= ~(1u << cap);
    }
    lowered_ = syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~AsAUser() {
    if (lowered_) syscall(SYS_capset, &header_, saved_);
  }
  bool Lowered() const { return geteuid() != 0 || lowered_; }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool lowered_ = false;
};

}  // namespace qm::test
