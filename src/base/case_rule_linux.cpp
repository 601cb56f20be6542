#include <sys/vfs.h>

#include "base/case_rule.h"

namespace lumivar::case_rule_internal {

// Linux file systems compare names exactly, except those made for other
// systems. (ext4 and f2fs can fold case per folder; those folders are rare
// and are treated as exact here.)
bool askVolume(const std::string& existingPath) {
  struct statfs fs {};
  if (::statfs(existingPath.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x4d44UL:      // vfat
    case 0x2011BAB0UL:  // exfat
    case 0x482bUL:      // hfsplus
    case 0xFF534D42UL:  // cifs
    case 0xFE534D42UL:  // smb2
    case 0x517BUL:      // smb
      return true;
    default:
      return false;
  }
}

}  // namespace lumivar::case_rule_internal
