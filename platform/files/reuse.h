// What an update takes over from the copy it replaces instead of writing it again. Most
// files of an app are the same from one version to the next: a file of the new payload
// whose path, mode, size and bytes are those of the installed copy's file at that path
// becomes part of the staged copy as it is (a clone of its blocks, or a second name for
// it), and only the rest is copied.
//
// Which of the installed files still hold what was installed is known without reading
// them from the record kept at install time, as git knows it from its index: each file's
// identity (device, inode, size, modification and change times) and its digest. A file
// whose identity still matches has not been written since, for any write moves its change
// time and no caller can set that back. A file the record doesn't vouch for is read and
// its digest compared.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/files/seal.h"
#include "platform/files/tree_copy.h"

namespace hv::platform {

// The files of the installed copy `installed` that a copy of the payload at `tree`, sealed
// with `payload`, may take over: each this account's (`owner`), of the sealed mode and
// size, and holding the sealed bytes, proven by the record at `record` (which may be
// missing, stale or of another copy) or by reading it. Only where the payload's own file
// has the sealed kind, mode and size: a payload damaged there is copied, and the check of
// the staged copy finds it. Its bytes are not read: where they alone are damaged, the
// staged copy takes the sealed bytes from the installed copy and is whole. Nothing when
// `installed` is no folder (a link included).
struct ReusePlan {
  Earlier earlier;
  size_t byRecord = 0;   // files the record vouched for, unread
  size_t byReading = 0;  // files read and found the same
};
ReusePlan planReuse(const Seal& payload, const std::string& tree, const std::string& installed,
                    const std::string& record, uid_t owner);

// Writes the record of the copy at `copy`, just installed and checked against `seal`: every
// file the seal lists with its identity as it stands and its sealed digest. Taken once
// the clock has moved past the copy's last change, so that a write after the record
// always gives a change time other than the one recorded. False when it can't be written;
// a missing record only costs the next update the reading.
bool writeInstallRecord(const std::string& record, const std::string& copy, const Seal& seal);

// The record's bytes for these files, and back (absent for anything malformed).
struct RecordEntry {
  FileIdentity identity;
  std::string digest;
};
std::string recordText(const std::map<std::string, RecordEntry>& files);
std::optional<std::map<std::string, RecordEntry>> parseRecord(const std::string& text);

}  // namespace hv::platform
