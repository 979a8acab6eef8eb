// The file-system type of a path from a mount table.
#include "setup/VolumeType.h"
#include "testsupport/TestSupport.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const char* const kMountInfo =
    "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
    "30 22 0:25 / /proc rw,nosuid - proc proc rw\n"
    "41 22 8:17 / /mnt/win rw,relatime shared:20 - ntfs3 /dev/sdb1 rw,uid=0\n"
    "42 41 0:40 / /mnt/win/tmp rw - tmpfs tmpfs rw\n"
    "43 22 8:33 / /mnt/My\\040Disk rw - fuseblk /dev/sdc1 rw\n"
    "44 22 8:49 / /srv/data rw - xfs /dev/sdd1 rw\n"
    "45 22 8:50 / /srv/data rw - ntfs /dev/sdd2 rw\n"
    "broken line\n";

TEST(VolumeType, TakesTheLongestMountPointThatHoldsThePath) {
    struct Case {
        const char* path;
        const char* type;
    } cases[] = {
        {"/", "ext4"},
        {"/opt/quillmere", "ext4"},
        {"/mnt/win", "ntfs3"},
        {"/mnt/win/Program Files/Quillmere", "ntfs3"},
        {"/mnt/win/tmp/x", "tmpfs"},
        {"/mnt/winter", "ext4"},
        {"/mnt/My Disk/q", "fuseblk"},
        {"/srv/data/q", "ntfs"}, // mounted over: the later mount is the one seen
    };
    for (const Case& c : cases) EXPECT_EQ(qmsetup::FileSystemTypeIn(kMountInfo, c.path), c.type) << c.path;
}

TEST(VolumeType, AnswersForTheNearestExistingFolder) {
    qmtest::TempDir dir("qmsetup-volume");
    const std::string type = qmsetup::FileSystemTypeOf(qmsetup::SetupErrors(), dir.Str());
    EXPECT_FALSE(type.empty());
    EXPECT_EQ(qmsetup::FileSystemTypeOf(qmsetup::SetupErrors(), dir.Str() + "/not/yet/made"), type);
    EXPECT_EQ(qmsetup::IsNtfsPath(qmsetup::SetupErrors(), dir.Str()), type.find("ntfs") != std::string::npos ? 1 : 0);
    EXPECT_EQ(qmsetup::IsNtfsPath(qmsetup::SetupErrors(), "/proc/self"), 0);
}

} // namespace
